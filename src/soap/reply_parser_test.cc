#include "soap/reply_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace soap {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VK_FIXTURES_DIR) + "/responses/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes the events as a compact XML-like trace: <name type=T xsi=X>text</name>;
// empty attributes are left out, adjacent pieces of text are joined.
class Recorder : public ReplyHandler {
 public:
  std::string trace;
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override {
    trace += "<" + std::string(name);
    if (!type.empty()) trace += " type=" + std::string(type);
    if (!xsiType.empty()) trace += " xsi=" + std::string(xsiType);
    trace += ">";
  }
  void Text(std::string_view text) override { trace += text; }
  void End(std::string_view name) override { trace += "</" + std::string(name) + ">"; }
};

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n";
constexpr char kTail[] = "\n</soapenv:Body>\n</soapenv:Envelope>\n";

std::string Envelope(const std::string& body) { return kHead + body + kTail; }

TEST(ReplyParser, ForwardsTheResponseElementsContent) {
  Recorder r;
  ASSERT_TRUE(ParseReply(Fixture("CreateContainerView.xml"), r));
  EXPECT_EQ(r.trace, "<returnval type=ContainerView>session[52a1]52b2</returnval>");
}

TEST(ReplyParser, ServiceContentFixture) {
  Recorder r;
  ASSERT_TRUE(ParseReply(Fixture("RetrieveServiceContent.xml"), r));
  EXPECT_TRUE(r.trace.starts_with(
      "<returnval><rootFolder type=Folder>ha-folder-root</rootFolder>"
      "<propertyCollector type=PropertyCollector>ha-property-collector</propertyCollector>"))
      << r.trace;
  EXPECT_NE(r.trace.find("<sessionManager type=SessionManager>ha-sessionmgr</sessionManager>"),
            std::string::npos);
  EXPECT_TRUE(r.trace.ends_with("</returnval>"));
}

TEST(ReplyParser, XsiTypeLosesItsPrefix) {
  struct Case {
    const char* body;
    const char* trace;
  } cases[] = {
      {"<R xmlns=\"urn:vim25\"><returnval><val xsi:type=\"vim25:TaskInfo\">x</val></returnval></R>",
       "<returnval><val xsi=TaskInfo>x</val></returnval>"},
      {"<R xmlns=\"urn:vim25\"><val xsi:type=\"TaskInfo\"/></R>", "<val xsi=TaskInfo></val>"},
      {"<R xmlns=\"urn:vim25\"><val xsi:type=\"xsd:string\">a</val></R>", "<val xsi=string>a</val>"},
      // An attribute named type in another namespace is neither.
      {"<R xmlns=\"urn:vim25\" xmlns:o=\"urn:other\"><val o:type=\"A\">a</val></R>", "<val>a</val>"},
      // Both at once, as in a property value holding a reference.
      {"<R xmlns=\"urn:vim25\"><val xsi:type=\"ManagedObjectReference\" type=\"Folder\">f</val></R>",
       "<val type=Folder xsi=ManagedObjectReference>f</val>"},
  };
  for (const Case& c : cases) {
    Recorder r;
    ASSERT_TRUE(ParseReply(Envelope(c.body), r)) << c.body;
    EXPECT_EQ(r.trace, c.trace) << c.body;
  }
}

TEST(ReplyParser, TextIsDecoded) {
  Recorder r;
  ASSERT_TRUE(ParseReply(
      Envelope("<R xmlns=\"urn:vim25\"><s type=\"a&amp;b&#38;&lt;\">&lt;x&gt; &amp; &#233;&#x41;"
               "<![CDATA[<raw>]]></s></R>"),
      r));
  EXPECT_EQ(r.trace, "<s type=a&b&<><x> & \xc3\xa9" "A<raw></s>");
}

TEST(ReplyParser, HeaderAndLaterBodyChildrenAreNotForwarded) {
  Recorder r;
  std::string reply = std::string(kHead).replace(std::string(kHead).find("<soapenv:Body>"), 14,
                                                 "<soapenv:Header><h>1</h></soapenv:Header><soapenv:Body>") +
                      "<R xmlns=\"urn:vim25\"><a>1</a></R><S><b>2</b></S>" + kTail;
  ASSERT_TRUE(ParseReply(reply, r));
  EXPECT_EQ(r.trace, "<a>1</a>");
}

TEST(ReplyParser, FaultFixtures) {
  struct Case {
    const char* file;
    const char* text;
    const char* fault;
  } cases[] = {
      {"Fault-InvalidLogin.xml",
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password.", "InvalidLogin"},
      {"Fault-NotAuthenticated.xml", "ServerFaultCode: The session is not authenticated.",
       "NotAuthenticated"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(Fixture(c.file), r);
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().fault, c.fault);
    EXPECT_EQ(r.trace, "") << "a fault's detail is not forwarded";
  }
}

TEST(ReplyParser, FaultText) {
  struct Case {
    const char* fault;
    const char* text;
    const char* type;
  } cases[] = {
      {"<faultcode>ServerFaultCode</faultcode><faultstring>Oops &amp; more</faultstring>",
       "ServerFaultCode: Oops & more", ""},
      {"<faultcode>ServerFaultCode</faultcode><faultstring></faultstring>"
       "<detail><InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"/></detail>",
       "ServerFaultCode: InvalidLogin", "InvalidLogin"},
      {"<faultcode>ServerFaultCode</faultcode><faultstring/>"
       "<detail><NotAuthenticatedFault xmlns=\"urn:vim25\" xsi:type=\"vim25:NotAuthenticated\">"
       "<object type=\"Folder\">ha-folder-root</object></NotAuthenticatedFault></detail>",
       "ServerFaultCode: NotAuthenticated", "NotAuthenticated"},
      // Without xsi:type the element name tells the type, without "Fault".
      {"<faultcode>ServerFaultCode</faultcode>"
       "<detail><NoPermissionFault xmlns=\"urn:vim25\"/><OtherFault/></detail>",
       "ServerFaultCode: NoPermission", "NoPermission"},
      {"<faultcode>ServerFaultCode</faultcode><detail><Fault/></detail>", "ServerFaultCode: Fault", "Fault"},
      {"<faultcode>ServerFaultCode</faultcode><faultstring></faultstring>",
       "ServerFaultCode: unknown fault", ""},
      {"<faultcode>ServerFaultCode</faultcode><detail>\n</detail>", "ServerFaultCode: unknown fault", ""},
      {"<faultcode>soapenv:Client</faultcode><faultstring>bad</faultstring>"
       "<detail><x:InvalidRequestFault xmlns:x=\"urn:vim25\" xsi:type=\"x:InvalidRequest\"/></detail>",
       "soapenv:Client: bad", "InvalidRequest"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(Envelope(std::string("<soapenv:Fault>") + c.fault + "</soapenv:Fault>"), r);
    ASSERT_FALSE(result) << c.fault;
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().fault, c.type);
  }
}

TEST(ReplyParser, MalformedReplies) {
  struct Case {
    std::string reply;
    const char* text;
  } cases[] = {
      {"", "EOF"},
      {" \r\n\t", "EOF"},
      {"<html><body>Service Unavailable</body></html>", "expected element type <Envelope> but have <html>"},
      {"<Envelope><Body/></Envelope>", "expected element type <Envelope> but have <Envelope>"},
      {"Service Unavailable", "XML syntax error on line 1: Document is empty"},
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><retu", "XML syntax error on line 4: unexpected EOF"},
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><returnval>x</returnval>",
       "XML syntax error on line 4: unexpected EOF"},
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><a></b></R>" + kTail,
       "XML syntax error on line 4: Opening and ending tag mismatch: a line 4 and b"},
      {"<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
       "expected element type <Body> in the SOAP envelope"},
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><a>&nbsp;</a></R>" + kTail,
       "XML syntax error on line 4: Entity 'nbsp' not defined"},
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><p:a>1</p:a></R>" + kTail,
       "XML syntax error on line 4: Namespace prefix p on a is not defined"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(c.reply, r);
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error().text, c.text) << c.reply;
    EXPECT_EQ(result.error().fault, "");
  }
}

TEST(ReplyParser, DoctypeIsRefusedAndNeverExpanded) {
  const std::string replies[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x \"EXPANDED\">]>\n" + Envelope("<R><a>&x;</a></R>"),
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file:///etc/passwd\">\n" + Envelope("<R><a>1</a></R>"),
      "<!DOCTYPE soapenv:Envelope>" + Envelope("<R><a>1</a></R>"),
  };
  for (const std::string& reply : replies) {
    Recorder r;
    auto result = ParseReply(reply, r);
    ASSERT_FALSE(result) << reply;
    EXPECT_TRUE(result.error().text.starts_with("XML syntax error on line ")) << result.error().text;
    EXPECT_TRUE(result.error().text.ends_with(": DOCTYPE is not allowed")) << result.error().text;
    EXPECT_EQ(r.trace, "");
  }
}

TEST(ReplyParser, ByteAtATimeGivesTheSameEvents) {
  for (const char* file : {"RetrieveProperties.xml", "WaitForUpdatesEx-error.xml", "Fault-InvalidLogin.xml",
                           "RetrieveProperties-missing.xml"}) {
    std::string reply = Fixture(file);
    Recorder whole, bytes;
    auto wholeResult = ParseReply(reply, whole);
    ReplyParser parser(bytes);
    for (char c : reply) ASSERT_TRUE(parser.Feed(std::string_view(&c, 1))) << file;
    auto bytesResult = parser.Finish();
    EXPECT_EQ(bytes.trace, whole.trace) << file;
    ASSERT_EQ(bool(bytesResult), bool(wholeResult)) << file;
    if (!wholeResult) {
      EXPECT_EQ(bytesResult.error().text, wholeResult.error().text);
    }
  }
}

TEST(ReplyParser, FeedFailsAtTheFirstMalformedBytesAndStaysFailed) {
  Recorder r;
  ReplyParser parser(r);
  ASSERT_TRUE(parser.Feed(kHead));
  auto bad = parser.Feed("<R xmlns=\"urn:vim25\"><a>1</b>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "XML syntax error on line 4: Opening and ending tag mismatch: a line 4 and b");
  auto later = parser.Feed("</R>");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, bad.error().text);
  auto finish = parser.Finish();
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().text, bad.error().text);
}

TEST(ReplyParser, EveryResponseFixtureIsAccepted) {
  for (const char* file :
       {"CreateFilter.xml", "CreatePropertyCollector.xml", "DestroyPropertyCollector.xml", "Login.xml",
        "ResetVM_Task.xml", "RetrieveProperties-empty.xml", "RetrieveProperties-missing.xml",
        "RetrieveProperties-realistic.xml", "WaitForUpdatesEx-noupdates.xml", "WaitForUpdatesEx-queued.xml",
        "WaitForUpdatesEx-running.xml", "WaitForUpdatesEx-success.xml", "WaitForUpdatesEx-error.xml"}) {
    Recorder r;
    EXPECT_TRUE(ParseReply(Fixture(file), r)) << file;
  }
}

TEST(ReplyParser, EmptyResponseElementGivesNoEvents) {
  Recorder r;
  ASSERT_TRUE(ParseReply(Fixture("DestroyPropertyCollector.xml"), r));
  EXPECT_EQ(r.trace, "");
}

TEST(StripPrefix, Table) {
  EXPECT_EQ(StripPrefix("vim25:TaskInfo"), "TaskInfo");
  EXPECT_EQ(StripPrefix("TaskInfo"), "TaskInfo");
  EXPECT_EQ(StripPrefix(""), "");
  EXPECT_EQ(StripPrefix("a:"), "");
}

}  // namespace
}  // namespace soap
