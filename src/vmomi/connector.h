// The one logged-in client of the host's vSphere Web Services API.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "soap/caller.h"
#include "vmomi/types.h"

namespace vmomi {

// The environment variable that sets the login locale.
inline constexpr char kLocaleVariable[] = "VMKEEPER_LOCALE";
// The login locale when that variable is unset or empty.
inline constexpr char kDefaultLocale[] = "en_US";
// The value of that variable that sends no locale, so the host applies its own.
inline constexpr char kNoLocaleValue[] = "_";
// The fault a host answers to a request whose login session has ended.
inline constexpr char kNotAuthenticatedFault[] = "NotAuthenticated";

// The login locale for a value of the locale variable (nullptr when unset):
// "en_US" when unset or empty, "" (Login carries no locale) for "_", and any
// other value unchanged.
std::string LoginLocale(const char* value);

// The login locale of this process, from the environment at the first call.
const std::string& ProcessLoginLocale();

namespace fake {
struct ClientRecords;
}  // namespace fake

// Holds the transport with its cookie jar, the ServiceContent, the
// UserSession, the login (for a new Login when the host has ended the session)
// and the records of every listing. Lives until the process ends; one thread.
class VimClient {
 public:
  VimClient(std::unique_ptr<soap::Caller> caller, std::string user, std::string password,
            std::string locale, base::Clock& clock);
  VimClient(const VimClient&) = delete;
  VimClient& operator=(const VimClient&) = delete;

  // Start-up: RetrieveServiceContent, then (only if that worked) Login, both
  // bounded by `deadline` when given. Fails with the first failed exchange's
  // error. Nothing is tried twice.
  base::Status Start(std::optional<base::Deadline> deadline = std::nullopt);

  // Logout: ends the login session on the host, bounded by `deadline`. A
  // NotAuthenticated fault is returned like any other (no new Login). Every
  // later request fails with the host's fault until a Login. Returns the
  // exchange's error.
  base::Status Logout(base::Deadline deadline);

  // Sends one request and feeds its reply to `handler`. A NotAuthenticated
  // fault makes the client send Login again (same user name,
  // password and locale, same transport) and, if that succeeds, the request
  // once more, whose outcome stands; a failed Login returns its own error.
  // A fault delivers no content to `handler`, so it is reused as it is. The
  // new Login is bounded by the same `deadline`.
  base::Status Request(std::string_view document, soap::ReplyHandler& handler,
                       std::optional<base::Deadline> deadline);

  const ServiceContent& content() const { return content_; }
  // The transport, for the watch loop's closing of idle connections.
  soap::Caller& transport() { return *caller_; }
  const UserSession& session() const { return session_; }
  base::Clock& clock() { return clock_; }

  // Takes a listing's records and keeps them, unchanged and at a fixed
  // address, for the life of the client.
  const std::vector<MoVirtualMachine>& Keep(std::vector<MoVirtualMachine> records);
  // Releases the records of every listing; their handles become invalid.
  void ReleaseListings();

 private:
  friend struct fake::ClientRecords;  // the tests' count of what is kept

  base::Status Login(std::optional<base::Deadline> deadline);

  std::unique_ptr<soap::Caller> caller_;
  std::string user_;
  std::string password_;
  std::string locale_;
  base::Clock& clock_;
  ServiceContent content_;
  UserSession session_;
  std::vector<std::unique_ptr<const std::vector<MoVirtualMachine>>> listings_;
};

// Logs in over `caller` with `user`, `password` and the login `locale`; the
// client measures its request deadlines on `clock`, which must outlive it.
// Both requests are bounded by `deadline` when given. Returns the client, or
// the error of RetrieveServiceContent or Login (no Login is sent when the
// first fails).
base::Result<std::unique_ptr<VimClient>> Connect(std::unique_ptr<soap::Caller> caller,
                                                 const std::string& user, const std::string& password,
                                                 const std::string& locale, base::Clock& clock,
                                                 std::optional<base::Deadline> deadline = std::nullopt);

}  // namespace vmomi
