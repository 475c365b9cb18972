/*
 * Tests a configuration against its host and the network, and turns what it finds into a table,
 * note lines and an exit status. runCheck reads the file, makes the transport and learns whether
 * an echo socket opens; checkHost then logs in, lists the machines, asks about privileges and logs
 * out. After that checkMachines sends the echo requests and gathers the rows, which checkReport
 * prints and checkStatus judges. What goes wrong with one machine stays in its row, while a failed
 * log-in or listing ends the run through Broken.
 */
#include "app/check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>
#include <tuple>

#include "app/config_mode.h"
#include "app/program.h"
#include "app/startup.h"
#include "app/targets.h"
#include "app/watch.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "icmp/datagram_socket.h"
#include "vmomi/listing.h"

namespace app {
namespace {

// Code points of `s`; a byte that is not valid UTF-8 becomes a value above
// U+10FFFF of its own, so that it compares as one character.
std::vector<uint32_t> Runes(std::string_view s) {
  std::vector<uint32_t> runes;
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = base::DecodeRune(s, i, r);
    if (n == 0) {
      // The byte 0xff, for example, becomes 0x1100ff, which no decoded character can equal. The
      // length of 1 keeps the loop moving, since a failed decode reports 0.
      r = 0x110000u + static_cast<unsigned char>(s[i]);
      n = 1;
    }
    runes.push_back(r);
    i += n;
  }
  return runes;
}

// Only A to Z change, so 'W' (0x57) becomes 'w' (0x77), while an accented capital and its small
// letter stay different.
uint32_t FoldAscii(uint32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; }

// Whether the longer of two texts is the shorter with at most one character
// replaced (same length) or inserted (one longer).
bool WithinOneEdit(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  const auto& s = a.size() <= b.size() ? a : b;
  const auto& l = a.size() <= b.size() ? b : a;
  // The sizes are unsigned; the subtraction cannot wrap because `l` is never the shorter one.
  if (l.size() - s.size() > 1) return false;
  size_t i = 0;
  while (i < s.size() && s[i] == l[i]) ++i;
  if (s.size() == l.size()) {
    // Steps over the one replaced character; the rest must match. For "web" and "wex" `i` stops at
    // 2, becomes 3 and nothing is left to compare. Equal texts give true as well, so a caller that
    // wants a difference must rule them out first.
    ++i;
    for (; i < s.size(); ++i)
      if (s[i] != l[i]) return false;
    return true;
  }
  // `l` has one character more, so from the first difference on its index runs one ahead. For "wb"
  // and "web" `i` stops at 1, and the 'b' at 1 is compared with the 'b' at 2.
  for (; i < s.size(); ++i)
    if (s[i] != l[i + 1]) return false;
  return true;
}

// A value as the table shows it: the empty text as "" so that its cell is not blank.
std::string Cell(std::string_view text) { return text.empty() ? std::string("\"\"") : std::string(text); }

// Counted in code points and not in bytes, so that a name with an accented letter does not push
// the later columns out of line.
size_t Width(std::string_view text) { return Runes(text).size(); }

std::string Join(const std::vector<std::string>& parts, std::string_view glue) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(glue) : "") + parts[i];
  return out;
}

}  // namespace

bool IsNearName(std::string_view a, std::string_view b) {
  // Equal names leave here, because both tests below would accept them.
  if (a == b) return false;
  std::vector<uint32_t> ra = Runes(a), rb = Runes(b);
  if (WithinOneEdit(ra, rb)) return true;
  if (ra.size() != rb.size()) return false;
  // Accepts any number of letters that differ in case: "web" and "WEB" are three replacements
  // apart and fail WithinOneEdit, but fold to the same text. Folding never changes the length, so
  // the sizes could be compared before it.
  for (size_t i = 0; i < ra.size(); ++i)
    if (FoldAscii(ra[i]) != FoldAscii(rb[i])) return false;
  return true;
}

std::optional<std::string_view> nearestKey(std::string_view key, std::span<const std::string_view> known) {
  auto fold = [](std::string_view text) {
    std::vector<uint32_t> runes = Runes(text);
    for (uint32_t& r : runes) r = r == '-' ? '_' : FoldAscii(r);
    return runes;
  };
  std::vector<uint32_t> folded = fold(key);
  // The whole list is searched for an equal folded key before one edit is allowed. In a single
  // pass an earlier key one character away would win over a later one that differs only in case or
  // dashes. The result is a view of the text behind `known` and lives no longer than that text.
  for (std::string_view k : known)
    if (fold(k) == folded) return k;
  for (std::string_view k : known)
    if (WithinOneEdit(fold(k), folded)) return k;
  return std::nullopt;
}

std::string settingsText(const std::vector<setting>& settings) {
  std::string text;
  for (const setting& s : settings) {
    // An empty value is quoted too, so that something stands after the "=". The cast matters where
    // char is signed: the bytes of a non-ASCII character would be negative there and count as
    // controls.
    bool plain = !s.Value.empty() && std::none_of(s.Value.begin(), s.Value.end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == '\x7f';
    });
    text += (text.empty() ? "" : " ") + std::string(s.Key) + "=" + (plain ? s.Value : base::Quote(s.Value));
  }
  return text;
}

std::vector<std::string> keyWarnings(const config& cfg) {
  std::vector<const unknownKey*> keys;
  for (const unknownKey& k : cfg.UnknownKeys) keys.push_back(&k);
  // Stable, so that keys on the same line keep the order in which the decoder recorded them. The
  // pointers refer into `cfg`, which is neither copied nor changed.
  std::stable_sort(keys.begin(), keys.end(), [](const unknownKey* a, const unknownKey* b) { return a->Line < b->Line; });
  std::vector<std::string> lines;
  // A mapping merged into several items gives its keys once for each.
  std::set<std::tuple<int, bool, std::string_view>> seen;
  for (const unknownKey* k : keys) {
    // The place is part of the identity: the same key on the same line is reported twice if it was
    // skipped both at the top level and in a watch item.
    if (!seen.emplace(k->Line, k->InWatchItem, k->Key).second) continue;
    std::span<const std::string_view> own = k->InWatchItem ? watchItemKeys() : configKeys();
    std::span<const std::string_view> other = k->InWatchItem ? configKeys() : watchItemKeys();
    std::string line = "line " + std::to_string(k->Line) + ": unknown key " + base::Quote(k->Key) +
                       (k->InWatchItem ? " in a watch item" : "") + ", ignored by the daemon";
    // The key's own place is asked first, so a misspelling there is preferred to a key that would
    // be right only elsewhere. A top-level "addr" has no near key of its own and is found among
    // the watch item's.
    if (auto near = nearestKey(k->Key, own)) {
      line += "; the nearest known key is " + std::string(*near);
    } else if (auto there = nearestKey(k->Key, other)) {
      line += "; " + std::string(*there) + " is known only " + (k->InWatchItem ? "at the top level" : "in a watch item");
    }
    lines.push_back(line + "\n");
  }
  return lines;
}

std::vector<std::string> linesUnderTable(const config& cfg) {
  std::vector<std::string> lines;
  if (auto settings = settingsInEffect(cfg); !settings.empty())
    lines.push_back("settings: " + settingsText(settings) + "\n");
  for (std::string& warning : keyWarnings(cfg)) lines.push_back(std::move(warning));
  return lines;
}

std::vector<std::pair<std::string_view, std::string_view>> neededPrivileges(const lookSettings& look) {
  std::vector<std::pair<std::string_view, std::string_view>> needed;
  if (look.ScreenshotBeforeReset)
    needed.emplace_back("VirtualMachine.Interact.CreateScreenshot", "screenshot_before_reset");
  if (look.HostEvents) needed.emplace_back("Global.LogEvent", "host_events");
  return needed;
}

privilegeAnswers askPrivileges(const config& cfg, const std::vector<vmomi::VirtualMachine>& vms,
                               base::Deadline deadline) {
  privilegeAnswers answers;
  auto needed = neededPrivileges(cfg.Look);
  // Without a setting that needs a privilege, nothing is sent to the host and the check behaves as
  // if there were no such question.
  if (needed.empty()) return answers;
  std::vector<std::string_view> ids;
  for (const auto& [id, key] : needed) ids.push_back(id);
  for (const watchVm& entry : effectiveWatch(cfg.Watch)) {
    // The first machine of the name answers for it, even when the host has several. A name that
    // the host lacks gets no answer, and checkMachines shows it as missing.
    auto vm = std::find_if(vms.begin(), vms.end(), [&](const auto& v) { return v.Name() == entry.Name; });
    if (vm == vms.end()) continue;
    vmomi::VirtualMachine handle = *vm;
    privilegeAnswer answer;
    // A failed question is stored as this machine's answer and the loop goes on, so one refusal
    // does not hide the answers of the others.
    if (auto held = handle.HasPrivileges(ids, deadline); !held) {
      answer.error = held.error().text;
    } else {
      // The host's answers are read by position: (*held)[i] belongs to ids[i], so `ids` must keep
      // the order in which it was sent.
      for (size_t i = 0; i < ids.size(); ++i)
        if (!(*held)[i]) answer.lacking.emplace_back(ids[i]);
    }
    answers.emplace_back(entry.Name, std::move(answer));
  }
  return answers;
}

std::vector<checkRow> checkMachines(const config& cfg, const std::vector<vmomi::VirtualMachine>& vms,
                                    Prober& prober, const privilegeAnswers& privileges) {
  std::vector<checkRow> rows;
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<size_t> probed;  // the row of each probe
  for (const watchVm& entry : effectiveWatch(cfg.Watch)) {
    checkRow row{.name = entry.Name, .addr = entry.Addr, .settings = settingsInEffect(entry)};
    // Runs through the whole listing without stopping at a match, since a host can have several
    // machines of one name and each adds its power state to the row.
    for (const auto& vm : vms) {
      if (vm.Name() != entry.Name) continue;
      row.power.push_back(vm.mvm->powerState);
      if (cfg.Look.HeartbeatCheck) row.heartbeat.push_back(vm.mvm->guestHeartbeatStatus);
    }
    for (const auto& [name, answer] : privileges) {
      if (name != entry.Name) continue;
      row.lacking = answer.lacking;
      row.privilegeError = answer.error;
    }
    // Similar names are of use only when the exact one is missing. The search in row.near keeps a
    // name that the host has twice from being suggested twice.
    if (row.power.empty()) {
      for (const auto& vm : vms) {
        std::string name(vm.Name());
        if (IsNearName(entry.Name, name) && std::find(row.near.begin(), row.near.end(), name) == row.near.end())
          row.near.push_back(std::move(name));
      }
    }
    // An address that gives no probe still gets its row, so probes and rows do not share an index.
    // If the third and fifth of six rows have no probe, `probed` holds 0, 1, 3, 5.
    if (auto probe = prober.Create(entry.Addr); !probe) {
      row.resolveError = probe.error().text;
    } else {
      (*probe)->SetCount(1);
      (*probe)->SetTimeout(kCheckPingTimeout);
      probes.push_back(std::move(*probe));
      // The row is appended only below, so the present size is the index that it will have.
      probed.push_back(rows.size());
    }
    rows.push_back(std::move(row));
  }

  // Borrowed pointers: `probes` keeps the ownership and must stay alive until the replies have
  // been counted.
  std::vector<Probe*> runs;
  for (const auto& p : probes) runs.push_back(p.get());
  std::vector<base::Status> results = prober.RunParallel(runs, {});
  for (size_t i = 0; i < probes.size(); ++i) {
    // From here i counts probes, and `probed` leads back to the row. A run that ended without an
    // error but also without a reply leaves `answers` false, which the report calls silent.
    checkRow& row = rows[probed[i]];
    if (!results[i]) {
      row.runError = results[i].error().text;
    } else {
      row.answers = probes[i]->RepliesReceived() > 0;
    }
  }
  return rows;
}

std::string checkReport(const std::vector<checkRow>& rows, const base::Status& permission,
                        const std::vector<std::string>& below) {
  // The heartbeat's column only with heartbeat_check, which fills it.
  bool heartbeats = std::any_of(rows.begin(), rows.end(), [](const checkRow& r) { return !r.heartbeat.empty(); });
  using Line = std::vector<std::string>;
  std::vector<Line> lines{{"MACHINE", "ON HOST", "POWER", "ADDRESS", "RESOLVES", "ECHO"}};
  // Position 3 is right after POWER. The same insertion is made in each row below, and the two
  // must agree or the cells stand under the wrong titles.
  if (heartbeats) lines[0].insert(lines[0].begin() + 3, "HEARTBEAT");
  const size_t kColumns = lines[0].size();
  // The empty first note belongs to the title line, so that notes[i] always goes with lines[i].
  std::vector<std::string> notes{""};
  for (const checkRow& r : rows) {
    std::string onHost = r.power.empty() ? "no" : r.power.size() == 1 ? "yes"
                                                : "yes (" + std::to_string(r.power.size()) + ")";
    std::vector<std::string> power, heartbeat;
    for (const auto& p : r.power) power.push_back(p.empty() ? "unknown" : p);
    for (const auto& h : r.heartbeat) heartbeat.push_back(h.empty() ? "unknown" : h);
    // The order decides the word: without a probe nothing was sent, and a failed run received
    // nothing, so neither may fall through to "silent".
    std::string echo = r.resolveError ? "-" : r.runError ? "failed" : r.answers ? "answers" : "silent";
    lines.push_back({Cell(r.name), onHost, power.empty() ? "-" : Join(power, ","), Cell(r.addr),
                     r.resolveError ? "no" : "yes", echo});
    if (heartbeats) lines.back().insert(lines.back().begin() + 3, heartbeat.empty() ? "-" : Join(heartbeat, ","));
    std::string note;
    if (!r.near.empty()) {
      std::vector<std::string> quoted;
      for (const auto& n : r.near) quoted.push_back(base::Quote(n));
      note += "  the host has " + Join(quoted, ", ") + "\n";
    }
    if (r.resolveError) note += "  " + *r.resolveError + "\n";
    if (r.runError) note += "  " + *r.runError + "\n";
    if (!r.settings.empty()) note += "  settings: " + settingsText(r.settings) + "\n";
    for (const auto& p : r.lacking) note += "  the account lacks the privilege " + p + " on this machine\n";
    if (r.privilegeError) note += "  privileges not known: " + *r.privilegeError + "\n";
    notes.push_back(std::move(note));
  }

  std::string out;
  if (rows.empty()) {
    out = "no machine is configured under watch\n";
  } else {
    std::vector<size_t> width(kColumns);
    for (const Line& l : lines)
      for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], Width(l[c]));
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string line;
      for (size_t c = 0; c < kColumns; ++c) {
        line += lines[i][c];
        // Pads to the column's width plus two blanks: "db" under "MACHINE" gets 7 - 2 + 2 = 7 of
        // them. The last column gets none, so no line ends in blanks.
        if (c + 1 < kColumns) line += std::string(width[c] - Width(lines[i][c]) + 2, ' ');
      }
      out += line + "\n" + notes[i];
    }
  }
  for (const std::string& line : below) out += line;
  if (permission) {
    out += "ping permission: yes\n";
  } else {
    out += "ping permission: no (" + permission.error().text +
           "): net.ipv4.ping_group_range must include a group of this process\n";
  }
  return out;
}

int checkStatus(const std::vector<checkRow>& rows, size_t warnings) {
  // A check of no machines proves nothing and therefore does not pass.
  if (rows.empty() || warnings > 0) return kCheckFailed;
  // A privilege that is lacking fails the check, but a question about privileges that got no
  // answer does not; the report only mentions it.
  for (const checkRow& r : rows)
    if (r.power.empty() || !r.answers || !r.lacking.empty()) return kCheckFailed;
  return kCheckPassed;
}

namespace {

// A failure that ends the check: its text as the daemon's first panic line,
// without the trace, since it is the host's or the file's answer and not a
// fault of the program.
int Broken(base::Output& out, const base::Error& error) {
  out.Err("panic: " + error.text + "\n");
  return kCheckBroken;
}

// Ends the process with kCheckBroken once kCheckRunLimit has passed, from a
// thread of its own, whatever the check is waiting for then. The thread owns
// its clock and its output: it outlives runCheck's caller and its edges,
// which may be gone by the time it wakes (a check that ends early returns
// from main while the thread still sleeps).
void EndAtRunLimit() {
  std::thread([] {
    base::SystemClock clock;
    base::StdOutput out;
    clock.SleepUntil(clock.Now() + kCheckRunLimit);
    out.Err(std::string("panic: ") + kCheckRunLimitText + "\n");
    // _Exit runs no destructors and no exit handlers, so nothing that the main thread may still be
    // using is taken down under it.
    std::_Exit(kCheckBroken);
  }).detach();
}

}  // namespace

int checkHost(const config& cfg, std::unique_ptr<soap::Caller> transport, checkEdges edges,
              const base::Status& permission) {
  // One point in time for the whole exchange, so time lost in the log-in is taken from the listing
  // and the privilege questions.
  base::Deadline hostLimit = edges.clock.Now() + kCheckHostLimit;
  auto client = vmomi::Connect(std::move(transport), cfg.User, cfg.Password, vmomi::ProcessLoginLocale(),
                               edges.clock, hostLimit);
  if (!client) return Broken(edges.out, client.error());
  auto vms = vmomi::ListVms(**client, hostLimit);
  // Asked within the session, so before the Logout.
  privilegeAnswers privileges = vms ? askPrivileges(cfg, *vms, hostLimit) : privilegeAnswers{};
  // The session ends before the pings: nothing else needs it, and a host
  // keeps only so many (a check run every minute would use them all up).
  if (auto ended = (*client)->Logout(edges.clock.Now() + kCheckLogoutLimit); !ended)
    edges.out.Err("logout failed: " + ended.error().text + "\n");
  // The listing's error waits until here so that the session is ended first; returning right after
  // ListVms would leave it open on the host.
  if (!vms) return Broken(edges.out, vms.error());

  std::vector<checkRow> rows = checkMachines(cfg, *vms, edges.prober, privileges);
  edges.out.Out(checkReport(rows, permission, linesUnderTable(cfg)));
  // The count may exceed the number of warning lines, which leave out repeats, but checkStatus
  // asks only whether it is zero.
  return checkStatus(rows, cfg.UnknownKeys.size());
}

int runCheck(systemEdges& edges) {
  // Comes first, so that reading the file and making the transport count towards the limit as
  // well.
  EndAtRunLimit();
  try {
    // Only a warning: the check goes on whatever it says.
    if (auto warning = configModeWarning(kConfigFile)) edges.out.Err(*warning);
    auto cfg = parseConfig(kConfigFile);
    if (!cfg) return Broken(edges.out, cfg.error());
    auto transport = hostTransport(*cfg, edges.clock);
    if (!transport) return Broken(edges.out, transport.error());
    // Opening an IPv4 echo socket answers for IPv6 too: one sysctl,
    // net.ipv4.ping_group_range, admits a process to both.
    base::Status permission;
    if (auto socket = icmp::DatagramSocket::Open(icmp::Target{}); !socket)
      permission = std::unexpected(socket.error());
    return checkHost(*cfg, std::move(*transport), {edges.clock, edges.prober, edges.out}, permission);
  } catch (const std::bad_alloc&) {
    return Broken(edges.out, base::Error{kOutOfMemoryText, {}});
  }
}

}  // namespace app
