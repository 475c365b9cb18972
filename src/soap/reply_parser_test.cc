/*
 * Checks that a streaming SOAP reply reader gives the expected handler events, error texts and
 * fault fields. Replies come from fixture files or are built around a small fixed envelope, and
 * most tests go through ParseReply with a handler that writes its events into one string to
 * compare. The tests that care about timing drive ReplyParser themselves: Feed until it fails or
 * the bytes run out, then Finish for the outcome. They cut the same bytes in many ways and require
 * an unchanged result. Later groups cover a handler that runs out of memory and a reply that
 * passes its byte limit.
 */
#include "soap/reply_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/fixtures.h"
#include "soap/testing/whole_reply.h"

namespace soap {
namespace {

using fake::ParseReply;

std::string Fixture(const std::string& name) { return base::fake::ReadFixture("responses/" + name); }

// Writes the events as a compact XML-like trace: <name type=T xsi=X>text</name>;
// empty attributes are left out, adjacent pieces of text are joined.
class Recorder : public ReplyHandler {
 public:
  // Grows with each event and is not cleared here, so the tests make a new Recorder for each
  // reply. An empty trace means that the handler got no element and no text.
  std::string trace;
  // The type is written before the xsi type whatever their order in the reply, so an expected
  // trace has one fixed form.
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override {
    trace += "<" + std::string(name);
    if (!type.empty()) trace += " type=" + std::string(type);
    if (!xsiType.empty()) trace += " xsi=" + std::string(xsiType);
    trace += ">";
  }
  // Appended raw, without a separator or escaping. Text that arrives as "ab" and "c" therefore
  // traces like "abc", which lets runs with different cuts be compared. Decoded text such as "<x>"
  // looks like a tag in the trace.
  void Text(std::string_view text) override { trace += text; }
  void End(std::string_view name) override { trace += "</" + std::string(name) + ">"; }
};

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n";
constexpr char kTail[] = "\n</soapenv:Body>\n</soapenv:Envelope>\n";

// The body is inserted as is, with no escaping and no check, so a test can pass in malformed
// content or leave an element open.
std::string Envelope(const std::string& body) { return kHead + body + kTail; }

TEST(ReplyParser, ForwardsTheResponseElementsContent) {
  Recorder r;
  ASSERT_TRUE(ParseReply(Fixture("CreateContainerView.xml"), r));
  EXPECT_EQ(r.trace, "<returnval type=ContainerView>session[52a1]52b2</returnval>");
}

TEST(ReplyParser, ServiceContentFixture) {
  Recorder r;
  ASSERT_TRUE(ParseReply(Fixture("RetrieveServiceContent.xml"), r));
  // Start, end and one middle element are checked instead of the whole trace. Streaming the trace
  // into the assertion shows it when the start differs.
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
  // The outer R stands for the response element and is missing from the expected traces, since its
  // content alone is forwarded. An empty element such as <val/> still gives both a Start and an
  // End, hence "<val xsi=TaskInfo></val>".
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
  // The attribute holds a named, a decimal and a second named reference, giving "a&b&<". In the
  // text, &#233; becomes the two UTF-8 bytes C3 A9, &#x41; becomes "A", and the CDATA content
  // arrives as plain text. The literal is split after \xa9 because the "A" that follows is a hex
  // digit and would be read as part of the escape.
  EXPECT_EQ(r.trace, "<s type=a&b&<><x> & \xc3\xa9" "A<raw></s>");
}

TEST(ReplyParser, HeaderAndLaterBodyChildrenAreNotForwarded) {
  Recorder r;
  // Swaps the Body tag, 14 characters long, for a Header element followed by the same tag. The
  // offset is found in a second temporary string with the same content, so it holds for the one
  // being changed. S is a second child of Body, after the response element R.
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
    const char* privilege;
  } cases[] = {
      {"Fault-InvalidLogin.xml",
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password.", "InvalidLogin", ""},
      {"Fault-NotAuthenticated.xml", "ServerFaultCode: The session is not authenticated.",
       "NotAuthenticated", "System.View"},
      {"Fault-NoPermission.xml", "ServerFaultCode: Permission to perform this operation was denied.",
       "NoPermission", "VirtualMachine.Interact.CreateScreenshot"},
      {"Fault-InvalidPowerState.xml",
       "ServerFaultCode: The attempted operation cannot be performed in the current state (Powered off).",
       "InvalidPowerState", ""},
  };
  // Each fixture must fail with the text, fault type and privilege of its row. Where the fault
  // carries no privilege, the field has to be empty and not left unset in some other way.
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(Fixture(c.file), r);
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().fault, c.fault);
    EXPECT_EQ(result.error().privilege, c.privilege) << c.file;
    EXPECT_EQ(r.trace, "") << "a fault's detail is not forwarded";
  }
}

// Covers how the error text is put together. A faultstring with content follows the code; an empty
// or absent one is replaced by the fault type, and without a type by "unknown fault". The type
// comes from xsi:type without its prefix, otherwise from the name of the first detail child:
// NoPermissionFault gives "NoPermission", while an element named just Fault keeps its name.
TEST(ReplyParser, FaultText) {
  struct Case {
    const char* fault;
    const char* text;
    const char* type;
    const char* privilege = "";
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
      // The privilege is read from the fault object only, never from a later
      // detail child or a deeper element.
      {"<faultcode>ServerFaultCode</faultcode><faultstring>no x</faultstring>"
       "<detail><NoPermissionFault xmlns=\"urn:vim25\" xsi:type=\"NoPermission\"><object type=\"VirtualMachine\">1"
       "</object><privilegeId>Global.LogEvent</privilegeId></NoPermissionFault>"
       "<OtherFault><privilegeId>Other.Privilege</privilegeId></OtherFault></detail>",
       "ServerFaultCode: no x", "NoPermission", "Global.LogEvent"},
      {"<faultcode>ServerFaultCode</faultcode><faultstring>denied</faultstring>"
       "<detail><NoPermissionFault xmlns=\"urn:vim25\" xsi:type=\"NoPermission\"><object><privilegeId>deep"
       "</privilegeId></object></NoPermissionFault></detail>",
       "ServerFaultCode: denied", "NoPermission", ""},
      {"<faultcode>ServerFaultCode</faultcode><faultstring></faultstring>",
       "ServerFaultCode: unknown fault", ""},
      {"<faultcode>ServerFaultCode</faultcode><detail>\n</detail>", "ServerFaultCode: unknown fault", ""},
      {"<faultcode>soapenv:Client</faultcode><faultstring>bad</faultstring>"
       "<detail><x:InvalidRequestFault xmlns:x=\"urn:vim25\" xsi:type=\"x:InvalidRequest\"/></detail>",
       "soapenv:Client: bad", "InvalidRequest"},
      // The host's controls are shown escaped, its other text byte for byte;
      // the fault type, which is compared and not shown, stays as sent; the
      // privilege, which is shown, is escaped.
      {"<faultcode>Server&#9;FaultCode</faultcode>"
       "<faultstring>d\xC3\xA9j\xC3\xA0&#10;restart vm succeeded&#13;&#x85;&#x9B;&#x202E;&#x2066;&#x7F;\\n</faultstring>",
       "Server\\tFaultCode: d\xC3\xA9j\xC3\xA0\\nrestart vm succeeded\\r\\u0085\\u009b\\u202e\\u2066\\x7f\\n", ""},
      {"<faultcode>ServerFaultCode</faultcode>"
       "<detail><F xmlns=\"urn:vim25\" xsi:type=\"Not&#10;Found\"/></detail>",
       "ServerFaultCode: Not\\nFound", "Not\nFound"},
      {"<faultcode>ServerFaultCode</faultcode><faultstring>no</faultstring>"
       "<detail><NoPermissionFault xmlns=\"urn:vim25\" xsi:type=\"NoPermission\">"
       "<privilegeId>Global.&#x9B;2J</privilegeId></NoPermissionFault></detail>",
       "ServerFaultCode: no", "NoPermission", "Global.\\u009b2J"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(Envelope(std::string("<soapenv:Fault>") + c.fault + "</soapenv:Fault>"), r);
    ASSERT_FALSE(result) << c.fault;
    EXPECT_EQ(result.error().text, c.text);
    // The type is compared in its raw form. For "Not&#10;Found" the text holds a backslash and an
    // "n", but the type holds a real line break.
    EXPECT_EQ(result.error().fault, c.type);
    EXPECT_EQ(result.error().privilege, c.privilege) << c.fault;
  }
}

// A reply answers the request it came for: its Body holds the operation's
// response or a Fault; a reply to an unnamed request may hold any element.
TEST(ReplyParser, ReplyMustAnswerTheRequestsOperation) {
  struct Case {
    const char* operation;
    std::string body;
    const char* text;  // empty: the reply is read
  } cases[] = {
      {"Login", "<LoginResponse xmlns=\"urn:vim25\"><returnval/></LoginResponse>", ""},
      {"Login", "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval/></RetrieveServiceContentResponse>",
       "expected element type <LoginResponse> but have <RetrieveServiceContentResponse>"},
      {"Login", "<Login xmlns=\"urn:vim25\"/>", "expected element type <LoginResponse> but have <Login>"},
      {"Login", "<LoginResponseX xmlns=\"urn:vim25\"/>",
       "expected element type <LoginResponse> but have <LoginResponseX>"},
      {"Login", "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>no</faultstring></soapenv:Fault>",
       "ServerFaultCode: no"},
      // Only the first child of Body is the answer.
      {"Login", "<LoginResponse xmlns=\"urn:vim25\"/><Other/>", ""},
      {"", "<AnyResponse xmlns=\"urn:vim25\"/>", ""},
  };
  for (const Case& c : cases) {
    Recorder r;
    // The name has to match as a whole: for "Login", both <Login> and <LoginResponseX> are
    // refused. With an empty operation, <AnyResponse> is accepted.
    auto result = ParseReply(Envelope(c.body), r, c.operation);
    // Success is mapped to an empty string so that one column of the table can describe both
    // outcomes.
    EXPECT_EQ(result ? "" : result.error().text, c.text) << c.body;
  }
}

// A start tag past what one element may carry fails the reply before
// libxml2 reads it: 100,000 attributes would cost it seconds in one call.
TEST(ReplyParser, ElementPastItsBoundsFailsTheReply) {
  // The tag made from these attributes is also longer than the limit for one tag, yet the
  // attribute limit is the one reported. The tenth attribute ends the 7-byte ones and the rest up
  // to a99 take 8 bytes, so the 65th ends after 10*7 + 55*8 = 510 bytes, long before 262144.
  std::string many, declarations;
  for (int i = 0; i < 100000; ++i) many += " a" + std::to_string(i) + "=\"1\"";
  // 70 declarations pass the limit of 64 by themselves, without counting the three on the Envelope
  // and the default one on LoginResponse that are also in scope.
  for (int i = 0; i < 70; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  struct Case {
    std::string content;
    const char* text;
  } cases[] = {
      {"<returnval" + many + ">x</returnval>", "Login: reply over the limit of 64 attributes in one element"},
      {"<returnval" + declarations + ">x</returnval>",
       "Login: reply over the limit of 64 namespace declarations in scope"},
      {"<returnval type=\"" + std::string(300000, 't') + "\">x</returnval>",
       "Login: reply over the limit of 262144 bytes in one tag"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(Envelope("<LoginResponse xmlns=\"urn:vim25\">" + c.content + "</LoginResponse>"), r,
                             "Login");
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text, c.text);
    // LoginResponse itself is not forwarded and returnval is the element that is refused, so not
    // even a Start may have been recorded.
    EXPECT_EQ(r.trace, "") << "the element never reaches the handler";
  }
}

// Separates three kinds of failure: a body without content, XML that is well-formed but not the
// expected envelope, and malformed XML. A plain <Envelope> is refused although its name looks
// right, because it lacks the SOAP namespace; the message shows local names, so both sides read
// the same.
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
      // libxml2's own message of two lines stays on one.
      {std::string(kHead) + "<R xmlns=\"urn:vim25\"><a>\x9B</a></R>" + kTail,
       "XML syntax error on line 4: Input is not proper UTF-8, indicate encoding !\\nBytes: 0x9B 0x3C 0x2F 0x61"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto result = ParseReply(c.reply, r);
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error().text, c.text) << c.reply;
    // A fault type belongs to SOAP Faults. XML and envelope errors must leave it empty, or a
    // caller that compares the type could take them for an answer from the host.
    EXPECT_EQ(result.error().fault, "");
  }
}

// Covers an internal subset with an entity, an external identifier and a bare DOCTYPE. In the
// third reply the DOCTYPE stands before the XML declaration, which is misplaced there, but the
// DOCTYPE comes first and its refusal is the error.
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
    // The view points at a loop variable that the next round overwrites, so the parser has to be
    // done with the byte when Feed returns. Feed must succeed for the fault fixture too, because a
    // SOAP Fault is reported by Finish.
    for (char c : reply) ASSERT_TRUE(parser.Feed(std::string_view(&c, 1))) << file;
    auto bytesResult = parser.Finish();
    EXPECT_EQ(bytes.trace, whole.trace) << file;
    // The outcomes are compared before the texts, so error() is read on both results only when
    // both have failed.
    ASSERT_EQ(bool(bytesResult), bool(wholeResult)) << file;
    if (!wholeResult) {
      EXPECT_EQ(bytesResult.error().text, wholeResult.error().text);
    }
  }
}

TEST(ReplyParser, FeedFailsAtTheFirstMalformedBytesAndStaysFailed) {
  Recorder r;
  ReplyParser parser(r);
  // The head is far shorter than one block, so this call completes none. The 4096 blanks added to
  // the next call make sure that the block with the mismatched tag is filled and its error comes
  // from Feed and not first from Finish.
  ASSERT_TRUE(parser.Feed(kHead));
  // libxml2 reads whole blocks, so the block that holds the fault fails.
  auto bad = parser.Feed("<R xmlns=\"urn:vim25\"><a>1</b>" + std::string(ReplyParser::kBlockBytes, ' '));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "XML syntax error on line 4: Opening and ending tag mismatch: a line 4 and b");
  // Once failed, the parser repeats its first error: neither further bytes nor Finish may replace
  // it with a new one, such as an unexpected end.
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
  // A colon with nothing after it gives an empty name, not the prefix.
  EXPECT_EQ(StripPrefix("a:"), "");
}

}  // namespace
}  // namespace soap

namespace soap {
namespace {

// The outcome of a reply fed in pieces of the given sizes (the last piece
// repeated up to the end): the error text, or "ok" and the events.
std::string FedInPieces(std::string_view reply, const std::vector<size_t>& sizes) {
  // Recorder and parser are new for each call, so runs with different cuts share no state.
  Recorder r;
  ReplyParser parser(r);
  size_t i = 0;
  while (!reply.empty()) {
    // The index stops at the last entry, so {1} feeds single bytes to the end, and the outer min
    // shortens the final piece to what is left. `sizes` needs at least one entry, and its last
    // must not be zero, or the loop would stop advancing.
    size_t n = std::min(reply.size(), sizes[std::min(i++, sizes.size() - 1)]);
    // An error from Feed and one from Finish are returned alike. Which call reports it may vary
    // with the cuts; the text may not.
    if (auto fed = parser.Feed(reply.substr(0, n)); !fed) return fed.error().text;
    reply.remove_prefix(n);
  }
  auto done = parser.Finish();
  return done ? "ok " + r.trace : done.error().text;
}

// The network decides where the pieces of a reply end; the error text does
// not depend on it.
TEST(ReplyParser, ErrorTextDoesNotDependOnHowTheBytesArrive) {
  // At 3*4096 + 17 = 12305 bytes, a text, name, comment or CDATA section of this length has to
  // cross block borders wherever it starts.
  const std::string longText(3 * ReplyParser::kBlockBytes + 17, 'x');
  const std::string inR = std::string(kHead) + "<R xmlns=\"urn:vim25\">";
  const std::string replies[] = {
      "Service Unavailable",
      "<html><body>Service Unavailable</body></html>",
      inR + "<retu",
      inR + "<a></b></R>" + kTail,
      inR + "<a>" + longText + "</b></R>" + kTail,
      inR + "<a>" + longText + "</a><" + longText + " x='1' x='2'/></R>" + kTail,
      inR + "<a>&nbsp;</a></R>" + kTail,
      inR + "<a>&#0;</a></R>" + kTail,
      inR + "<a>caf\xE9</a></R>" + kTail,
      inR + "<a b=c/></R>" + kTail,
      inR + "<p:a>1</p:a></R>" + kTail,
      inR + "<a><![CDATA[" + longText,
      inR + "<a><!-- " + longText + " -- --></a></R>" + kTail,
      inR + "<a>1</a></R>" + kTail + "<extra/>",
      inR + "<" + std::string(60000, 'n') + "/></R>" + kTail,
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x \"E\">]>\n" + Envelope("<R><a>&x;</a></R>"),
  };
  std::vector<std::string> all(std::begin(replies), std::end(replies));
  // Cases that fuzzing found, each a task reply with a few bytes changed.
  for (const char* file : {"attribute-cut.xml", "cdata-unclosed.xml", "cdata-unclosed-in-text.xml",
                           "utf8-in-tag.xml", "utf8-in-text.xml"}) {
    std::ifstream in(std::string(VK_SOURCE_DIR) + "/testdata/malformed/" + file, std::ios::binary);
    // Without this stop, a file that cannot be opened would add an empty reply. That gives "EOF"
    // for every cut, so its case would pass without testing anything.
    ASSERT_TRUE(in) << file;
    all.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A fixed seed makes the generator produce the same sequence in each run, so a failing round can
  // be repeated with the same standard library.
  std::mt19937 random(20261221);
  for (const std::string& reply : all) {
    std::string whole = FedInPieces(reply, {reply.size()});
    // Every reply in the list has to be an error; one that parses would compare event traces
    // instead of error texts.
    EXPECT_FALSE(whole.starts_with("ok")) << reply.substr(0, 200);
    EXPECT_EQ(FedInPieces(reply, {1}), whole) << reply.substr(0, 200);
    // The first ten rounds cut pieces of 1 to 64 bytes, many to a block. The other ten go up to
    // 9000, more than two blocks of 4096, so one Feed can complete several.
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> sizes;
      // The step reads the size that the body has just pushed, so the sizes add up to at least the
      // reply's length. For 100 bytes, draws of 40, 50 and 30 move `at` to 40, 90 and 120;
      // FedInPieces then cuts the last piece to 10.
      for (size_t at = 0; at < reply.size(); at += sizes.back())
        sizes.push_back(std::uniform_int_distribution<size_t>(1, round < 10 ? 64 : 9000)(random));
      EXPECT_EQ(FedInPieces(reply, sizes), whole) << reply.substr(0, 200) << " round " << round;
    }
  }
}

}  // namespace
}  // namespace soap

namespace soap {
namespace {

// A handler whose allocation fails at its first text.
class Starved : public ReplyHandler {
 public:
  void Start(std::string_view, std::string_view, std::string_view) override {}
  // Start returns normally, so the failure comes in the middle of an element, after the handler
  // has already taken an event.
  void Text(std::string_view) override { throw std::bad_alloc(); }
  void End(std::string_view) override {}
};

TEST(ReplyParser, FailedAllocationFailsTheExchangeInsteadOfAborting) {
  Starved handler;
  auto result = ParseReply(Envelope("<LoginResponse xmlns=\"urn:vim25\"><returnval>x</returnval></LoginResponse>"),
                           handler, "Login");
  // The bad_alloc thrown in Text must come back as an ordinary error that names the operation. If
  // it left ParseReply as an exception, the test would fail before this line.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Login: out of memory reading the reply");
}

// The bytes before the limit are read first: a fault in them is the error,
// wherever the pieces end.
TEST(ReplyParser, ReplyOverItsByteLimitFailsWhereverThePiecesEnd) {
  // The response element is left open, so the closing Body tag is a mismatch too. It comes after
  // 100000 blanks, beyond the limit of 50000 bytes, and must not be the error reported.
  const std::string blanks = Envelope("<WaitForUpdatesExResponse xmlns=\"urn:vim25\">" + std::string(100000, ' '));
  // Here the mismatch stands right after the head, well inside the limit, so it must win over the
  // limit's text even when a single Feed brings the whole reply.
  const std::string early =
      Envelope("<WaitForUpdatesExResponse xmlns=\"urn:vim25\"><a></b>" + std::string(100000, ' '));
  // The sizes are one call for everything, exactly one block, and two that do not divide 4096, so
  // the limit of 50000 is met inside a piece as well as between blocks.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{1000}, size_t{7}}) {
    // The literals decay to const char* when the pair types are deduced, so both pairs have the
    // same type despite their different lengths, as the braced list of the loop needs.
    for (const auto& [reply, want] : {std::pair{blanks, "WaitForUpdatesEx: reply over the limit of 50000 bytes"},
                                      std::pair{early, "XML syntax error on line 4: Opening and ending tag mismatch: a line 4 and b"}}) {
      Recorder r;
      ReplyParser parser(r, "WaitForUpdatesEx", 50000);
      std::string text;
      // Feeding stops at the first error, which is kept as the outcome. Finish is asked only if no
      // Feed has failed.
      for (size_t at = 0; at < reply.size() && text.empty(); at += piece)
        if (auto fed = parser.Feed(std::string_view(reply).substr(at, piece)); !fed) text = fed.error().text;
      if (text.empty()) text = parser.Finish().error().text;
      EXPECT_EQ(text, want) << piece;
    }
  }
}

}  // namespace
}  // namespace soap
