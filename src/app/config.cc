#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "app/loop_constants.h"
#include "app/reset_rules.h"
#include "yaml/decoder.h"
#include "yaml/parser.h"

namespace app {
namespace {

// The names that problem texts give the destinations: "cannot unmarshal
// !!str `db` into watch list". The four text fields are "string".
constexpr std::string_view kConfigType = "config";
constexpr std::string_view kWatchVmType = "watchVm";
constexpr std::string_view kWatchListType = "watch list";
constexpr std::string_view kArgumentListType = "argument list";
constexpr std::string_view kAddressListType = "address list";

// One key of a record: its text in the file and how its value is decoded
// into the record. A key is decoded only here; the fields' meanings are in
// config.h.
template <typename Record>
struct Key {
  std::string_view name;
  void (*decode)(yaml::Decoder& d, const yaml::Node& value, Record& out);
  // The value in effect as the file would write it, empty while the setting
  // changes nothing; none for the keys that are not settings (the login, the
  // list, the host), which vmkeeper-check never shows.
  std::string (*shown)(const Record& in) = nullptr;
};

// The settings of `table` that are in effect in `in`, in table order.
template <typename Record, size_t N>
std::vector<setting> InEffect(const Key<Record> (&table)[N], const Record& in) {
  std::vector<setting> settings;
  for (const Key<Record>& key : table) {
    if (!key.shown) continue;
    if (std::string value = key.shown(in); !value.empty()) settings.push_back({.Key = key.name, .Value = value});
  }
  return settings;
}

std::string ShownBool(bool on) { return on ? "true" : ""; }

// The keys' texts of a table, for the decoder's record type.
template <typename Record, size_t N>
constexpr std::array<std::string_view, N> NamesOf(const Key<Record> (&table)[N]) {
  std::array<std::string_view, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return names;
}

// The keys of an item of the watch list.
constexpr Key<watchVm> kWatchVmTable[] = {
    {"name", [](yaml::Decoder& d, const yaml::Node& v, watchVm& vm) { d.Text(v, vm.Name); }},
    {"addr", [](yaml::Decoder& d, const yaml::Node& v, watchVm& vm) { d.Text(v, vm.Addr); }},
    {"boot_grace", [](yaml::Decoder& d, const yaml::Node& v, watchVm& vm) { d.Duration(v, vm.Settings.BootGrace); },
     [](const watchVm& vm) { return vm.Settings.BootGrace ? formatDuration(*vm.Settings.BootGrace) : ""; }},
};
constexpr auto kWatchVmKeys = NamesOf(kWatchVmTable);

void DecodeWatch(yaml::Decoder& d, const yaml::Node& value, std::vector<std::optional<watchVm>>& out) {
  std::vector<std::optional<watchVm>> list;
  const yaml::RecordType type{kWatchVmType, kWatchVmKeys};
  bool ok = d.List(value, kWatchListType, [&](const yaml::Node& item) {
    watchVm vm;
    auto element = d.OptionalRecord(item, type, [&](size_t field, const yaml::Node& v) {
      kWatchVmTable[field].decode(d, v, vm);
    });
    if (element == yaml::Element::kPresent) list.emplace_back(std::move(vm));
    if (element == yaml::Element::kAbsent) list.emplace_back(std::nullopt);
  });
  if (ok) out = std::move(list);
}

// A list of texts; `typeName` names it in problems ("argument list").
void DecodeTexts(yaml::Decoder& d, const yaml::Node& value, std::string_view typeName,
                 std::vector<std::string>& out) {
  std::vector<std::string> list;
  bool ok = d.List(value, typeName, [&](const yaml::Node& item) {
    std::string arg;
    if (d.Text(item, arg)) list.push_back(std::move(arg));
  });
  if (ok) out = std::move(list);
}

// The checks that the decoder's types do not make.
base::Status CheckSettings(const config& cfg) {
  if (cfg.Rules.ResetWindow < kCyclePeriod)
    return base::Fail("reset_window: " + formatDuration(cfg.Rules.ResetWindow) + " is shorter than one cycle (" +
                      formatDuration(kCyclePeriod) + "); the reset limit would count no reset");
  // Run without a shell and without a search of PATH: the file names the
  // very program.
  if (!cfg.Tell.OnEvent.empty() && !cfg.Tell.OnEvent[0].starts_with('/'))
    return base::Fail("on_event: the program must be an absolute path: " + cfg.Tell.OnEvent[0]);
  if (cfg.ParallelResets == 0) return base::Fail("parallel_resets: 0 would start no reset; give 1 or more");
  return {};
}

// The keys of the top level.
constexpr Key<config> kConfigTable[] = {
    {"user", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Text(v, c.User); }},
    {"password", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.SecretText(v, c.Password); }},
    {"watch", [](yaml::Decoder& d, const yaml::Node& v, config& c) { DecodeWatch(d, v, c.Watch); }},
    {"host", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Text(v, c.Host); }},
    {"parallel_ping", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.ParallelPing); },
     [](const config& c) { return ShownBool(c.ParallelPing); }},
    // Only a parallel cycle holds resets back by it.
    {"parallel_resets", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Uint(v, c.ParallelResets); },
     [](const config& c) {
       return c.ParallelPing && c.ParallelResets != kDefaultParallelResets ? std::to_string(c.ParallelResets) : "";
     }},
    {"boot_grace", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Duration(v, c.Rules.BootGrace); },
     [](const config& c) { return c.Rules.BootGrace > c.Rules.BootGrace.zero() ? formatDuration(c.Rules.BootGrace) : ""; }},
    {"reset_limit", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Uint(v, c.Rules.ResetLimit); },
     [](const config& c) { return c.Rules.ResetLimit ? std::to_string(*c.Rules.ResetLimit) : ""; }},
    // The window counts only for a limit.
    {"reset_window", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Duration(v, c.Rules.ResetWindow); },
     [](const config& c) { return c.Rules.ResetLimit ? formatDuration(c.Rules.ResetWindow) : ""; }},
    {"network_guard", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Rules.NetworkGuard); },
     [](const config& c) { return ShownBool(c.Rules.NetworkGuard); }},
    {"network_guard_addresses",
     [](yaml::Decoder& d, const yaml::Node& v, config& c) {
       DecodeTexts(d, v, kAddressListType, c.Rules.NetworkGuardAddresses);
     },
     [](const config& c) {
       std::string list;
       for (const std::string& addr : c.Rules.NetworkGuardAddresses) list += (list.empty() ? "" : ", ") + addr;
       return list.empty() ? list : "[" + list + "]";
     }},
    {"power_check", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Look.PowerCheck); },
     [](const config& c) { return ShownBool(c.Look.PowerCheck); }},
    {"heartbeat_check", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Look.HeartbeatCheck); },
     [](const config& c) { return ShownBool(c.Look.HeartbeatCheck); }},
    {"screenshot_before_reset",
     [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Look.ScreenshotBeforeReset); },
     [](const config& c) { return ShownBool(c.Look.ScreenshotBeforeReset); }},
    {"host_events", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Look.HostEvents); },
     [](const config& c) { return ShownBool(c.Look.HostEvents); }},
    {"journal", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Bool(v, c.Tell.Journal); },
     [](const config& c) { return ShownBool(c.Tell.Journal); }},
    {"metrics_file", [](yaml::Decoder& d, const yaml::Node& v, config& c) { d.Text(v, c.Tell.MetricsFile); },
     [](const config& c) { return c.Tell.MetricsFile; }},
    // The arguments may hold a webhook's token: only the program is shown.
    {"on_event",
     [](yaml::Decoder& d, const yaml::Node& v, config& c) { DecodeTexts(d, v, kArgumentListType, c.Tell.OnEvent); },
     [](const config& c) {
       if (c.Tell.OnEvent.empty()) return std::string();
       return "[" + c.Tell.OnEvent[0] + (c.Tell.OnEvent.size() > 1 ? ", ...]" : "]");
     }},
};
constexpr auto kConfigKeys = NamesOf(kConfigTable);

// Bytes read from the file at a time.
constexpr size_t kReadChunk = 64 * 1024;

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<std::string> ReadFile(const std::string& fileName) {
  Fd fd(open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(base::SystemError("open " + fileName, errno));
  std::string bytes;
  struct stat st {};
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    size_t used = bytes.size();
    bytes.resize(used + kReadChunk);
    ssize_t n = read(fd.get(), bytes.data() + used, kReadChunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (n < 0) return std::unexpected(base::SystemError("read " + fileName, errno));
    bytes.resize(used + static_cast<size_t>(n));
    if (n == 0) return bytes;
  }
}


}  // namespace

base::Result<config> parseConfig(const std::string& fileName) {
  auto bytes = ReadFile(fileName);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeConfig(*bytes);
}

base::Result<config> decodeConfig(std::string_view bytes) {
  // The whole document is parsed before anything is decoded, so a syntax
  // error comes alone.
  auto doc = yaml::Parse(bytes);
  if (!doc) return std::unexpected(doc.error());
  config cfg;
  if (doc->root == nullptr) return cfg;
  yaml::Decoder d;
  // The password's value may stand under an anchor that other keys alias.
  d.KeepSecret(*doc, "password");
  d.unknownKey = [&cfg](const yaml::RecordType& record, const yaml::Node& key, std::string_view text) {
    // An alias key shows its anchor, not the text it stands for, which may
    // be the password's.
    std::string shown = key.kind == yaml::Kind::Alias ? "*" + key.value : std::string(text);
    cfg.UnknownKeys.push_back(
        {.Key = std::move(shown), .Line = key.line, .InWatchItem = record.name == kWatchVmType});
  };
  const yaml::RecordType type{kConfigType, kConfigKeys};
  d.Document(*doc->root, type,
             [&](size_t field, const yaml::Node& value) { kConfigTable[field].decode(d, value, cfg); });
  if (auto done = d.Finish(); !done) return std::unexpected(done.error());
  if (auto checked = CheckSettings(cfg); !checked) return std::unexpected(checked.error());
  return cfg;
}

std::vector<setting> settingsInEffect(const config& cfg) { return InEffect(kConfigTable, cfg); }
std::vector<setting> settingsInEffect(const watchVm& vm) { return InEffect(kWatchVmTable, vm); }

std::span<const std::string_view> configKeys() { return kConfigKeys; }
std::span<const std::string_view> watchItemKeys() { return kWatchVmKeys; }

}  // namespace app
