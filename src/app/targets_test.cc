/*
 * Checks the path from configured entries to watchdogs in its three stages: which entry of a name
 * counts, which machines get a watchdog, and what survives when the client's other records are
 * released. A table of cases drives the matching through makeWatchTargets and matchWatches
 * together, comparing the printed lines as well as the watchdogs. Pointers are compared by
 * address, since machines may share a name and the handles have to stay put while watchdogs refer
 * to them.
 */
#include "app/targets.h"

#include <gtest/gtest.h>

#include "app/testing/watch_fakes.h"
#include "vmomi/connector.h"
#include "vmomi/testing/client_records.h"

namespace app {
namespace {

using fake::MachineList;
using fake::RecordingOutput;

// One configuration and host list with the expected result. The machine is given as an index
// because a name can occur twice in `host`.
struct MatchCase {
  const char* what;
  std::vector<std::optional<watchVm>> watch;
  std::vector<std::string> host;
  std::string out;
  // Per watchdog in order: its addr and the index of its machine in `host`.
  std::vector<std::pair<std::string, size_t>> watches;
};

// Names the case in the test list.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// The order of the output and of the watchdogs is checked against the host's list, whatever the
// order of the configuration.
TEST_P(MatchTest, AnnouncesAndWatchesTheMatchedMachinesInHostOrder) {
  const MatchCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // Owns the handles that the watchdogs point into, so it has to live until the last check.
  MachineList host(c.host);
  RecordingOutput out;
  // The target map is a temporary, gone after this line; the address checks below therefore need
  // watchdogs with their own copy.
  std::vector<watchdog> watches = matchWatches(makeWatchTargets(c.watch), host.vms, out);
  EXPECT_EQ(out.out, c.out);
  EXPECT_EQ(out.err, "");
  // One write per line.
  for (const auto& m : out.messages) EXPECT_EQ(m.find('\n'), m.size() - 1) << m;
  // Stops the test on a mismatch, as the loop indexes both lists by the same i.
  ASSERT_EQ(watches.size(), c.watches.size());
  for (size_t i = 0; i < watches.size(); ++i) {
    EXPECT_EQ(watches[i].addr, c.watches[i].first) << i;
    // Compares addresses, not names: with host web, db, mail, db the two watchdogs must point to
    // elements 1 and 3.
    EXPECT_EQ(watches[i].vm, &host.vms[c.watches[i].second]) << i;
    // A new watchdog starts with its full life of 3.
    EXPECT_EQ(watches[i].life, 3) << i;
  }
}

// Covers duplicates on either side, order, exact name comparison, empty names and absent elements.
// The last row has %s in a name and %eth0 in an address, which would come out altered if the line
// were used as a format string.
const MatchCase kMatchCases[] = {
    {"one entry, one machine",
     {watchVm{"db", "10.0.0.5"}},
     {"db"},
     "watching virtual machine: addr=10.0.0.5, name=db\n",
     {{"10.0.0.5", 0}}},
    {"the last of two entries of one name decides the address",
     {watchVm{"db", "10.0.0.5"}, watchVm{"db", "10.0.0.6"}},
     {"db"},
     "watching virtual machine: addr=10.0.0.6, name=db\n",
     {{"10.0.0.6", 0}}},
    {"two machines of one name each get a line and a watchdog",
     {watchVm{"db", "10.0.0.5"}},
     {"web", "db", "mail", "db"},
     "watching virtual machine: addr=10.0.0.5, name=db\n"
     "watching virtual machine: addr=10.0.0.5, name=db\n",
     {{"10.0.0.5", 1}, {"10.0.0.5", 3}}},
    {"host order, not configuration order",
     {watchVm{"b", "10.0.0.2"}, watchVm{"a", "10.0.0.1"}},
     {"a", "b"},
     "watching virtual machine: addr=10.0.0.1, name=a\n"
     "watching virtual machine: addr=10.0.0.2, name=b\n",
     {{"10.0.0.1", 0}, {"10.0.0.2", 1}}},
    {"names are case-sensitive", {watchVm{"Web", "10.0.0.7"}}, {"web", "WEB"}, "", {}},
    {"names are not trimmed", {watchVm{" db", "10.0.0.5"}, watchVm{"db ", "10.0.0.6"}}, {"db"}, "", {}},
    {"an entry without a name matches only a machine with an empty name",
     {watchVm{"", "10.0.0.9"}},
     {"db", "", "x"},
     "watching virtual machine: addr=10.0.0.9, name=\n",
     {{"10.0.0.9", 1}}},
    {"absent elements are skipped without a word",
     {std::nullopt, watchVm{"db", "10.0.0.5"}, std::nullopt},
     {"", "db"},
     "watching virtual machine: addr=10.0.0.5, name=db\n",
     {{"10.0.0.5", 1}}},
    {"only absent elements", {std::nullopt, std::nullopt}, {"", "db"}, "", {}},
    {"an empty watch list", {}, {"db"}, "", {}},
    {"a host without machines", {watchVm{"db", "10.0.0.5"}}, {}, "", {}},
    {"a configured name that matches nothing is dropped",
     {watchVm{"gone", "10.0.0.1"}, watchVm{"db", "db.example.org"}},
     {"db"},
     "watching virtual machine: addr=db.example.org, name=db\n",
     {{"db.example.org", 0}}},
    {"names and addresses are printed unchanged",
     {watchVm{"Ünï cödé (x) %s", "fe80::1%eth0"}, watchVm{"bad", ""}},
     {"Ünï cödé (x) %s", "bad"},
     "watching virtual machine: addr=fe80::1%eth0, name=Ünï cödé (x) %s\n"
     "watching virtual machine: addr=, name=bad\n",
     {{"fe80::1%eth0", 0}, {"", 1}}},
};

// Makes a separate test of each row, so one failing row doesn't stop the others.
INSTANTIATE_TEST_SUITE_P(Cases, MatchTest, ::testing::ValuesIn(kMatchCases));

TEST(WatchTargetsTest, KeysAreByteExactAndLaterEntriesReplaceEarlierOnes) {
  using namespace std::string_literals;
  // The s suffix keeps the text after the NUL byte; as a plain literal "a\0b" would end there and
  // become another entry for "a".
  watchTargets t = makeWatchTargets({watchVm{"a", "1"}, std::nullopt, watchVm{"a\0b"s, "2"},
                                     watchVm{"a", "3"}, watchVm{"", "4"}});
  // Five elements give three keys: the absent one is dropped and the second "a" takes over the
  // first.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("a").Addr, "3");
  EXPECT_EQ(t.at("a\0b"s).Addr, "2");
  EXPECT_EQ(t.at("").Addr, "4");
  EXPECT_EQ(t.count("A"), 0u);
}

// The one rule by which the daemon's list and vmkeeper-check's rows are made.
TEST(EffectiveWatchTest, TheLastEntryOfANameCountsAtItsOwnPlaceInFileOrder) {
  using std::chrono::seconds;
  // Each row states its result as one string: "A=2/- a=4/9 " means A at address 2 without a grace,
  // then a at address 4 with 9 s. The space after each entry is part of the text.
  struct {
    const char* what;
    std::vector<std::optional<watchVm>> watch;
    std::string want;  // name=addr/grace of each entry that counts, in order
  } cases[] = {
      {"an empty list", {}, ""},
      {"absent elements are left out", {std::nullopt, watchVm{"a", "1"}, std::nullopt}, "a=1/- "},
      {"file order is kept", {watchVm{"b", "2"}, watchVm{"a", "1"}, watchVm{"c", "3"}}, "b=2/- a=1/- c=3/- "},
      {"the later entry replaces the earlier, settings and all",
       {watchVm{"a", "1", {.BootGrace = seconds(5)}}, watchVm{"b", "2"}, watchVm{"a", "3"}},
       "b=2/- a=3/- "},
      {"three of a name and names that differ only in case",
       {watchVm{"a", "1"}, watchVm{"A", "2"}, watchVm{"a", "3"}, watchVm{"a", "4", {.BootGrace = seconds(9)}}},
       "A=2/- a=4/9 "},
  };
  for (const auto& c : cases) {
    std::string got;
    // The grace is counted in nanoseconds, so 9 s is 9,000,000,000 and the division prints 9. An
    // unset grace prints as "-", which shows that a replaced entry's 5 s isn't inherited.
    for (const watchVm& vm : effectiveWatch(c.watch))
      got += vm.Name + "=" + vm.Addr + "/" +
             (vm.Settings.BootGrace ? std::to_string(vm.Settings.BootGrace->count() / 1'000'000'000) : "-") + " ";
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(MatchWatchesTest, EachWatchdogCarriesItsEntrysSettings) {
  MachineList host({"db", "web"});
  RecordingOutput out;
  std::vector<watchdog> watches = matchWatches(
      makeWatchTargets({watchVm{"db", "1", {.BootGrace = std::chrono::minutes(10)}}, watchVm{"web", "2"}}), host.vms,
      out);
  ASSERT_EQ(watches.size(), 2u);
  EXPECT_EQ(watches[0].settings.BootGrace, std::chrono::minutes(10));
  // An entry without a grace leaves it unset, even next to one that has it.
  EXPECT_EQ(watches[1].settings.BootGrace, std::nullopt);
}

// Of five machines, vm-2, vm-4 and vm-5 are watched, two of them sharing the name db. Finding the
// new handles by name would mix those two up.
TEST(KeepWatchedTest, WatchdogsKeepTheirMachinesAndTheRestIsReleased) {
  base::SystemClock clock;
  vmomi::VimClient client(nullptr, "", "", "", clock);
  // Handed straight to the client below, so no login or listing is needed.
  std::vector<vmomi::MoVirtualMachine> records(5);
  const char* names[] = {"a", "db", "c", "db", "web"};
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].self = {"VirtualMachine", "vm-" + std::to_string(i + 1)};
    records[i].summaryConfigName = names[i];
  }
  std::vector<vmomi::VirtualMachine> vms;
  // The handles are made from the records Keep returns, since `records` itself has been moved
  // from.
  for (const auto& mo : client.Keep(std::move(records))) vms.push_back(vmomi::makeVirtualMachine(&client, mo));
  RecordingOutput out;
  // The configuration lists web first, but the watchdogs follow the host: index 0 is vm-2, 1 is
  // vm-4 and 2 is vm-5.
  auto watches = matchWatches(makeWatchTargets({watchVm{"web", "10.0.0.6"}, watchVm{"db", "10.0.0.5"}}), vms, out);
  // A value other than the starting 3 shows that re-pointing keeps the watchdog's state and
  // doesn't build it anew.
  watches[1].life = -2;

  std::vector<vmomi::VirtualMachine> kept = keepWatched(client, watches);
  // Drops the old handles, so the checks below can succeed only through the new ones.
  vms.clear();
  EXPECT_EQ(vmomi::fake::ClientRecords::Kept(client), 3u);
  ASSERT_EQ(watches.size(), 3u);
  // Address, name, machine reference and life of each watchdog; the references tell the two db
  // machines apart.
  const std::vector<std::tuple<std::string, std::string, std::string, int64_t>> want = {
      {"10.0.0.5", "db", "vm-2", 3}, {"10.0.0.5", "db", "vm-4", -2}, {"10.0.0.6", "web", "vm-5", 3}};
  for (size_t i = 0; i < watches.size(); ++i) {
    EXPECT_EQ(watches[i].vm, &kept[i]);
    EXPECT_EQ(std::tuple(watches[i].addr, std::string(watches[i].vm->Name()), watches[i].vm->ovm.reference.value,
                         watches[i].life),
              want[i]);
    EXPECT_EQ(watches[i].vm->ovm.client, &client);
  }
}

}  // namespace
}  // namespace app
