// The test server of https_server.h, built into the test binary only.
#include "soap/testing/https_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace soap::fake {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
// How long the server may take to start listening.
constexpr int kStartMs = 20000;

std::string FakeHostDir() { return std::string(VK_SOURCE_DIR) + "/tests/fakehost"; }

std::string MakeTempDir() {
  // mkdtemp replaces the six X in place, so `pattern` itself holds the new directory's path
  // afterwards.
  std::string pattern = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/vk-soap-XXXXXX");
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  std::string command = "rm -rf '" + dir + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
}

// The certificates live as long as the process; removed at its exit.
struct Certs {
  // Initialised before the constructor's body runs, which passes the directory to the certificate
  // script.
  std::string dir = MakeTempDir();
  Certs() {
    std::string command = std::string(kPython) + " " + FakeHostDir() + "/certs.py " + dir;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  ~Certs() { RemoveDir(dir); }
};

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

const std::string& CertDir() {
  // Built at the first call and destroyed at normal process exit, so all servers of one test
  // process share these certificates.
  static Certs certs;
  return certs.dir;
}

std::optional<std::string> ReceivedRequest::Header(const std::string& name) const {
  for (const std::string& h : headers) {
    // The colon must stand right after the name, so "Content" does not match "Content-Length: 5".
    // The size check comes first because it guards that index.
    if (h.size() > name.size() && h[name.size()] == ':' && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
      // For "Cookie: a=b" the search starts at index 7, just past the colon, and finds the value
      // at 8. A header with nothing but blanks after the colon gives an empty string, which
      // differs from nullopt for a header that is absent.
      size_t start = h.find_first_not_of(' ', name.size() + 1);
      return start == std::string::npos ? "" : h.substr(start);
    }
  }
  return std::nullopt;
}

TestServer::TestServer(const std::string& cert, const std::string& planJson) : dir_(MakeTempDir()) {
  Start(cert, planJson);
}

// Separate from the constructor because gtest's fatal assertions return from the function they
// stand in, which must return void.
void TestServer::Start(const std::string& cert, const std::string& planJson) {
  {
    // The inner scope closes both streams, so the files are complete on disk before the server is
    // started.
    std::ofstream plan(dir_ + "/plan.json");
    plan << planJson;
    std::ofstream scenario(dir_ + "/scenario.json");
    scenario << "{}";
  }
  std::string plan = dir_ + "/plan.json", scenario = dir_ + "/scenario.json";
  // Made here: a first call in the child would make certificates of its own.
  const std::string& certs = CertDir();
  int out[2];
  // Both ends close at exec, while the copy that dup2 puts on standard output stays open in the
  // server.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t parent = getpid();
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    // The server ends with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, the death signal would never come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    std::string script = FakeHostDir() + "/fakehost.py";
    execl(kPython, kPython, script.c_str(), "--scenario", scenario.c_str(), "--state-dir", dir_.c_str(),
          "--certs", certs.c_str(), "--cert-name", cert.c_str(), "--plan", plan.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. Unlike exit, _exit runs no static destructors, so the child
    // does not delete the certificates its parent still uses.
    _exit(127);
  }
  // With this copy open, read would never report end of file if the server died before printing
  // its line.
  close(out[1]);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, kStartMs) != 1) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // Both ports must be read: a line starting {"https_port":4001,"proxy_port":4002, converts two
  // numbers. A timeout, an early end or a read error leaves `line` incomplete and fails here.
  ASSERT_EQ(std::sscanf(line.c_str(), "{\"https_port\":%d,\"proxy_port\":%d,", &port_, &proxyPort_), 2)
      << "test server did not start: " << line;
}

TestServer::~TestServer() {
  // After a failed pipe or fork the pid is -1, and kill(-1) would signal every process the user
  // may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waits for the server to be gone, so it cannot write into the directory while that is being
    // removed.
    waitpid(pid_, nullptr, 0);
  }
  RemoveDir(dir_);
}

std::string TestServer::Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/sdk"; }

// Parses the server's log. A record is "== connection chunked length", the request line, the
// headers, an empty line, then `length` bytes of body and a line feed.
std::vector<ReceivedRequest> TestServer::Requests() const {
  std::string log = ReadFile(dir_ + "/plan.log");
  std::vector<ReceivedRequest> out;
  size_t at = 0;
  while ((at = log.find("== ", at)) != std::string::npos) {
    size_t eol = log.find('\n', at);
    std::string head = log.substr(at + 3, eol - at - 3);
    at = eol + 1;
    if (head.starts_with("connect ")) continue;
    ReceivedRequest r;
    int chunked = 0;
    size_t length = 0;
    std::sscanf(head.c_str(), "%d %d %zu", &r.connection, &chunked, &length);
    r.chunked = chunked != 0;
    eol = log.find('\n', at);
    r.line = log.substr(at, eol - at);
    at = eol + 1;
    // Stops when the next line feed is at `at` itself, which is the empty line after the headers.
    while ((eol = log.find('\n', at)) != at) {
      r.headers.push_back(log.substr(at, eol - at));
      at = eol + 1;
    }
    r.body = log.substr(at + 1, length);
    // Steps over the empty line, the body and its line feed by count, so a "== " inside a body
    // does not start a record.
    at += 1 + length + 1;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> TestServer::Connects() const {
  std::string log = ReadFile(dir_ + "/requests.jsonl");
  std::vector<std::string> out;
  std::istringstream lines(log);
  // Lines of the fake host's JSON log; a target is a host and a port, with
  // nothing in it that JSON would escape.
  const std::string kind = "\"kind\": \"connect\"", target = "\"target\": \"";
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(target);
    if (line.find(kind) == std::string::npos || at == std::string::npos) continue;
    at += target.size();
    out.push_back(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

}  // namespace soap::fake
