/*
 * Logs in to a host through a soap::Caller and keeps the session usable afterwards. Connect builds
 * the client and runs Start, which fetches the service content first because Login addresses the
 * session manager named in it. Later requests go through Request, which logs in again with the
 * stored credentials when the host reports an ended session.
 */
#include "vmomi/connector.h"

#include <cstdlib>
#include <utility>

#include "vmomi/reply_readers.h"
#include "vmomi/requests.h"

namespace vmomi {

std::string LoginLocale(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultLocale;
  if (std::string_view(value) == kNoLocaleValue) return {};
  return value;
}

const std::string& ProcessLoginLocale() {
  // Read once: later changes of the environment have no effect in this process.
  static const std::string locale = LoginLocale(std::getenv(kLocaleVariable));
  return locale;
}

VimClient::VimClient(std::unique_ptr<soap::Caller> caller, std::string user, std::string password,
                     std::string locale, base::Clock& clock)
    : caller_(std::move(caller)),
      user_(std::move(user)),
      password_(std::move(password)),
      locale_(std::move(locale)),
      clock_(clock) {}

base::Status VimClient::Start(std::optional<base::Deadline> deadline) {
  ServiceContentReader reader;
  if (auto st = caller_->Call(RetrieveServiceContentRequest(), reader, deadline); !st) return st;
  content_ = std::move(reader.content);
  return Login(deadline);
}

base::Status VimClient::Login(std::optional<base::Deadline> deadline) {
  UserSessionReader reader;
  auto st = caller_->Call(LoginRequest(content_.sessionManager, user_, password_, locale_), reader, deadline);
  // A failed login leaves the previous session record in place.
  if (st) session_ = std::move(reader.session);
  return st;
}

base::Status VimClient::Logout(base::Deadline deadline) {
  IgnoreReader reader;
  // Calls the transport directly; through Request, a session already gone would be opened again
  // just to be closed.
  return caller_->Call(LogoutRequest(content_.sessionManager), reader, deadline);
}

base::Status VimClient::Request(std::string_view document, soap::ReplyHandler& handler,
                                std::optional<base::Deadline> deadline) {
  auto st = caller_->Call(document, handler, deadline);
  // Success and all other faults return here. The error is looked at only once `st` is known to
  // have failed.
  if (st || st.error().fault != kNotAuthenticatedFault) return st;
  if (auto login = Login(deadline); !login) return login;
  return caller_->Call(document, handler, deadline);
}

const std::vector<MoVirtualMachine>& VimClient::Keep(std::vector<MoVirtualMachine> records) {
  // Each listing has its own heap allocation, so growth of `listings_` moves only the pointers and
  // references returned earlier stay valid until ReleaseListings.
  listings_.push_back(std::make_unique<const std::vector<MoVirtualMachine>>(std::move(records)));
  return *listings_.back();
}

void VimClient::ReleaseListings() { listings_.clear(); }

base::Result<std::unique_ptr<VimClient>> Connect(std::unique_ptr<soap::Caller> caller,
                                                 const std::string& user, const std::string& password,
                                                 const std::string& locale, base::Clock& clock,
                                                 std::optional<base::Deadline> deadline) {
  auto client = std::make_unique<VimClient>(std::move(caller), user, password, locale, clock);
  // On failure the client, and the transport it owns, are destroyed on return.
  if (auto st = client->Start(deadline); !st) return std::unexpected(std::move(st.error()));
  return client;
}

}  // namespace vmomi
