#include "soap/reply_parser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/output.h"

namespace soap {
namespace {

// Namespaces of the SOAP 1.1 envelope and of XML Schema instance attributes.
constexpr std::string_view kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
// Depths (count of open elements) of the envelope's parts.
constexpr int kEnvelopeDepth = 1;
constexpr int kBodyDepth = 2;
constexpr int kBodyChildDepth = 3;      // the response element or the Fault
constexpr int kFaultMemberDepth = 4;    // faultcode, faultstring, detail
constexpr int kDetailChildDepth = 5;    // the VMware fault object
// The largest piece handed to libxml2 at once (its length is an int).
constexpr size_t kMaxChunk = size_t{1} << 30;

std::string_view View(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

// Where the reader stands in the envelope, and what it has gathered.
struct ReplyParser::State {
  ReplyHandler& handler;
  xmlParserCtxtPtr ctxt = nullptr;
  std::optional<base::Error> error;  // first failure; sticks
  bool sawContent = false;           // any byte other than a blank was fed
  bool sawBody = false;
  bool inBody = false;               // the Body element is open
  int depth = 0;
  enum class Child { kNone, kResponse, kFault, kDone } child = Child::kNone;
  // The Fault's members.
  bool sawFault = false;
  std::string faultCode;
  std::string faultString;
  std::string faultType;
  bool sawDetailChild = false;
  std::string* collect = nullptr;  // the member whose text is being gathered
  // Decoded attribute values, when libxml2 hands them over encoded.
  std::string typeValue;
  std::string xsiTypeValue;

  explicit State(ReplyHandler& h) : handler(h) {}

  // Records a failure found by this reader (not by libxml2) and stops libxml2.
  void Refuse(const std::string& message) {
    if (error) return;
    int line = ctxt->input != nullptr ? ctxt->input->line : 0;
    error = base::Error{base::Sprintf("XML syntax error on line %d: %s", line, message.c_str()), {}};
    xmlStopParser(ctxt);
  }
  void RefuseShape(std::string text) {
    if (error) return;
    error = base::Error{std::move(text), {}};
    xmlStopParser(ctxt);
  }
};

namespace {

using State = ReplyParser::State;

// The value of the SAX2 attribute `a` (localname, prefix, URI, value, end).
// Without entity substitution libxml2 keeps an ampersand in an attribute as
// the character reference "&#38;" (every other reference arrives decoded);
// that one is decoded here, into `buffer` when needed.
std::string_view AttributeValue(const xmlChar** a, std::string& buffer) {
  std::string_view value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
  if (value.find('&') == std::string_view::npos) return value;
  constexpr std::string_view kAmp = "&#38;";
  buffer.clear();
  for (size_t at = 0; at < value.size();) {
    if (value.substr(at, kAmp.size()) == kAmp) {
      buffer += '&';
      at += kAmp.size();
    } else {
      buffer += value[at++];
    }
  }
  return buffer;
}

void OnStart(void* ctx, const xmlChar* localname, const xmlChar* /*prefix*/, const xmlChar* uri,
             int /*nbNamespaces*/, const xmlChar** /*namespaces*/, int nbAttributes,
             int /*nbDefaulted*/, const xmlChar** attributes) {
  auto& s = *static_cast<State*>(ctx);
  if (s.error) return;
  std::string_view name = View(localname);
  std::string_view ns = View(uri);
  ++s.depth;
  if (s.depth == kEnvelopeDepth) {
    if (name != "Envelope" || ns != kEnvelopeNs)
      s.RefuseShape("expected element type <Envelope> but have <" + std::string(name) + ">");
    return;
  }
  if (s.depth == kBodyDepth) {
    if (name == "Body" && ns == kEnvelopeNs && !s.sawBody) s.sawBody = s.inBody = true;
    return;
  }
  if (!s.inBody) return;  // inside a Header or another envelope member
  // Below Body: which child of Body this is decides what happens to it.
  if (s.depth == kBodyChildDepth) {
    if (s.child != State::Child::kNone) {
      s.child = State::Child::kDone;  // a later sibling is not read
    } else if (name == "Fault" && ns == kEnvelopeNs) {
      s.child = State::Child::kFault;
      s.sawFault = true;
    } else {
      s.child = State::Child::kResponse;
    }
    return;
  }
  if (s.child == State::Child::kResponse) {
    std::string_view type, xsiType;
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** a = attributes + 5 * i;
      std::string_view attrName = View(a[0]), attrNs = View(a[2]);
      if (attrName == "type" && attrNs.empty())
        type = AttributeValue(a, s.typeValue);
      else if (attrName == "type" && attrNs == kXsiNs)
        xsiType = StripPrefix(AttributeValue(a, s.xsiTypeValue));
    }
    s.handler.Start(name, type, xsiType);
    return;
  }
  if (s.child != State::Child::kFault) return;
  if (s.depth == kFaultMemberDepth) {
    if (name == "faultcode")
      s.collect = &s.faultCode;
    else if (name == "faultstring")
      s.collect = &s.faultString;
    return;
  }
  if (s.depth == kDetailChildDepth && !s.sawDetailChild) {
    s.sawDetailChild = true;
    std::string_view xsiType;
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** a = attributes + 5 * i;
      if (View(a[0]) == "type" && View(a[2]) == kXsiNs) xsiType = StripPrefix(AttributeValue(a, s.xsiTypeValue));
    }
    if (!xsiType.empty()) {
      s.faultType = xsiType;
    } else {
      std::string_view type = name;
      constexpr std::string_view kSuffix = "Fault";
      if (type.size() > kSuffix.size() && type.ends_with(kSuffix)) type.remove_suffix(kSuffix.size());
      s.faultType = type;
    }
  }
}

void OnEnd(void* ctx, const xmlChar* localname, const xmlChar* /*prefix*/, const xmlChar* /*uri*/) {
  auto& s = *static_cast<State*>(ctx);
  if (s.error) return;
  if (s.inBody) {
    if (s.depth > kBodyChildDepth && s.child == State::Child::kResponse) s.handler.End(View(localname));
    if (s.depth == kFaultMemberDepth) s.collect = nullptr;
    if (s.depth == kBodyChildDepth) s.child = State::Child::kDone;
    if (s.depth == kBodyDepth) s.inBody = false;
  }
  --s.depth;
}

void OnText(void* ctx, const xmlChar* ch, int len) {
  auto& s = *static_cast<State*>(ctx);
  if (s.error) return;
  std::string_view text(reinterpret_cast<const char*>(ch), static_cast<size_t>(len));
  if (!s.inBody) return;
  if (s.child == State::Child::kResponse && s.depth > kBodyChildDepth) {
    s.handler.Text(text);
  } else if (s.collect != nullptr && s.depth == kFaultMemberDepth) {
    s.collect->append(text);
  }
}

// A DOCTYPE could declare entities; the API never sends one, so any DTD part
// is refused before libxml2 reads what it declares.
void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<State*>(ctx)->Refuse("DOCTYPE is not allowed");
}

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  static_cast<State*>(ctx)->Refuse("DOCTYPE is not allowed");
}

// libxml2 reports every problem here; the first error (not warning) fails the
// reply. Nothing is printed.
void OnXmlError(void* ctx, xmlErrorPtr e) {
  auto& s = *static_cast<State*>(ctx);
  if (s.error || e == nullptr || e->level < XML_ERR_ERROR) return;
  std::string message = e->message != nullptr ? e->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  s.error = base::Error{base::Sprintf("XML syntax error on line %d: %s", e->line, message.c_str()), {}};
}

xmlSAXHandler MakeSax() {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStart;
  sax.endElementNs = OnEnd;
  sax.characters = OnText;
  sax.ignorableWhitespace = OnText;
  sax.cdataBlock = OnText;
  sax.internalSubset = OnDoctype;
  sax.externalSubset = OnDoctype;
  sax.entityDecl = OnEntityDecl;
  sax.serror = OnXmlError;
  return sax;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string_view StripPrefix(std::string_view qualifiedName) {
  size_t colon = qualifiedName.rfind(':');
  return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

ReplyParser::ReplyParser(ReplyHandler& handler) : state_(std::make_unique<State>(handler)) {
  xmlInitParser();
  xmlSAXHandler sax = MakeSax();
  state_->ctxt = xmlCreatePushParserCtxt(&sax, state_.get(), nullptr, 0, nullptr);
  if (state_->ctxt == nullptr) {
    state_->error = base::Error{"XML syntax error on line 0: out of memory", {}};
    return;
  }
  // No XML_PARSE_NOENT (entities are not substituted), no XML_PARSE_DTDLOAD,
  // no XML_PARSE_RECOVER, no XML_PARSE_HUGE (libxml2's size limits hold).
  xmlCtxtUseOptions(state_->ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING);
}

ReplyParser::~ReplyParser() {
  if (state_->ctxt != nullptr) {
    if (state_->ctxt->myDoc != nullptr) xmlFreeDoc(state_->ctxt->myDoc);
    xmlFreeParserCtxt(state_->ctxt);
  }
}

base::Status ReplyParser::Feed(std::string_view bytes) {
  State& s = *state_;
  while (!s.error && !bytes.empty()) {
    std::string_view piece = bytes.substr(0, std::min(bytes.size(), kMaxChunk));
    bytes.remove_prefix(piece.size());
    if (!s.sawContent) s.sawContent = !std::all_of(piece.begin(), piece.end(), Blank);
    int rc = xmlParseChunk(s.ctxt, piece.data(), static_cast<int>(piece.size()), 0);
    if (rc != 0 && !s.error) OnXmlError(&s, xmlCtxtGetLastError(s.ctxt));
    if (rc != 0 && !s.error) s.error = base::Error{"XML syntax error on line 0: malformed XML", {}};
  }
  if (s.error) return std::unexpected(*s.error);
  return {};
}

base::Status ReplyParser::Finish() {
  State& s = *state_;
  if (s.error) return std::unexpected(*s.error);
  // An empty body is the end of the stream before any XML, as a reader of the
  // stream sees it.
  if (!s.sawContent) return base::Fail(kEmptyBodyText);
  // libxml2 calls a document cut short "Extra content at the end of the
  // document"; say what happened instead.
  if (s.depth > 0) s.Refuse("unexpected EOF");
  int rc = s.error ? 0 : xmlParseChunk(s.ctxt, nullptr, 0, 1);
  if (rc != 0 && !s.error) OnXmlError(&s, xmlCtxtGetLastError(s.ctxt));
  if (rc != 0 && !s.error) s.error = base::Error{"XML syntax error on line 0: malformed XML", {}};
  if (!s.error && !s.sawBody) s.error = base::Error{"expected element type <Body> in the SOAP envelope", {}};
  if (s.error) return std::unexpected(*s.error);
  if (s.sawFault) {
    std::string reason = !s.faultString.empty() ? s.faultString
                         : !s.faultType.empty() ? s.faultType
                                                : std::string(kUnknownFaultText);
    return base::Fail(s.faultCode + ": " + reason, s.faultType);
  }
  return {};
}

base::Status ParseReply(std::string_view whole, ReplyHandler& handler) {
  ReplyParser parser(handler);
  if (auto fed = parser.Feed(whole); !fed) return fed;
  return parser.Finish();
}

}  // namespace soap
