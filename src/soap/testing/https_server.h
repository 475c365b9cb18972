// The fake host of the tests (tests/fakehost) with scripted replies
// (fakehost.py --plan, see scripted.py), on loopback with its CONNECT proxy,
// for the tests of the HTTPS transport: started per test, killed when the
// test ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace soap::fake {

// One request as the server read it.
struct ReceivedRequest {
  int connection = 0;  // 1 for the first TLS connection of the server, ...
  bool chunked = false;
  std::string line;    // "POST /sdk HTTP/1.1"
  std::vector<std::string> headers;  // "Name: value", as received
  std::string body;

  // The value of the first header named `name` (any case).
  std::optional<std::string> Header(const std::string& name) const;
};

// The throwaway certificates of this test process, made at the first call:
// "<dir>/ca.pem", host, other (for other.invalid) and self (self-signed).
const std::string& CertDir();

class TestServer {
 public:
  // Starts the server with certificate `cert` ("host", "other" or "self") and
  // `planJson` (see tests/fakehost/scripted.py). Fails the test when it does
  // not start.
  TestServer(const std::string& cert, const std::string& planJson);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  int proxyPort() const { return proxyPort_; }
  // "https://127.0.0.1:<port>/sdk"
  std::string Url() const;
  std::vector<ReceivedRequest> Requests() const;
  // CONNECT targets the proxy was asked for.
  std::vector<std::string> Connects() const;

 private:
  void Start(const std::string& cert, const std::string& planJson);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int proxyPort_ = 0;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace soap::fake
