/*
 * Checks the request builders against stored request files and against the project's own reply
 * reader. The first test builds each document from its parts and compares the whole text, so one
 * changed blank or a swapped attribute fails it. The table then pins what escaping does to single
 * characters and broken bytes. The last test passes awkward values through the builder and then
 * the reader, so the two must agree.
 */
#include "soap/request.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/fixtures.h"
#include "soap/testing/whole_reply.h"
#include "soap/reply_parser.h"

namespace soap {
namespace {

using fake::ParseReply;

std::string RequestFixture(const std::string& name) { return base::fake::ReadFixture("requests/" + name); }

TEST(Document, MatchesTheReferenceRequestsByteForByte) {
  struct Case {
    const char* file;
    const char* operation;
    const char* thisType;
    const char* thisValue;
    // Plain arguments come from Element and RefElement, which holds those helpers to the stored
    // files too; nested ones are raw markup, since Document inserts this text unescaped.
    std::string arguments;
  } cases[] = {
      {"RetrieveServiceContent.xml", "RetrieveServiceContent", "ServiceInstance", "ServiceInstance", ""},
      {"Login.xml", "Login", "SessionManager", "ha-sessionmgr",
       Element("userName", "root") + Element("password", "") + Element("locale", "en_US")},
      {"Login-empty-password-no-locale.xml", "Login", "SessionManager", "ha-sessionmgr",
       Element("userName", "") + Element("password", "")},
      {"CreateContainerView.xml", "CreateContainerView", "ViewManager", "ViewManager",
       RefElement("container", "Folder", "ha-folder-root") + Element("type", "VirtualMachine") +
           Element("recursive", "true")},
      {"RetrieveProperties.xml", "RetrieveProperties", "PropertyCollector", "ha-property-collector",
       "<specSet><propSet><type>VirtualMachine</type><all>true</all></propSet><objectSet>" +
           RefElement("obj", "ContainerView", "session[52a1]52b2") +
           "<skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><type>ContainerView</type>"
           "<path>view</path></selectSet></objectSet></specSet>"},
      {"ResetVM_Task.xml", "ResetVM_Task", "VirtualMachine", "1", ""},
      {"DestroyPropertyCollector.xml", "DestroyPropertyCollector", "PropertyCollector", "session[52a1]52c3",
       ""},
      {"WaitForUpdatesEx-next.xml", "WaitForUpdatesEx", "PropertyCollector", "session[52a1]52c3",
       Element("version", "1")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Document(c.operation, c.thisType, c.thisValue, c.arguments), RequestFixture(c.file)) << c.file;
  }
}

// Where no allowed character starts, Escape replaces one byte and tries again at the next. U+FFFE
// decodes but is refused, so its first byte is replaced, then the two continuation bytes left over
// fail one by one: three replacements for one character.
TEST(Escape, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab&#9;lf&#10;cr&#13;"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // What XML 1.0 cannot carry: control characters, broken or overlong
      // UTF-8, surrogates, U+FFFE.
      {std::string("a\0b", 3), "a\xef\xbf\xbd" "b"},
      {"\x01\x1f", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

// What the host reads back is what was meant, for values with every kind of
// character that needs escaping.
class Collect : public ReplyHandler {
 public:
  std::string type, text;
  // Each start overwrites the type, so the last element's counts; the request below has no
  // arguments after `_this`.
  void Start(std::string_view, std::string_view t, std::string_view) override { type = t; }
  // Appended, so text handed over in pieces gives the same result.
  void Text(std::string_view t) override { text += t; }
  void End(std::string_view) override {}
};

TEST(Document, EscapedValuesReadBackUnchanged) {
  // Written raw, the tab and line ends would become spaces in the attribute, and \r\n a single
  // line feed in the text.
  const std::string value = "p@ss <w&rd> \"quoted\" 'single'\ttab\nline\r\n end";
  Collect c;
  // A request is an envelope like a reply; the reply reader sees its _this.
  ASSERT_TRUE(ParseReply(Document("Login", value, value, ""), c));
  EXPECT_EQ(c.type, value);
  EXPECT_EQ(c.text, value);
}

}  // namespace
}  // namespace soap
