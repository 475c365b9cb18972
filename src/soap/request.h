// The request documents of the vSphere API: a SOAP 1.1 envelope without
// Header whose Body holds one operation element in the namespace urn:vim25.
#pragma once

#include <string>
#include <string_view>

namespace soap {

// The namespace of the API's operations and the version announced in the
// SOAPAction header.
inline constexpr char kVimNamespace[] = "urn:vim25";
inline constexpr char kVimVersion[] = "7.0";

// The whole request: the XML declaration, a line feed and the envelope, whose
// Body holds <operation xmlns="urn:vim25"> with first `_this` (the invoked
// object's reference: `thisType` as its type attribute, `thisValue` as text)
// and then `argumentsXml`, the arguments' elements as written by the caller.
// `thisType` and `thisValue` are escaped here; `argumentsXml` is taken as is.
std::string Document(std::string_view operation, std::string_view thisType, std::string_view thisValue,
                     std::string_view argumentsXml);

// The operation of a document that Document made ("Login"); empty for any
// other text.
std::string_view OperationOf(std::string_view document);

// `text` made safe as XML character data or as an attribute value: the five
// markup characters and tab, line feed and carriage return become references;
// characters that XML 1.0 cannot carry (other control characters, bytes that
// are not UTF-8) become U+FFFD.
std::string Escape(std::string_view text);

// <name>text</name>, the text escaped.
std::string Element(std::string_view name, std::string_view text);

// <name type="type">value</name>: a ManagedObjectReference argument.
std::string RefElement(std::string_view name, std::string_view type, std::string_view value);

}  // namespace soap
