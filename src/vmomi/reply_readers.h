// Readers of the small replies: a managed object reference, the
// ServiceContent, the UserSession, and a reply whose content is not needed.
#pragma once

#include <string>
#include <string_view>

#include "soap/caller.h"
#include "vmomi/types.h"

namespace vmomi {

// The fault type named for a missing property whose fault carries no xsi:type:
// the base type of every fault.
inline constexpr char kBaseFaultType[] = "MethodFault";

// The part of the ServiceContent that the client uses, as the host sent it.
struct ServiceContent {
  ManagedObjectReference rootFolder;
  ManagedObjectReference propertyCollector;
  ManagedObjectReference viewManager;
  ManagedObjectReference sessionManager;
};

// The UserSession that Login returned. Held, never read.
struct UserSession {
  std::string key;
  std::string userName;
};

// Gathers the text of the element that is open at one depth.
class TextCapture {
 public:
  void Begin(int depth) {
    depth_ = depth;
    text_.clear();
  }
  void Add(int depth, std::string_view text) {
    if (depth == depth_) text_.append(text);
  }
  // The text gathered since Begin; stops gathering.
  std::string Take() {
    depth_ = -1;
    return std::move(text_);
  }
  bool Active() const { return depth_ >= 0; }
  // Gathering for the element that ends at `depth`.
  bool EndsAt(int depth) const { return depth_ == depth; }

 private:
  int depth_ = -1;
  std::string text_;
};

// Reads a `returnval` that is a ManagedObjectReference (CreateContainerView,
// CreatePropertyCollector, ResetVM_Task). `found` stays false without one.
class MoRefReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;

  bool found = false;
  ManagedObjectReference ref;

 private:
  int depth_ = 0;
  TextCapture text_;
};

// Reads the ServiceContent of RetrieveServiceContent.
class ServiceContentReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;

  ServiceContent content;

 private:
  int depth_ = 0;
  ManagedObjectReference* target_ = nullptr;
  TextCapture text_;
};

// Reads the UserSession of Login.
class UserSessionReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;

  UserSession session;

 private:
  int depth_ = 0;
  std::string* target_ = nullptr;
  TextCapture text_;
};

// Takes any reply content and keeps nothing.
class IgnoreReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view, std::string_view, std::string_view) override {}
  void Text(std::string_view) override {}
  void End(std::string_view) override {}
};

}  // namespace vmomi
