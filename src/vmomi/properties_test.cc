/*
 * Runs RetrieveProperties replies through the real parser into a ListingReader and checks the
 * records, or the error, that come out. Decode is the shared path: it feeds the reply, finishes
 * the parser and only then asks the reader for its records. The replies are a fixture, edited
 * copies of it, or short bodies built in a test around one machine and the entries of interest.
 * Where whole records are compared, a member set by mistake shows just as well as one left out.
 */
#include "vmomi/properties.h"

#include <gtest/gtest.h>

#include "soap/reply_parser.h"
#include "vmomi/testing/fake_caller.h"

namespace vmomi {
namespace {

using fake::ReplaceFirst;
using Ref = ManagedObjectReference;

// The records of a RetrieveProperties reply fed to the parser in pieces of `chunk` bytes.
base::Result<std::vector<MoVirtualMachine>> Decode(std::string_view reply, size_t chunk = 1 << 20) {
  // The parser delivers its events to the reader, so the reader is declared first and outlives it.
  // Both are new on each call, so no state passes from one reply to the next.
  ListingReader reader;
  soap::ReplyParser parser(reader);
  // substr cuts the last piece short: a reply of 10 bytes with a chunk of 7 goes in as 7 and then
  // 3 bytes. The chunk must not be 0, or the loop would not advance.
  for (size_t at = 0; at < reply.size(); at += chunk) {
    if (auto st = parser.Feed(reply.substr(at, chunk)); !st) return std::unexpected(st.error());
  }
  // An empty reply skips the loop, so its outcome is decided here alone.
  if (auto st = parser.Finish(); !st) return std::unexpected(st.error());
  return reader.Records();
}

const std::string& Realistic() {
  // The fixture is read on the first call only. The reference stays valid until the program ends,
  // so tests edit copies of it.
  static const std::string reply = fake::ReadFixture("responses/RetrieveProperties-realistic.xml");
  return reply;
}

TEST(ListingReader, PiecesOfAnySizeGiveTheSameRecords) {
  auto whole = Decode(Realistic());
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->size(), 2u);
  // A size of 1 puts a boundary between every two bytes, so also inside tags and names; 7 makes
  // the boundaries fall at shifting places in the markup.
  for (size_t chunk : {1, 7, 4096}) {
    auto pieces = Decode(Realistic(), chunk);
    ASSERT_TRUE(pieces) << chunk;
    EXPECT_EQ(*pieces, *whole) << chunk;
  }
}

// What the host may add in later versions, or sends beyond what is decoded,
// changes no record.
TEST(ListingReader, UnknownElementsAndTypesChangeNothing) {
  auto want = Decode(Realistic());
  ASSERT_TRUE(want);
  const std::string& r = Realistic();
  // The planted names hold "evil", so a reader that matched an element by its name without regard
  // to its place would give a record unlike the unedited one. The changed xsi:type values check
  // that a value is read by its structure.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"element deep inside config",
       ReplaceFirst(r, "<hardware>", "<hardware><futureDevice xsi:type=\"VirtualFuture\"><name>evil</name>"
                                     "<config><name>evil</name></config></futureDevice>")},
      {"element with a name inside summary.config",
       ReplaceFirst(r, "<config><name>vm-1</name>", "<config><product><name>evil</name></product><name>vm-1</name>")},
      {"unknown xsi:type of summary",
       ReplaceFirst(r, "xsi:type=\"VirtualMachineSummary\"", "xsi:type=\"vim25:VirtualMachineSummaryEx\"")},
      {"unknown xsi:type of a reference list",
       ReplaceFirst(r, "xsi:type=\"ArrayOfManagedObjectReference\"", "xsi:type=\"ArrayOfFutureReference\"")},
      {"unknown property",
       ReplaceFirst(r, "<propSet><name>value</name>", "<propSet><name>futureList</name><val xsi:type=\"ArrayOfString\">"
                                                      "<string>x</string></val></propSet><propSet><name>value</name>")},
      {"unknown member of ObjectContent", ReplaceFirst(r, "</returnval>", "<futureMember>x</futureMember></returnval>")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.reply.empty()) << c.name;
    auto got = Decode(c.reply);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, *want) << c.name;
  }
}

// A later entry replaces the list and does not append to it: datastore is first a, then b and c,
// and a must be gone. In effectiveRole the text x is not a number and is dropped without failing
// the reply or losing its neighbours -1 and 2147483647, the largest 32-bit signed value.
TEST(ListingReader, EntryWithoutValLeavesItsPropertyEmptyAndALaterEntryReplaces) {
  std::string reply = fake::ReplyBody(
      "RetrieveProperties",
      "<returnval><obj type=\"VirtualMachine\">7</obj>"
      "<propSet><name>name</name></propSet>"
      "<propSet><name>parent</name></propSet>"
      "<propSet><name>datastore</name><val xsi:type=\"ArrayOfManagedObjectReference\">"
      "<ManagedObjectReference type=\"Datastore\">a</ManagedObjectReference></val></propSet>"
      "<propSet><name>datastore</name><val xsi:type=\"ArrayOfManagedObjectReference\">"
      "<ManagedObjectReference type=\"Datastore\">b</ManagedObjectReference>"
      "<ManagedObjectReference type=\"Datastore\">c</ManagedObjectReference></val></propSet>"
      "<propSet><name>alarmActionsEnabled</name><val xsi:type=\"xsd:boolean\">1</val></propSet>"
      "<propSet><name>effectiveRole</name><val xsi:type=\"ArrayOfInt\"><int>-1</int><int>x</int><int>2147483647</int>"
      "</val></propSet>"
      "</returnval>");
  auto got = Decode(reply);
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 1u);
  // Members not assigned below keep their defaults, which is what name and parent must have after
  // entries without a val.
  MoVirtualMachine want;
  want.self = {"VirtualMachine", "7"};
  want.datastore = {Ref{"Datastore", "b"}, Ref{"Datastore", "c"}};
  want.alarmActionsEnabled = true;
  want.effectiveRole = {-1, 2147483647};
  EXPECT_EQ((*got)[0], want);
}

// The power state comes from `runtime` whatever the order of the entries, from
// summary.runtime only when `runtime` is not sent, and never from a deeper
// element of the same name.
TEST(ListingReader, PowerStateFromRuntimeElseFromSummary) {
  // The decoy under device comes before the real powerState, so taking the first element of that
  // name would give "evil".
  const std::string runtime =
      "<propSet><name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\">"
      "<device><powerState>evil</powerState></device><powerState>suspended</powerState></val></propSet>";
  const std::string summary =
      "<propSet><name>summary</name><val xsi:type=\"VirtualMachineSummary\"><runtime>"
      "<powerState>poweredOff</powerState></runtime><config><name>db</name></config></val></propSet>";
  // With summary first, poweredOff has to give way to suspended; with runtime first, suspended has
  // to survive the summary that follows. With neither entry the state stays empty and the record
  // is still delivered.
  struct Case {
    std::string props;
    const char* power;
  } cases[] = {
      {runtime + summary, "suspended"},
      {summary + runtime, "suspended"},
      {summary, "poweredOff"},
      {runtime, "suspended"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = Decode(fake::ReplyBody("RetrieveProperties",
                                      "<returnval><obj type=\"VirtualMachine\">7</obj>" + c.props + "</returnval>"));
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].powerState, c.power) << c.props;
  }
  auto realistic = Decode(Realistic());
  ASSERT_TRUE(realistic);
  EXPECT_EQ((*realistic)[0].powerState, "poweredOn");
}

// The values shown to people have their controls escaped as they are read;
// the names, which are matched against the configuration, stay as sent.
TEST(ListingReader, ShownValuesHaveTheirControlsEscaped) {
  // Character references put the controls past the XML parser as real characters: a line feed, a
  // carriage return, U+202E, which reverses the direction of text, and U+0085, a C1 control. The
  // same line feed is in both names, to show the difference in treatment.
  const std::string props =
      "<propSet><name>name</name><val xsi:type=\"xsd:string\">a&#10;b</val></propSet>"
      "<propSet><name>overallStatus</name><val xsi:type=\"ManagedEntityStatus\">green&#13;</val></propSet>"
      "<propSet><name>configStatus</name><val xsi:type=\"ManagedEntityStatus\">gr&#x202E;ay</val></propSet>"
      "<propSet><name>guestHeartbeatStatus</name><val xsi:type=\"ManagedEntityStatus\">&#x85;red</val></propSet>"
      "<propSet><name>summary</name><val xsi:type=\"VirtualMachineSummary\"><runtime>"
      "<powerState>off&#10;x</powerState></runtime><config><name>a&#10;b</name></config></val></propSet>";
  const std::string runtime =
      "<propSet><name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\">"
      "<powerState>poweredOn&#10;answers</powerState></val></propSet>";
  // The first round has no runtime entry, so the state comes from the summary; the second adds it
  // after the summary. The first element spells out std::pair because the braces of the second
  // give no type to deduce from.
  for (const auto& [more, power] : {std::pair{std::string(), "off\\nx"}, {runtime, "poweredOn\\nanswers"}}) {
    auto got = Decode(fake::ReplyBody(
        "RetrieveProperties", "<returnval><obj type=\"VirtualMachine\">7</obj>" + props + more + "</returnval>"));
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    const MoVirtualMachine& vm = (*got)[0];
    EXPECT_EQ(vm.powerState, power);
    EXPECT_EQ(vm.overallStatus, "green\\r");
    EXPECT_EQ(vm.configStatus, "gr\\u202eay");
    EXPECT_EQ(vm.guestHeartbeatStatus, "\\u0085red");
    // These expect a real line feed, while the values above expect a backslash followed by a
    // letter or by u and four hex digits.
    EXPECT_EQ(vm.name, "a\nb");
    EXPECT_EQ(vm.summaryConfigName, "a\nb");
  }
  // A missing config fails the listing although the machine's reference was read. The fault type
  // ends up as the error text, so it is escaped like the shown values.
  auto missing = Decode(fake::ReplyBody(
      "RetrieveProperties",
      "<returnval><obj type=\"VirtualMachine\">7</obj><missingSet><path>config</path><fault>"
      "<fault xsi:type=\"No&#10;Permission\"/></fault></missingSet></returnval>"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No\\nPermission");
}

}  // namespace
}  // namespace vmomi
