#include "soap/reply_parser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/output.h"
#include "base/quote.h"
#include "soap/element_bounds.h"
#include "soap/exchange_text.h"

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
constexpr int kFaultFieldDepth = 6;     // its members, such as NoPermission's privilegeId
// libxml2's push parser words some errors, and where it reports them, by
// where the pieces it is given end, so it always gets the same pieces: whole
// blocks of ReplyParser::kBlockBytes, then the rest at the end.
constexpr size_t kBlockBytes = ReplyParser::kBlockBytes;

std::string_view View(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

}  // namespace

// Where the reader stands in the envelope, and what it has gathered.
struct ReplyParser::State {
  ReplyHandler& handler;
  std::string operation;
  uint64_t maxBytes;
  xmlParserCtxtPtr ctxt = nullptr;
  std::optional<base::Error> error;  // first failure; sticks
  bool outOfMemory = false;          // an allocation failed; the text is made later
  uint64_t taken = 0;                // bytes of the reply taken so far
  std::string block;                 // the start of the next block
  ElementBounds bounds;              // of the bytes before libxml2 reads them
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
  std::string faultPrivilege;  // a NoPermission fault's privilegeId
  bool sawDetailChild = false;
  bool inDetailChild = false;      // the first child of detail is open
  std::string* collect = nullptr;  // the member whose text is being gathered
  int collectDepth = 0;            // and the depth of that member
  // Decoded attribute values, when libxml2 hands them over encoded.
  std::string typeValue;
  std::string xsiTypeValue;

  std::string response;               // the element the Body must hold; empty: any

  State(ReplyHandler& h, std::string_view op, uint64_t max)
      : handler(h),
        operation(op.empty() ? "reply" : op),
        maxBytes(max),
        response(op.empty() ? "" : std::string(op) + "Response") {}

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
  void RefuseLimit(Limit limit) { RefuseShape(LimitText(operation, LimitName(limit))); }
  // Stops at a limit that the handler has passed.
  void CheckHandler() {
    if (std::string_view limit = handler.LimitPassed(); !limit.empty())
      RefuseShape(LimitText(operation, limit));
  }
  // A failed allocation: nothing more is allocated here, the text comes later.
  void OutOfMemory() {
    outOfMemory = true;
    if (ctxt != nullptr) xmlStopParser(ctxt);
  }
  bool failed() const { return error.has_value() || outOfMemory; }
  // The error that sticks, once there is one.
  base::Error Failure() {
    if (!error) error = base::Error{OutOfMemoryText(operation), {}};
    return *error;
  }
};

namespace {

using State = ReplyParser::State;

// Runs one callback's work. The handlers and this reader can throw only
// std::bad_alloc, and no exception may cross libxml2's C frames.
template <typename F>
void Guarded(void* ctx, F&& work) {
  auto& s = *static_cast<State*>(ctx);
  if (s.failed()) return;
  try {
    work(s);
  } catch (...) {
    s.OutOfMemory();
  }
}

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

void Start(State& s, const xmlChar* localname, const xmlChar* uri, int nbAttributes, const xmlChar** attributes) {
  std::string_view name = View(localname);
  std::string_view ns = View(uri);
  ++s.depth;
  if (s.depth > kMaxDepth) return s.RefuseLimit(Limit::kDepth);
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
    } else if (!s.response.empty() && name != s.response) {
      s.RefuseShape("expected element type <" + s.response + "> but have <" + std::string(name) + ">");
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
    s.CheckHandler();
    return;
  }
  if (s.child != State::Child::kFault) return;
  if (s.depth == kFaultMemberDepth) {
    if (name == "faultcode")
      s.collect = &s.faultCode;
    else if (name == "faultstring")
      s.collect = &s.faultString;
    s.collectDepth = s.depth;
    return;
  }
  if (s.depth == kFaultFieldDepth && s.inDetailChild && name == "privilegeId") {
    s.faultPrivilege.clear();  // a later privilegeId replaces an earlier one
    s.collect = &s.faultPrivilege;
    s.collectDepth = s.depth;
    return;
  }
  if (s.depth == kDetailChildDepth && !s.sawDetailChild) {
    s.sawDetailChild = s.inDetailChild = true;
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

void OnStart(void* ctx, const xmlChar* localname, const xmlChar* /*prefix*/, const xmlChar* uri,
             int /*nbNamespaces*/, const xmlChar** /*namespaces*/, int nbAttributes,
             int /*nbDefaulted*/, const xmlChar** attributes) {
  Guarded(ctx, [&](State& s) { Start(s, localname, uri, nbAttributes, attributes); });
}

void End(State& s, const xmlChar* localname) {
  if (s.inBody) {
    if (s.depth > kBodyChildDepth && s.child == State::Child::kResponse) {
      s.handler.End(View(localname));
      s.CheckHandler();
    }
    if (s.collect != nullptr && s.depth == s.collectDepth) s.collect = nullptr;
    if (s.depth == kDetailChildDepth) s.inDetailChild = false;
    if (s.depth == kBodyChildDepth) s.child = State::Child::kDone;
    if (s.depth == kBodyDepth) s.inBody = false;
  }
  --s.depth;
}

void OnEnd(void* ctx, const xmlChar* localname, const xmlChar* /*prefix*/, const xmlChar* /*uri*/) {
  Guarded(ctx, [&](State& s) { End(s, localname); });
}

void Text(State& s, std::string_view text) {
  if (!s.inBody) return;
  if (s.child == State::Child::kResponse && s.depth > kBodyChildDepth) {
    s.handler.Text(text);
    s.CheckHandler();
  } else if (s.collect != nullptr && s.depth == s.collectDepth) {
    if (s.collect->size() + text.size() > kMaxTextBytes) return s.RefuseLimit(Limit::kText);
    s.collect->append(text);
  }
}

void OnText(void* ctx, const xmlChar* ch, int len) {
  Guarded(ctx, [&](State& s) { Text(s, std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len))); });
}

// A DOCTYPE could declare entities; the API never sends one, so any DTD part
// is refused before libxml2 reads what it declares.
void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  Guarded(ctx, [](State& s) { s.Refuse("DOCTYPE is not allowed"); });
}

void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  Guarded(ctx, [](State& s) { s.Refuse("DOCTYPE is not allowed"); });
}

// libxml2 reports every problem here; the first error (not warning) fails the
// reply. Nothing is printed.
void XmlError(State& s, xmlErrorPtr e) {
  if (e == nullptr || e->level < XML_ERR_ERROR) return;
  if (e->code == XML_ERR_NO_MEMORY) return s.OutOfMemory();
  std::string message = e->message != nullptr ? e->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  // The message may quote the reply (a namespace's URI, say).
  message = base::EscapeControls(message);
  s.error = base::Error{base::Sprintf("XML syntax error on line %d: %s", e->line, message.c_str()), {}};
}

void OnXmlError(void* ctx, xmlErrorPtr e) {
  Guarded(ctx, [&](State& s) { XmlError(s, e); });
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

ReplyParser::ReplyParser(ReplyHandler& handler, std::string_view operation, uint64_t maxBytes)
    : state_(std::make_unique<State>(handler, operation, maxBytes)) {
  xmlInitParser();
  xmlSAXHandler sax = MakeSax();
  state_->block.reserve(kBlockBytes);
  state_->ctxt = xmlCreatePushParserCtxt(&sax, state_.get(), nullptr, 0, nullptr);
  if (state_->ctxt == nullptr) {
    state_->outOfMemory = true;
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

namespace {

// Hands libxml2 the next piece, once what its elements carry is within
// bounds; `last` ends the document.
void Parse(State& s, std::string_view piece, bool last) {
  if (std::optional<Limit> passed = s.bounds.Scan(piece)) return s.RefuseLimit(*passed);
  int rc = xmlParseChunk(s.ctxt, piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
  if (rc != 0 && !s.failed()) OnXmlError(&s, xmlCtxtGetLastError(s.ctxt));
  if (rc != 0 && !s.failed()) s.error = base::Error{"XML syntax error on line 0: malformed XML", {}};
}

// Cuts `bytes` into blocks at fixed offsets of the reply.
void CutIntoBlocks(State& s, std::string_view bytes) {
  while (!s.failed() && !bytes.empty()) {
    if (s.block.empty() && bytes.size() >= kBlockBytes) {
      Parse(s, bytes.substr(0, kBlockBytes), false);
      bytes.remove_prefix(kBlockBytes);
      continue;
    }
    size_t n = std::min(bytes.size(), kBlockBytes - s.block.size());
    s.block.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (s.block.size() == kBlockBytes) {
      Parse(s, s.block, false);
      s.block.clear();
    }
  }
}

}  // namespace

base::Status ReplyParser::Feed(std::string_view bytes) {
  State& s = *state_;
  try {
    if (!s.failed() && !s.sawContent) s.sawContent = !std::all_of(bytes.begin(), bytes.end(), Blank);
    // The bytes up to the limit are read first, so that the text does not
    // depend on where the pieces end either.
    uint64_t room = s.maxBytes - std::min(s.maxBytes, s.taken);
    std::string_view within = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(room, bytes.size())));
    CutIntoBlocks(s, within);
    s.taken += within.size();
    if (!s.failed() && within.size() < bytes.size())
      s.RefuseShape(LimitText(s.operation, std::to_string(s.maxBytes) + " bytes"));
  } catch (...) {
    s.OutOfMemory();
  }
  if (s.failed()) return std::unexpected(s.Failure());
  return {};
}

base::Status ReplyParser::Finish() {
  State& s = *state_;
  try {
    return End();
  } catch (...) {
    s.OutOfMemory();
    return std::unexpected(s.Failure());
  }
}

base::Status ReplyParser::End() {
  State& s = *state_;
  if (s.failed()) return std::unexpected(s.Failure());
  // An empty body is the end of the stream before any XML, as a reader of the
  // stream sees it.
  if (!s.sawContent) return base::Fail(kEmptyBodyText);
  // libxml2 calls a document cut short "Extra content at the end of the
  // document"; say what happened instead.
  if (!s.block.empty()) Parse(s, s.block, false);
  s.block.clear();
  if (!s.failed() && s.depth > 0) s.Refuse("unexpected EOF");
  if (!s.failed()) Parse(s, {}, true);
  if (!s.failed() && !s.sawBody) s.error = base::Error{"expected element type <Body> in the SOAP envelope", {}};
  if (s.failed()) return std::unexpected(s.Failure());
  if (s.sawFault) {
    std::string reason = !s.faultString.empty() ? s.faultString
                         : !s.faultType.empty() ? s.faultType
                                                : std::string(kUnknownFaultText);
    return base::Fail(base::EscapeControls(s.faultCode + ": " + reason), s.faultType,
                      base::EscapeControls(s.faultPrivilege));
  }
  return {};
}

}  // namespace soap
