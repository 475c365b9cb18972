/*
 * Exercises the check from its text helpers up to a whole exchange with a host, all of it on
 * fakes. The first tests put names, keys and settings through tables of cases. The next ones run
 * checkMachines over a made-up listing and a FakeProber, and compare the complete report as well
 * as what the prober was asked to do. The last ones run checkHost against a ScriptedHost, whose
 * replies are taken from a script and whose clock the prober shares, so that requests, deadlines
 * and elapsed time can be compared exactly.
 */
#include "app/check.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/testing/watch_fakes.h"

namespace app {
namespace {

using fake::FakeProber;
using fake::ProbeScript;

TEST(IsNearName, OnlyCaseOrOneCharacterApart) {
  // The two allowances do not add up: "web" and "Wb" need a case change and a removal, so they are
  // not near. Two swapped digits, as in "db-01" and "db-10", are two replacements and not one
  // edit.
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
  // Each pair is tried both ways round, because WithinOneEdit sorts its arguments by length and
  // the answer must not depend on which name came first.
  for (const Case& c : cases) {
    EXPECT_EQ(IsNearName(c.a, c.b), c.near) << c.a << " / " << c.b;
    EXPECT_EQ(IsNearName(c.b, c.a), c.near) << c.b << " / " << c.a;
  }
}

TEST(NearestKey, FoldsCaseAndDashesThenAllowsOneEdit) {
  // The keys resemble each other on purpose: "reset-windows" is folded to "reset_windows" and then
  // is one character from reset_window, while "reset_wndw" lacks two characters and must find
  // nothing.
  const std::vector<std::string_view> known{"boot_grace", "reset_limit", "reset_window", "network_guard"};
  struct Case {
    const char* key;
    const char* nearest;  // nullptr: none
  } cases[] = {
      {"network-guard", "network_guard"}, {"Boot_Grace", "boot_grace"},   {"NETWORK-GUARD", "network_guard"},
      {"resetlimit", "reset_limit"},      {"reset_limits", "reset_limit"}, {"reset_limjt", "reset_limit"},
      {"reset-windows", "reset_window"},  {"reset_wndw", nullptr},        {"grace", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto near = nearestKey(c.key, known);
    // Both sides are turned into text, so that a missing result and a null expectation compare as
    // "(none)" and no null pointer is read as a string.
    EXPECT_EQ(near ? std::string(*near) : "(none)", c.nearest ? c.nearest : "(none)") << c.key;
  }
}

// Every key the decoder skips is named once, in line order, with the known
// key nearest to it, whether it stands at the top level, in a watch item or
// in a mapping merged into one.
TEST(KeyWarnings, NameEverySkippedKeyWhereItStandsWithTheNearestKnownOne) {
  auto cfg = decodeConfig(
      "password: &p secret\n"
      "network-guard: true\n"
      "Boot_Grace: 2m\n"
      "resetlimit: 3\n"
      "addr: 10.0.0.1\n"
      "colour: red\n"
      "*p : 1\n"
      "? [a, b]\n"
      ": 1\n"
      "common: &c {adr: 10.0.0.9, boot_grace: 1m, colour: red}\n"
      "watch:\n"
      "  - name: db\n"
      "    reset_limit: 2\n"
      "    boot-grace: 1m\n"
      "  - {name: web, <<: *c}\n"
      "  - {name: mail, <<: *c}\n"
      "reset_window: 2h\n");
  ASSERT_TRUE(cfg) << cfg.error().text;
  EXPECT_EQ(keyWarnings(*cfg),
            (std::vector<std::string>{
                "line 2: unknown key \"network-guard\", ignored by the daemon; the nearest known key is network_guard\n",
                "line 3: unknown key \"Boot_Grace\", ignored by the daemon; the nearest known key is boot_grace\n",
                "line 4: unknown key \"resetlimit\", ignored by the daemon; the nearest known key is reset_limit\n",
                "line 5: unknown key \"addr\", ignored by the daemon; addr is known only in a watch item\n",
                "line 6: unknown key \"colour\", ignored by the daemon\n",
                "line 7: unknown key \"*p\", ignored by the daemon\n",
                "line 10: unknown key \"common\", ignored by the daemon\n",
                "line 10: unknown key \"adr\" in a watch item, ignored by the daemon; the nearest known key is addr\n",
                "line 10: unknown key \"colour\" in a watch item, ignored by the daemon\n",
                "line 13: unknown key \"reset_limit\" in a watch item, ignored by the daemon; "
                "reset_limit is known only at the top level\n",
                "line 14: unknown key \"boot-grace\" in a watch item, ignored by the daemon; "
                "the nearest known key is boot_grace\n",
            }));
  // The daemon's reading is unchanged by them.
  EXPECT_FALSE(cfg->Rules.NetworkGuard);
  // Neither "resetlimit" at the top nor "reset_limit" inside a watch item may set the limit,
  // however close they are to the real key.
  EXPECT_FALSE(cfg->Rules.ResetLimit);
  EXPECT_EQ(cfg->Rules.BootGrace, std::chrono::nanoseconds(0));
  ASSERT_EQ(cfg->Watch.size(), 3u);
  // The dashed "boot-grace" of "db" has no effect, whereas the correctly spelled boot_grace that
  // "web" receives through the merge has. A merged mapping is thus read key by key, and its
  // unknown keys do not spoil the known ones.
  EXPECT_FALSE(cfg->Watch[0]->Settings.BootGrace);
  EXPECT_EQ(cfg->Watch[1]->Settings.BootGrace, std::chrono::minutes(1));

  // boot_grace is known in both places, so neither use of it may give a warning.
  auto known = decodeConfig("user: root\nwatch:\n  - {name: db, addr: 10.0.0.5, boot_grace: 1m}\nboot_grace: 2m\n");
  ASSERT_TRUE(known) << known.error().text;
  EXPECT_TRUE(keyWarnings(*known).empty());
}

// The settings in effect, as the decoder gives them: the file-wide ones
// under the table, a machine's own under its row; a setting that changes
// nothing is not shown, so a file without any shows what it always did.
TEST(CheckSettings, ShowWhatIsInEffectFileWideAndPerMachine) {
  // The expected lines show normalised values and not the file's own text: 90s appears as 1m30s
  // and yes as true. A reset_limit brings the window in effect with it, 1h when the file names
  // none, whereas a reset_window without a limit changes nothing and is not shown.
  struct Case {
    const char* yaml;
    const char* line;  // under the table; "" for none
  } cases[] = {
      {"user: root\n", ""},
      {"boot_grace: 0s\nreset_window: 2h\nnetwork_guard: false\nparallel_ping: no\n", ""},
      {"boot_grace: 90s\nreset_limit: 3\n", "settings: boot_grace=1m30s reset_limit=3 reset_window=1h\n"},
      {"reset_limit: 0\nreset_window: 10m\n", "settings: reset_limit=0 reset_window=10m\n"},
      {"network_guard: true\nparallel_ping: yes\n", "settings: parallel_ping=true network_guard=true\n"},
      // The bound on resets in flight counts only in a parallel cycle, and only when not the default.
      {"parallel_ping: yes\nparallel_resets: 8\n", "settings: parallel_ping=true parallel_resets=8\n"},
      {"parallel_ping: yes\nparallel_resets: 32\n", "settings: parallel_ping=true\n"},
      {"parallel_resets: 8\n", ""},
      // A hook's arguments may hold a webhook's token: the program alone is shown.
      {"journal: true\nmetrics_file: /m/v.prom\non_event: [/bin/tell, \"https://h/?token=s3cret\"]\n",
       "settings: journal=true metrics_file=/m/v.prom on_event=\"[/bin/tell, ...]\"\n"},
      {"journal: false\non_event: [/bin/tell]\n", "settings: on_event=[/bin/tell]\n"},
  };
  for (const Case& c : cases) {
    auto cfg = decodeConfig(c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().text;
    std::vector<std::string> want;
    // An empty expectation means no line at all, which differs from a list holding one empty line.
    if (*c.line) want.push_back(c.line);
    EXPECT_EQ(linesUnderTable(*cfg), want) << c.yaml;
  }

  // The 0s of "db" must be shown although it looks like no setting: it replaces the file's 2m for
  // that machine. "mail" has nothing of its own and gets no line under its row.
  auto cfg = decodeConfig(
      "boot_grace: 2m\nreset_limit: 3\nreset_window: 1h30m\nnetwork_guard: true\nboot-grace: 1m\n"
      "watch:\n"
      "  - {name: db, addr: 10.0.0.5, boot_grace: 0s}\n"
      "  - {name: web, addr: 10.0.0.6, boot_grace: 10m}\n"
      "  - {name: mail, addr: 10.0.0.7}\n");
  ASSERT_TRUE(cfg) << cfg.error().text;
  // No power states are set here, which is why the table below says "unknown" for each machine.
  fake::MachineList host({"db", "web", "mail"});
  // With no script for an address the fake makes a probe that runs and gets no reply, hence "yes"
  // under RESOLVES and "silent" under ECHO.
  FakeProber prober;
  std::vector<checkRow> rows = checkMachines(*cfg, host.vms, prober);
  // Fixes the order under the table: the file-wide settings, the unknown keys, then the ping
  // permission. An empty status stands for a socket that opened.
  EXPECT_EQ(checkReport(rows, {}, linesUnderTable(*cfg)),
            "MACHINE  ON HOST  POWER    ADDRESS   RESOLVES  ECHO\n"
            "db       yes      unknown  10.0.0.5  yes       silent\n"
            "  settings: boot_grace=0s\n"
            "web      yes      unknown  10.0.0.6  yes       silent\n"
            "  settings: boot_grace=10m\n"
            "mail     yes      unknown  10.0.0.7  yes       silent\n"
            "settings: boot_grace=2m reset_limit=3 reset_window=1h30m network_guard=true\n"
            "line 5: unknown key \"boot-grace\", ignored by the daemon; the nearest known key is boot_grace\n"
            "ping permission: yes\n");
}

TEST(CheckSettings, AValueThatWouldNotReadBackIsQuoted) {
  // A slash and a dot stay unquoted, while a blank, "=" and a line break each force quotes. The
  // line break is written as an escape, so the settings still take up a single line.
  EXPECT_EQ(settingsText({{.Key = "a", .Value = "/var/lib/x.prom"}, {.Key = "b", .Value = "with blank"},
                          {.Key = "c", .Value = "x=y"}, {.Key = "d", .Value = "l\nf"}}),
            "a=/var/lib/x.prom b=\"with blank\" c=\"x=y\" d=\"l\\nf\"");
}

// A config in which only the watch list is filled; std::nullopt stands for an absent element of
// that list.
config Watching(std::vector<std::optional<watchVm>> watch) {
  config cfg;
  cfg.Watch = std::move(watch);
  return cfg;
}

// Host machines with names and power states, as the listing gives them.
struct Listing : fake::MachineList {
  // The base class needs the names before the body runs, so the pairs are gone through twice, once
  // for the names and once for the states. Both lists keep the order of the pairs, which is what
  // matches a state to its machine.
  Listing(std::initializer_list<std::pair<std::string, std::string>> machines)
      : MachineList(Names(machines)) {
    std::vector<std::string> states;
    for (const auto& m : machines) states.push_back(m.second);
    SetPowerStates(states);
  }
  // Static because it is called while the base class is still being built, when no member of this
  // object may be used yet.
  static std::vector<std::string> Names(std::initializer_list<std::pair<std::string, std::string>> machines) {
    std::vector<std::string> names;
    for (const auto& m : machines) names.push_back(m.first);
    return names;
  }
};

TEST(Check, TableOfEveryEffectiveEntryWithNotesAndOnePingEach) {
  config cfg;
  // Eight elements give six rows: the absent one is skipped, and the first "mail" gives way to the
  // later one, whose place in the list it is that counts, so "file" is printed before "mail".
  cfg.Watch = {watchVm{"db", "10.0.0.5"},   watchVm{"Web", "10.0.0.6"}, std::nullopt,
               watchVm{"mail", "old"},     watchVm{"file", ""},         watchVm{"mail", "10.0.0.7"},
               watchVm{"nosuch", "gone"},  watchVm{"ftp", "::2"}};
  // "web" is listed twice and "WEB" once, so the note for the configured "Web" must name each
  // spelling once. The two machines called "mail" give "yes (2)" and two power states, the empty
  // one shown as "unknown".
  Listing host{{"web", "poweredOff"}, {"db", "poweredOn"}, {"mail", "poweredOn"}, {"WEB", ""},
               {"file", "suspended"}, {"mail", ""},        {"web", "poweredOn"}, {"ftp", "poweredOn"}};
  FakeProber prober;
  prober.scripts["10.0.0.5"].replies = 1;
  prober.scripts["10.0.0.7"].replies = 1;
  prober.scripts[""].createError = "addr cannot be empty";
  prober.scripts["gone"].createError = "lookup gone: Name or service not known";
  prober.scripts["::2"].runError = "sendto: network is unreachable";

  std::vector<checkRow> rows = checkMachines(cfg, host.vms, prober);
  // The failing addresses lie between good ones, so a result written to the wrong row would show
  // here: the prober's fourth probe belongs to the sixth row.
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
  // A single group of four means one RunParallel call for all of them; separate calls would add up
  // their waiting times.
  EXPECT_EQ(prober.groups, std::vector<size_t>{4});  // sent all at once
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
  // This pairing is the one that passes, and the two below each change a single thing about it.
  config both = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"web", "10.0.0.6"}});
  EXPECT_EQ(checkStatus(checkMachines(both, host.vms, prober)), kCheckPassed);
  config silent = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"web", "10.0.0.9"}});
  EXPECT_EQ(checkStatus(checkMachines(silent, host.vms, prober)), kCheckFailed);
  config missing = Watching({watchVm{"db", "10.0.0.5"}, watchVm{"mail", "10.0.0.6"}});
  EXPECT_EQ(checkStatus(checkMachines(missing, host.vms, prober)), kCheckFailed);
  // An unknown key fails a check in which every machine answers.
  EXPECT_EQ(checkStatus(checkMachines(both, host.vms, prober), 1), kCheckFailed);
}

TEST(Check, NoMachineConfiguredFailsAndAMissingPingPermissionIsNamed) {
  Listing host{{"db", "poweredOn"}};
  FakeProber prober;
  // A list whose only element is absent counts as no machine at all, so the report drops the table
  // with its titles but still ends with the line on the permission.
  std::vector<checkRow> rows = checkMachines(Watching({std::nullopt}), host.vms, prober);
  EXPECT_EQ(checkReport(rows, base::Fail("socket: permission denied")),
            "no machine is configured under watch\n"
            "ping permission: no (socket: permission denied): "
            "net.ipv4.ping_group_range must include a group of this process\n");
  EXPECT_EQ(checkStatus(rows), kCheckFailed);
  EXPECT_TRUE(prober.probes.empty());
}

// The host's part of a check on every way out: what was sent, with which
// deadline, and what the check wrote. A session that Login opened is always
// ended, also when the listing fails or is held; a failure is its text alone.
TEST(CheckHost, LogsOutOnEveryWayOutAfterALoginAndEndsWithinItsLimits) {
  using vmomi::fake::Response;
  using std::chrono::seconds;
  const std::string deadline = vmomi::fake::kDeadlineText;
  const std::string table =
      "MACHINE  ON HOST  POWER      ADDRESS   RESOLVES  ECHO\n"
      "db       yes      poweredOn  10.0.0.5  yes       answers\n"
      "ping permission: yes\n";
  using Ops = std::vector<std::string>;
  // Where the log-in itself fails there is no session to end, so no Logout may follow these two.
  const Ops login{"RetrieveServiceContent", "Login"};
  const Ops listed{"RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties", "Logout"};
  // The times add up from the limits that a case runs into. "passes" takes 5 s for the slow
  // listing and 3 s for the ping, 8 s in all; "logout held" takes 10 + 3 = 13 s and still passes.
  // With listing and Logout both held it is 60 + 10 = 70 s, and no ping follows.
  struct Case {
    const char* name;
    std::vector<vmomi::fake::Reply> script;
    Ops ops;  // the requests that reach the host
    int status;
    std::string out, err;
    base::Duration took;  // on the clock, from the start
  } cases[] = {
      {"passes",
       {Response("RetrieveServiceContent.xml"), Response("Login.xml"), Response("CreateContainerView.xml"),
        Response("RetrieveProperties.xml", seconds(5)), Response("Logout.xml")},
       listed, kCheckPassed, table, "", seconds(5) + kCheckPingTimeout},
      {"host unreachable",
       {vmomi::fake::Failure("Post \"https://esxi.localdomain/sdk\": Failed to connect to esxi.localdomain "
                             "port 443: Connection refused")},
       {"RetrieveServiceContent"}, kCheckBroken, "",
       "panic: Post \"https://esxi.localdomain/sdk\": Failed to connect to esxi.localdomain port 443: "
       "Connection refused\n", {}},
      {"wrong password", {Response("RetrieveServiceContent.xml"), Response("Fault-InvalidLogin.xml")},
       login, kCheckBroken, "",
       "panic: ServerFaultCode: Cannot complete login due to an incorrect user name or password.\n", {}},
      {"login held", {Response("RetrieveServiceContent.xml"), vmomi::fake::Silence()}, login, kCheckBroken, "",
       "panic: " + deadline + "\n", kCheckHostLimit},
      {"listing refused",
       {Response("RetrieveServiceContent.xml"), Response("Login.xml"),
        vmomi::fake::Answer(vmomi::fake::FaultBody("NoPermission", "Permission to perform this operation was denied.")),
        Response("Logout.xml")},
       {"RetrieveServiceContent", "Login", "CreateContainerView", "Logout"}, kCheckBroken, "",
       "panic: ServerFaultCode: Permission to perform this operation was denied.\n", {}},
      {"listing held",
       {Response("RetrieveServiceContent.xml"), Response("Login.xml"), Response("CreateContainerView.xml"),
        vmomi::fake::Silence(), Response("Logout.xml")},
       listed, kCheckBroken, "", "panic: " + deadline + "\n", kCheckHostLimit},
      {"logout held",
       {Response("RetrieveServiceContent.xml"), Response("Login.xml"), Response("CreateContainerView.xml"),
        Response("RetrieveProperties.xml"), vmomi::fake::Silence()},
       listed, kCheckPassed, table, "logout failed: " + deadline + "\n", kCheckLogoutLimit + kCheckPingTimeout},
      {"listing and logout held",
       {Response("RetrieveServiceContent.xml"), Response("Login.xml"), Response("CreateContainerView.xml"),
        vmomi::fake::Silence(), vmomi::fake::Silence()},
       listed, kCheckBroken, "", "logout failed: " + deadline + "\npanic: " + deadline + "\n",
       kCheckHostLimit + kCheckLogoutLimit},
  };
  for (Case& c : cases) {
    // A new host for each case, so its clock, its script and its record of requests start fresh.
    vmomi::fake::ScriptedHost host;
    host.script.assign(c.script.begin(), c.script.end());
    // The prober moves the host's clock, which lets one difference of times cover the host's part
    // and the ping together.
    FakeProber prober(&host.clock);
    prober.scripts["10.0.0.5"].replies = 1;
    // Makes the echo run last as long as its limit, so that the ping's share shows up in the
    // elapsed time.
    prober.scripts["10.0.0.5"].runTime = kCheckPingTimeout;
    fake::RecordingOutput out;
    base::TimePoint start = host.clock.Now();
    int status = checkHost(Watching({watchVm{"db", "10.0.0.5"}}),
                           std::make_unique<vmomi::fake::FakeCaller>(host), {host.clock, prober, out}, {});
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(out.out, c.out) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
    EXPECT_EQ(host.clock.Now() - start, c.took) << c.name;
    EXPECT_EQ(host.Operations(), c.ops) << c.name;
    // The deadlines show that the limit is not renewed with each request: all but the Logout share
    // the one set at the start. In "passes" the Logout goes out at 5 s and so must end by 15 s.
    for (const auto& sent : host.sent) {
      base::Deadline want = vmomi::fake::OperationOf(sent.request) == "Logout" ? sent.at + kCheckLogoutLimit
                                                                                : start + kCheckHostLimit;
      EXPECT_EQ(sent.deadline, want) << c.name << " " << vmomi::fake::OperationOf(sent.request);
    }
    // The echo requests go out only once the host's part is over, the Logout included.
    EXPECT_EQ(prober.probes.size(), c.out.empty() ? 0u : 1u) << c.name;
    if (!c.out.empty()) {
      // The last request sent is the Logout, so the full length of the ping must lie after it. A
      // ping sent while the session was open would leave less.
      EXPECT_GE(host.clock.Now() - host.sent.back().at, kCheckPingTimeout) << c.name;
    }
  }
}

// With the settings of the look before a reset, the table shows what they
// will find: the heartbeat beside the power state (heartbeat_check), and the
// privileges of a screenshot and an event as the host answers for the
// session on each machine, asked before the Logout.
TEST(CheckHost, ShowsTheHeartbeatAndThePrivilegesThatTheLookSettingsNeed) {
  using vmomi::fake::Answer;
  using vmomi::fake::Response;
  using Ops = std::vector<std::string>;
  // Without the Logout, because the privilege question has to come between the listing and it.
  const Ops listing{"RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties"};
  // The two values answer in the order in which the privileges are asked for, the screenshot's
  // first and the event's second. So "true", "false" means that only Global.LogEvent is lacking.
  auto answers = [](const char* a, const char* b) {
    return Answer(vmomi::fake::ReplyBody("HasPrivilegeOnEntity", std::string("<returnval>") + a +
                                                                   "</returnval><returnval>" + b + "</returnval>"));
  };
  // Ends before the line on the ping permission, since a case may add notes and a settings line in
  // between.
  const std::string plain =
      "MACHINE  ON HOST  POWER      ADDRESS   RESOLVES  ECHO\n"
      "db       yes      poweredOn  10.0.0.5  yes       answers\n";
  // A lacking privilege and a failed question have different outcomes: the first fails the check,
  // the second only adds a note and leaves it passed.
  struct Case {
    const char* name;
    lookSettings look;
    std::vector<vmomi::fake::Reply> more;  // between the listing and the Logout
    Ops asked;
    int status;
    std::string table;
  } cases[] = {
      {"none of them: as before", {}, {}, {}, kCheckPassed, plain},
      {"the power check alone needs nothing more", {.PowerCheck = true}, {}, {}, kCheckPassed, plain},
      {"heartbeat", {.HeartbeatCheck = true}, {}, {}, kCheckPassed,
       "MACHINE  ON HOST  POWER      HEARTBEAT  ADDRESS   RESOLVES  ECHO\n"
       "db       yes      poweredOn  green      10.0.0.5  yes       answers\n"},
      {"both privileges held", {.ScreenshotBeforeReset = true, .HostEvents = true}, {answers("true", "true")},
       {"HasPrivilegeOnEntity"}, kCheckPassed, plain},
      {"one lacking fails the check", {.ScreenshotBeforeReset = true, .HostEvents = true},
       {answers("true", "false")}, {"HasPrivilegeOnEntity"}, kCheckFailed,
       plain + "  the account lacks the privilege Global.LogEvent on this machine\n"},
      {"the question fails", {.ScreenshotBeforeReset = true},
       {Answer(vmomi::fake::FaultBody("NoPermission", "Permission to perform this operation was denied."))},
       {"HasPrivilegeOnEntity"}, kCheckPassed,
       plain + "  privileges not known: ServerFaultCode: Permission to perform this operation was denied.\n"},
  };
  for (Case& c : cases) {
    vmomi::fake::ScriptedHost host;
    host.script = {Response("RetrieveServiceContent.xml"), Response("Login.xml"), Response("CreateContainerView.xml"),
                   Response("RetrieveProperties.xml")};
    // The host's replies are put in the order of the requests, so these must come after the
    // listing's and before the Logout's.
    for (auto& r : c.more) host.script.push_back(std::move(r));
    host.script.push_back(Response("Logout.xml"));
    FakeProber prober(&host.clock);
    prober.scripts["10.0.0.5"].replies = 1;
    fake::RecordingOutput out;
    config cfg = Watching({watchVm{"db", "10.0.0.5"}});
    cfg.Look = c.look;
    int status = checkHost(cfg, std::make_unique<vmomi::fake::FakeCaller>(host), {host.clock, prober, out}, {});
    EXPECT_EQ(status, c.status) << c.name;
    // The settings line is taken from linesUnderTable instead of being spelled out, so this test
    // does not depend on its wording. The first element is enough, as this config has no unknown
    // keys that would add more lines.
    std::string settings = linesUnderTable(cfg).empty() ? "" : linesUnderTable(cfg)[0];
    EXPECT_EQ(out.out, c.table + settings + "ping permission: yes\n") << c.name;
    // Built up as listing, question, Logout, so the comparison fails if the question is asked
    // after the session has ended, or is asked when no setting needs it.
    Ops ops = listing;
    ops.insert(ops.end(), c.asked.begin(), c.asked.end());
    ops.push_back("Logout");
    EXPECT_EQ(host.Operations(), ops) << c.name;
  }
}

}  // namespace
}  // namespace app
