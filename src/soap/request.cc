#include "soap/request.h"

#include <cstdint>

#include "base/utf8.h"

namespace soap {
namespace {

// The envelope around every request, with the namespace declarations in the
// order VMware's own SDK writes them.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
    "<soapenv:Body>";
constexpr std::string_view kEnvelopeEnd = "</soapenv:Body>\n</soapenv:Envelope>";
// U+FFFD REPLACEMENT CHARACTER in UTF-8, for what XML cannot carry.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `s` that
// encodes a character XML 1.0 allows, or 0.
size_t XmlCharLength(std::string_view s) {
  uint32_t c = 0;
  size_t n = base::DecodeRune(s, 0, c);
  if (n == 0) return 0;
  bool allowed = c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xD7FF) ||
                 (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
  return allowed ? n : 0;
}

}  // namespace

std::string_view OperationOf(std::string_view document) {
  if (!document.starts_with(kEnvelopeStart)) return {};
  std::string_view rest = document.substr(kEnvelopeStart.size());
  if (!rest.starts_with('<')) return {};
  rest.remove_prefix(1);
  return rest.substr(0, rest.find_first_of(" >"));
}

std::string Document(std::string_view operation, std::string_view thisType, std::string_view thisValue,
                     std::string_view argumentsXml) {
  std::string doc;
  doc.reserve(kEnvelopeStart.size() + kEnvelopeEnd.size() + 2 * operation.size() + argumentsXml.size() +
              64);
  doc += kEnvelopeStart;
  doc += '<';
  doc += operation;
  doc += " xmlns=\"";
  doc += kVimNamespace;
  doc += "\">";
  doc += RefElement("_this", thisType, thisValue);
  doc += argumentsXml;
  doc += "</";
  doc += operation;
  doc += '>';
  doc += kEnvelopeEnd;
  return doc;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    switch (text.front()) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Blanks other than the space are kept as references so that an
      // attribute value keeps them through the reader's normalisation.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: {
        size_t n = XmlCharLength(text);
        if (n == 0) {
          out += kReplacement;
          text.remove_prefix(1);
        } else {
          out += text.substr(0, n);
          text.remove_prefix(n);
        }
        continue;
      }
    }
    text.remove_prefix(1);
  }
  return out;
}

std::string Element(std::string_view name, std::string_view text) {
  std::string out;
  out.reserve(2 * name.size() + text.size() + 5);
  out += '<';
  out += name;
  out += '>';
  out += Escape(text);
  out += "</";
  out += name;
  out += '>';
  return out;
}

std::string RefElement(std::string_view name, std::string_view type, std::string_view value) {
  std::string out = "<";
  out += name;
  out += " type=\"";
  out += Escape(type);
  out += "\">";
  out += Escape(value);
  out += "</";
  out += name;
  out += '>';
  return out;
}

}  // namespace soap
