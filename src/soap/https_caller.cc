#include "soap/https_caller.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/build_config.h"
#include "base/output.h"
#include "base/quote.h"
#include "soap/cookie_bound.h"
#include "soap/exchange_text.h"
#include "soap/proxy_address.h"
#include "soap/reply_parser.h"
#include "soap/request.h"

namespace soap {
namespace {

// Idle connections the pool keeps, and how long one may stay idle.
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleConnectionSeconds = 90;
constexpr std::chrono::seconds kIdleConnectionLimit{kIdleConnectionSeconds};
// libcurl's connect phase is limited to 300 s unless told otherwise (0 means
// that default); a year leaves the limit to the operating system.
constexpr long kConnectLimitMs = 365L * 24 * 60 * 60 * 1000;
// The reply statuses whose body is a SOAP envelope.
constexpr long kStatusOk = 200;
constexpr long kStatusFault = 500;
// Statuses below this are interim (100 Continue) and followed by the reply.
constexpr long kFirstFinalStatus = 200;
// Bytes of header lines one exchange may bring: libcurl's own bound on a
// reply's headers, which fails a header flood with libcurl's words. libcurl
// 7.88 applies it to the headers only and stores every trailer line of a
// chunked body, so a host that sends trailers without end would grow the
// process without end; the header callback, which sees both, holds the
// trailers to what is left of the bound.
constexpr size_t kMaxHeaderBytes = 300 * 1024;

std::string Env(EnvironmentReader getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = name != nullptr ? getenv(name) : nullptr;
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `s` without its line end ("\r\n" or "\n"); blanks before it stay.
std::string_view WithoutLineEnd(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The cause when a connection ends after the request went out and before any
// byte of the reply: the host may have acted on the request, so it is not sent
// again.
constexpr char kEndedBeforeReply[] = "connection ended after the request was sent, before any reply";

// What one Call has seen so far; the callbacks' user data.
struct Exchange {
  std::string_view body;        // the request document
  size_t sent = 0;              // bytes of it handed to libcurl
  bool bodyStarted = false;     // some byte of it has been handed to libcurl
  long code = 0;                // status code of the last status line
  std::string status;           // that line after the protocol version
  bool headersDone = false;     // the final reply's header block has ended
  size_t headerBytes = 0;       // of every header and trailer line so far
  std::string_view operation;  // the request's, for limit and memory texts
  ReplyParser parser;
  base::Clock* clock = nullptr;      // the deadline's, read while the reply is parsed
  std::optional<base::Deadline> deadline;
  std::optional<base::Error> error;  // set by a callback that stopped the transfer
  bool outOfMemory = false;          // an allocation failed in a callback
  const std::string* url;
  const std::string* path;

  Exchange(std::string_view b, ReplyHandler& h, const std::string& u, const std::string& p)
      : body(b), operation(OperationOf(b)), parser(h, operation), url(&u), path(&p) {}

  // Stops a second sending of the body: the exchange fails instead. Called
  // from libcurl's C frames, so a failed allocation is only marked.
  void RefuseResend() noexcept {
    try {
      error = base::Error{TransportText(*url, kEndedBeforeReply), {}};
    } catch (...) {
      outOfMemory = true;
    }
  }
};

size_t OnRead(char* buffer, size_t size, size_t count, void* data) {
  auto& ex = *static_cast<Exchange*>(data);
  size_t n = std::min(size * count, ex.body.size() - ex.sent);
  std::memcpy(buffer, ex.body.data() + ex.sent, n);
  ex.sent += n;
  if (n > 0) ex.bodyStarted = true;
  return n;
}

// When a reused connection ends before any byte of the reply, libcurl sends
// the request again on a new connection, and rewinds the body through this
// callback first if any of it had been written. A request the host has read
// may have been acted on (a second reset, a second session), so the rewind is
// refused and the transfer fails with CURLE_SEND_FAIL_REWIND.
int OnSeek(void* data, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(data);
  if (ex.bodyStarted) {
    ex.RefuseResend();
    return CURL_SEEKFUNC_FAIL;
  }
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Runs before each request libcurl makes, the one on a new connection after a
// reused one died included. libcurl rewinds only when body bytes had been
// written to the socket; bytes handed over but still in its buffer are not
// rewound, and the request would go out again without them. Any second
// request once the body has started is therefore stopped here.
int OnBeforeRequest(void* data, char*, char*, int, int) {
  auto& ex = *static_cast<Exchange*>(data);
  if (!ex.bodyStarted) return CURL_PREREQFUNC_OK;
  ex.RefuseResend();
  return CURL_PREREQFUNC_ABORT;
}

// The header and body callbacks may allocate; no exception may cross
// libcurl's C frames, so a failed allocation stops the transfer instead.
size_t OnHeaderLine(char* buffer, size_t size, size_t count, void* data) {
  auto& ex = *static_cast<Exchange*>(data);
  std::string_view line(buffer, size * count);
  ex.headerBytes += line.size();
  if (ex.headerBytes > kMaxHeaderBytes && ex.headersDone) {
    ex.error = base::Error{LimitText(ex.operation, std::to_string(kMaxHeaderBytes) + " bytes of header lines"), {}};
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    size_t blank = line.find(' ');
    // The reason phrase as received, even empty: "503 " keeps its blank.
    ex.status = blank == std::string_view::npos ? "" : std::string(WithoutLineEnd(line.substr(blank + 1)));
    ex.code = std::atol(ex.status.c_str());
    ex.headersDone = false;
  } else if (TrimLineEnd(line).empty() && ex.code >= kFirstFinalStatus) {
    ex.headersDone = true;
    // Every header, cookies included, has been taken in by now; the body of
    // a reply that is not a SOAP envelope is not read.
    if (ex.code != kStatusOk && ex.code != kStatusFault) {
      ex.error = base::Error{StatusText(*ex.path, ex.status), {}};
      return 0;
    }
  }
  return size * count;
}

size_t OnHeader(char* buffer, size_t size, size_t count, void* data) {
  try {
    return OnHeaderLine(buffer, size, count, data);
  } catch (...) {
    static_cast<Exchange*>(data)->outOfMemory = true;
    return 0;
  }
}

size_t OnWrite(char* buffer, size_t size, size_t count, void* data) {
  auto& ex = *static_cast<Exchange*>(data);
  try {
    if (auto fed = ex.parser.Feed(std::string_view(buffer, size * count)); !fed) {
      ex.error = fed.error();
      return 0;
    }
    // libcurl's own timer is not read while this callback runs, however long
    // the parser and the handler take over the bytes of one piece.
    if (ex.deadline && ex.clock->Now() >= *ex.deadline) {
      ex.error = base::Error{kDeadlineText, {}};
      return 0;
    }
  } catch (...) {
    ex.outOfMemory = true;
    return 0;
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

class HttpsCaller final : public Caller {
 public:
  HttpsCaller(std::string url, base::Clock& clock)
      : url_(std::move(url)), path_(UrlPath(url_)), clock_(clock) {}

  // Makes the handle and sets everything that stays the same for every call.
  base::Status Setup(const HttpsSettings& settings) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_.reset(curl_easy_init());
    if (!curl_) return base::Fail("curl: cannot make a handle");
    // The cookie jar lives in a share handle, so that it outlasts the easy
    // handle that CloseIdleConnections replaces.
    cookies_.reset(curl_share_init());
    if (!cookies_ || curl_share_setopt(cookies_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
      return base::Fail("curl: cannot make a share handle");
    const std::string headers[] = {
        "Content-Type: text/xml; charset=\"utf-8\"",
        std::string("SOAPAction: ") + kVimNamespace + "/" + kVimVersion,
        "Transfer-Encoding: chunked",  // the body is streamed
        "Expect:",                     // no 100-continue round trip
        "Accept:",                     // libcurl's own */* is not sent
    };
    for (const std::string& header : headers) {
      curl_slist* head = curl_slist_append(headers_.get(), header.c_str());
      if (head == nullptr) return base::Fail("curl: out of memory");
      headers_.release();  // `head` is the same list, grown
      headers_.reset(head);
    }
    CURL* c = curl_.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, headers_.get());
    userAgent_ = UserAgent();
    set(CURLOPT_USERAGENT, userAgent_.c_str());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_SHARE, cookies_.get());
    set(CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    set(CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) {
      set(CURLOPT_CAINFO, settings.caFile.c_str());
      set(CURLOPT_PROXY_CAINFO, settings.caFile.c_str());
    }
    if (!settings.caDir.empty()) {
      set(CURLOPT_CAPATH, settings.caDir.c_str());
      set(CURLOPT_PROXY_CAPATH, settings.caDir.c_str());
    }
    // Set even when empty, so that libcurl never reads the environment itself.
    set(CURLOPT_PROXY, settings.proxy.c_str());
    proxyProblem_ = ProxyProblem(settings.proxy);
    set(CURLOPT_NOPROXY, settings.noProxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, errors_);
    set(CURLOPT_READFUNCTION, OnRead);
    set(CURLOPT_SEEKFUNCTION, OnSeek);
    set(CURLOPT_PREREQFUNCTION, OnBeforeRequest);
    set(CURLOPT_HEADERFUNCTION, OnHeader);
    set(CURLOPT_WRITEFUNCTION, OnWrite);
    if (rc != CURLE_OK) return base::Fail(std::string("curl: ") + curl_easy_strerror(rc));
    return {};
  }

  // libcurl's age limit only stops the reuse of an old connection; its
  // socket stays open until the next transfer, which may be days away. Nor
  // can libcurl close its idle connections alone: the easy handle, which
  // holds them, is replaced by a copy of its settings, and the old one closes
  // them as it goes. The cookies stay in the share handle.
  void CloseIdleConnections() override {
    if (!lastExchange_ || clock_.Now() - *lastExchange_ < kIdleConnectionLimit) return;
    std::unique_ptr<CURL, CurlDeleter> fresh(curl_easy_duphandle(curl_.get()));
    if (!fresh || curl_easy_setopt(fresh.get(), CURLOPT_SHARE, cookies_.get()) != CURLE_OK) return;
    curl_ = std::move(fresh);
    lastExchange_.reset();
  }

  base::Status Call(std::string_view request, ReplyHandler& handler,
                    std::optional<base::Deadline> deadline) override {
    try {
      return Post(request, handler, deadline);
    } catch (const std::bad_alloc&) {
      return base::Fail(OutOfMemoryText(OperationOf(request)));
    }
  }

 private:
  base::Status Post(std::string_view request, ReplyHandler& handler, std::optional<base::Deadline> deadline) {
    long limitMs = 0;  // none
    if (deadline) {
      base::TimePoint now = clock_.Now();
      if (now >= *deadline) return base::Fail(TransportText(url_, kDeadlineText));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      limitMs = std::max<long>(1, static_cast<long>(left.count()));
    }
    // libcurl would word a bad proxy address with its user information.
    if (proxyProblem_) return base::Fail(TransportText(url_, *proxyProblem_));
    Exchange ex(request, handler, url_, path_);
    ex.clock = &clock_;
    ex.deadline = deadline;
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    errors_[0] = '\0';
    std::set<std::string> cookiesBefore;
    for (const std::string& line : CookieLines(c)) cookiesBefore.insert(CookieKey(line));
    CURLcode rc = curl_easy_perform(c);
    lastExchange_ = clock_.Now();
    HoldCookiesToBound(c, cookies_.get(), cookiesBefore);
    for (CURLoption option :
         {CURLOPT_READDATA, CURLOPT_SEEKDATA, CURLOPT_PREREQDATA, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA})
      curl_easy_setopt(c, option, nullptr);

    if (ex.outOfMemory) return base::Fail(OutOfMemoryText(ex.operation));
    if (ex.error) return std::unexpected(*ex.error);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // libcurl keeps its timers in whole milliseconds and may give up a
      // fraction of one early; the deadline error never comes before the
      // deadline itself.
      if (deadline) clock_.SleepUntil(*deadline);
      return base::Fail(ex.headersDone ? std::string(kDeadlineText) : TransportText(url_, kDeadlineText));
    }
    if (rc != CURLE_OK) {
      // Once the reply's headers are in, a failure is one of reading its body.
      std::string cause = Cause(rc);
      return base::Fail(ex.headersDone ? cause : TransportText(url_, cause));
    }
    if (ex.code != kStatusOk && ex.code != kStatusFault)  // a reply without body
      return base::Fail(StatusText(path_, ex.status));
    // The rest of the reply is parsed here, and bounded by the deadline too.
    base::Status done = ex.parser.Finish();
    if (deadline && clock_.Now() >= *deadline) return base::Fail(kDeadlineText);
    return done;
  }

  // libcurl's account of a failure. For a connection that could not be made,
  // libcurl's "Failed to connect to <host> port <n> after <t> ms: Couldn't
  // connect to server" loses the system's reason; it becomes "Failed to
  // connect to <host> port <n>: connection refused".
  std::string Cause(CURLcode rc) {
    std::string text(TrimLineEnd(errors_));
    if (text.empty()) text = curl_easy_strerror(rc);
    long osErrno = 0;
    if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK &&
        osErrno != 0) {
      if (size_t after = text.find(" after "); text.starts_with("Failed to connect to ") && after != std::string::npos)
        text.resize(after);
      text += ": " + base::ErrnoText(static_cast<int>(osErrno));
    }
    // A peer's text can be part of it (a certificate's subject name).
    return base::EscapeControls(text);
  }

  std::string url_;
  std::string path_;
  base::Clock& clock_;
  std::string userAgent_;
  std::optional<std::string> proxyProblem_;  // why libcurl cannot use it
  std::unique_ptr<CURLSH, ShareDeleter> cookies_;  // outlives every easy handle
  std::unique_ptr<CURL, CurlDeleter> curl_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::optional<base::TimePoint> lastExchange_;  // end of the last transfer since the pool was emptied
  char errors_[CURL_ERROR_SIZE] = {};
};

}  // namespace

HttpsSettings SettingsFromEnvironment(EnvironmentReader getenv) {
  HttpsSettings s;
  s.proxy = Env(getenv, "HTTPS_PROXY", "https_proxy");
  s.noProxy = Env(getenv, "NO_PROXY", "no_proxy");
  s.caFile = Env(getenv, "SSL_CERT_FILE", nullptr);
  s.caDir = Env(getenv, "SSL_CERT_DIR", nullptr);
  return s;
}

std::string UserAgent() {
  std::string os = "linux", machine = "unknown";
  utsname u;
  if (uname(&u) == 0) {
    os = Lower(u.sysname);
    machine = u.machine;
  }
  return base::Sprintf("vmkeeper/%s (gcc-%d.%d.%d;%s;%s)", base::kVersion, __GNUC__, __GNUC_MINOR__,
                       __GNUC_PATCHLEVEL__, os.c_str(), machine.c_str());
}

base::Result<std::unique_ptr<Caller>> NewHttpsCaller(std::string url, base::Clock& clock,
                                                     const HttpsSettings& settings) {
  auto caller = std::make_unique<HttpsCaller>(std::move(url), clock);
  if (auto ready = caller->Setup(settings); !ready) return std::unexpected(ready.error());
  return std::unique_ptr<Caller>(std::move(caller));
}

}  // namespace soap
