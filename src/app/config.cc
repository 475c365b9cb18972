#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "yaml/decoder.h"
#include "yaml/parser.h"

namespace app {
namespace {

// The names that problem texts give the destinations: "cannot unmarshal
// !!str `db` into watch list". The four text fields are "string".
constexpr std::string_view kConfigType = "config";
constexpr std::string_view kWatchVmType = "watchVm";
constexpr std::string_view kWatchListType = "watch list";

// The keys of the file, in the order of the records' fields.
constexpr std::string_view kConfigKeys[] = {"user",        "password",   "watch",       "host",
                                            "parallel_ping", "boot_grace", "reset_limit", "reset_window",
                                            "network_guard"};
enum ConfigField : size_t {
  kUser, kPassword, kWatch, kHost, kParallelPing, kBootGrace, kResetLimit, kResetWindow, kNetworkGuard
};
constexpr std::string_view kWatchVmKeys[] = {"name", "addr", "boot_grace"};
enum WatchVmField : size_t { kName, kAddr, kVmBootGrace };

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

void DecodeWatch(yaml::Decoder& d, const yaml::Node& value, std::vector<std::optional<watchVm>>& out) {
  std::vector<std::optional<watchVm>> list;
  const yaml::RecordType type{kWatchVmType, kWatchVmKeys};
  bool ok = d.List(value, kWatchListType, [&](const yaml::Node& item) {
    watchVm vm;
    auto element = d.OptionalRecord(item, type, [&](size_t field, const yaml::Node& v) {
      switch (field) {
        case kName: d.Text(v, vm.Name); break;
        case kAddr: d.Text(v, vm.Addr); break;
        case kVmBootGrace: d.Duration(v, vm.BootGrace); break;
      }
    });
    if (element == yaml::Element::kPresent) list.emplace_back(std::move(vm));
    if (element == yaml::Element::kAbsent) list.emplace_back(std::nullopt);
  });
  if (ok) out = std::move(list);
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
  const yaml::RecordType type{kConfigType, kConfigKeys};
  d.Document(*doc->root, type, [&](size_t field, const yaml::Node& value) {
    switch (field) {
      case kUser: d.Text(value, cfg.User); break;
      case kPassword: d.SecretText(value, cfg.Password); break;
      case kWatch: DecodeWatch(d, value, cfg.Watch); break;
      case kHost: d.Text(value, cfg.Host); break;
      case kParallelPing: d.Bool(value, cfg.ParallelPing); break;
      case kBootGrace: d.Duration(value, cfg.BootGrace); break;
      case kResetLimit: d.Uint(value, cfg.ResetLimit); break;
      case kResetWindow: d.Duration(value, cfg.ResetWindow); break;
      case kNetworkGuard: d.Bool(value, cfg.NetworkGuard); break;
    }
  });
  if (auto done = d.Finish(); !done) return std::unexpected(done.error());
  return cfg;
}

}  // namespace app
