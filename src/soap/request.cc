#include "soap/request.h"

#include <cstdint>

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
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return (b0 >= 0x20 || b0 == '\t' || b0 == '\n' || b0 == '\r') ? 1 : 0;
  size_t n;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  bool allowed = (cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  return !overlong && allowed ? n : 0;
}

}  // namespace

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
