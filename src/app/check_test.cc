#include "app/check.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using fake::FakeProber;
using fake::ProbeScript;

TEST(IsNearName, OnlyCaseOrOneCharacterApart) {
  struct Case {
    const char* a;
    const char* b;
    bool near;
  } cases[] = {
      {"web", "Web", true},        {"web", "WEB", true},       {"web", "wb", true},
      {"web", "webs", true},       {"web", "wex", true},       {"web", "web", false},
      {"web", "Wb", false},        {"web", "db", false},       {"web", "bew", false},
      {"", "a", true},             {"", "", false},            {"db-01", "db-10", false},
      {"caf\xc3\xa9", "cafe", true},  // one code point, two bytes
      {"\xc3\xa9", "\xc3\xa8", true}, {"x\xff", "x", true},    // a stray byte is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNearName(c.a, c.b), c.near) << c.a << " / " << c.b;
    EXPECT_EQ(IsNearName(c.b, c.a), c.near) << c.b << " / " << c.a;
  }
}

config Watching(std::vector<std::optional<watchVm>> watch) {
  config cfg;
  cfg.Watch = std::move(watch);
  return cfg;
}

// Host machines with names and power states, as the listing gives them.
struct Listing : fake::MachineList {
  Listing(std::initializer_list<std::pair<std::string, std::string>> machines)
      : MachineList(Names(machines)) {
    std::vector<std::string> states;
    for (const auto& m : machines) states.push_back(m.second);
    SetPowerStates(states);
  }
  static std::vector<std::string> Names(std::initializer_list<std::pair<std::string, std::string>> machines) {
    std::vector<std::string> names;
    for (const auto& m : machines) names.push_back(m.first);
    return names;
  }
};

TEST(Check, TableOfEveryEffectiveEntryWithNotesAndOnePingEach) {
  config cfg;
  cfg.Watch = {watchVm{"db", "10.0.0.5"},   watchVm{"Web", "10.0.0.6"}, std::nullopt,
               watchVm{"mail", "old"},     watchVm{"file", ""},         watchVm{"mail", "10.0.0.7"},
               watchVm{"nosuch", "gone"},  watchVm{"ftp", "::2"}};
  Listing host{{"web", "poweredOff"}, {"db", "poweredOn"}, {"mail", "poweredOn"}, {"WEB", ""},
               {"file", "suspended"}, {"mail", ""},        {"web", "poweredOn"}, {"ftp", "poweredOn"}};
  FakeProber prober;
  prober.scripts["10.0.0.5"].replies = 1;
  prober.scripts["10.0.0.7"].replies = 1;
  prober.scripts[""].createError = "addr cannot be empty";
  prober.scripts["gone"].createError = "lookup gone: Name or service not known";
  prober.scripts["::2"].runError = "sendto: network is unreachable";

  std::vector<checkRow> rows = checkMachines(cfg, host.vms, prober);
  EXPECT_EQ(checkReport(rows, {}),
            "MACHINE  ON HOST  POWER              ADDRESS   RESOLVES  ECHO\n"
            "db       yes      poweredOn          10.0.0.5  yes       answers\n"
            "Web      no       -                  10.0.0.6  yes       silent\n"
            "  the host has \"web\", \"WEB\"\n"
            "file     yes      suspended          \"\"        no        -\n"
            "  addr cannot be empty\n"
            "mail     yes (2)  poweredOn,unknown  10.0.0.7  yes       answers\n"
            "nosuch   no       -                  gone      no        -\n"
            "  lookup gone: Name or service not known\n"
            "ftp      yes      poweredOn          ::2       yes       failed\n"
            "  sendto: network is unreachable\n"
            "ping permission: yes\n");
  EXPECT_EQ(checkStatus(rows), kCheckFailed);
  // One request each with the check's own limit; the replaced "mail" entry is
  // not pinged (and the two that do not resolve make no probe).
  ASSERT_EQ(prober.probes.size(), 4u);
  for (const auto& p : prober.probes) {
    EXPECT_NE(p->addr, "old");
    EXPECT_EQ(p->count, 1);
    EXPECT_EQ(p->timeout, std::chrono::milliseconds(kCheckPingTimeout));
    EXPECT_EQ(p->runs, 1);
  }
}

TEST(Check, PassesOnlyWhenEveryMachineIsFoundAndAnswers) {
  Listing host{{"db", "poweredOn"}, {"web", "poweredOn"}};
  FakeProber prober;
  prober.scripts["10.0.0.5"].replies = 1;
  prober.scripts["10.0.0.6"].replies = 1;
  config both = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"web", "10.0.0.6"}});
  EXPECT_EQ(checkStatus(checkMachines(both, host.vms, prober)), kCheckPassed);
  config silent = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"web", "10.0.0.9"}});
  EXPECT_EQ(checkStatus(checkMachines(silent, host.vms, prober)), kCheckFailed);
  config missing = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"mail", "10.0.0.6"}});
  EXPECT_EQ(checkStatus(checkMachines(missing, host.vms, prober)), kCheckFailed);
}

TEST(Check, NoMachineConfiguredFailsAndAMissingPingPermissionIsNamed) {
  Listing host{{"db", "poweredOn"}};
  FakeProber prober;
  std::vector<checkRow> rows = checkMachines(Watching({std::nullopt}), host.vms, prober);
  EXPECT_EQ(checkReport(rows, base::Fail("socket: permission denied")),
            "no machine is configured under watch\n"
            "ping permission: no (socket: permission denied): "
            "net.ipv4.ping_group_range must include a group of this process\n");
  EXPECT_EQ(checkStatus(rows), kCheckFailed);
  EXPECT_TRUE(prober.probes.empty());
}

}  // namespace
}  // namespace app
