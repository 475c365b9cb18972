// Readers of the small replies: a managed object reference, the
// ServiceContent, the UserSession, and a reply whose content is not needed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "soap/caller.h"
#include "soap/reply_limits.h"
#include "vmomi/kept_limits.h"
#include "vmomi/types.h"

namespace vmomi {

// The fault type named for a missing property whose fault carries no xsi:type:
// the base type of every fault.
inline constexpr char kBaseFaultType[] = "MethodFault";

// What one reply makes a reader keep, against the limits of kept_limits.h and
// soap::kMaxTextBytes for one text. Past a limit nothing more is kept and the
// limit is named, which ends the exchange (ReplyHandler::LimitPassed).
class KeptBudget {
 public:
  // Counts `added` more bytes of a kept text that holds `held` bytes so far;
  // false past a limit.
  bool Text(size_t held, size_t added) {
    if (!passed_.empty()) return false;
    if (held + added > soap::kMaxTextBytes) return Pass(soap::LimitName(soap::Limit::kText));
    textBytes_ += added;
    if (textBytes_ > kMaxKeptTextBytes) return Pass(KeptLimitName(KeptLimit::kKeptText));
    return true;
  }
  // Counts a whole kept text, such as an attribute's value.
  bool Keep(std::string_view text) { return Text(0, text.size()); }
  // Counts one more kept entry (an element of a list, an update); false past the limit.
  bool Entry() {
    return passed_.empty() && (++entries_ <= kMaxKeptEntries || Pass(KeptLimitName(KeptLimit::kKeptEntries)));
  }
  // Counts one more machine of a listing; false past either limit.
  bool Machine() {
    return passed_.empty() && (++machines_ <= kMaxMachines || Pass(KeptLimitName(KeptLimit::kMachines))) && Entry();
  }
  // The first limit passed; empty while none is.
  std::string_view passed() const { return passed_; }

 private:
  bool Pass(std::string_view limit) {
    if (passed_.empty()) passed_ = limit;
    return false;
  }

  size_t textBytes_ = 0;
  size_t entries_ = 0;
  size_t machines_ = 0;
  std::string_view passed_;
};

// Gathers the text of the element that is open at one depth.
class TextCapture {
 public:
  explicit TextCapture(KeptBudget& budget) : budget_(budget) {}
  void Begin(int depth) {
    depth_ = depth;
    text_.clear();
  }
  void Add(int depth, std::string_view text) {
    if (depth == depth_ && budget_.Text(text_.size(), text.size())) text_.append(text);
  }
  // The text gathered since Begin; stops gathering.
  std::string Finish() {
    depth_ = -1;
    return std::move(text_);
  }
  bool Active() const { return depth_ >= 0; }
  // Gathering for the element that ends at `depth`.
  bool EndsAt(int depth) const { return depth_ == depth; }

 private:
  KeptBudget& budget_;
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
  std::string_view LimitPassed() const override { return budget_.passed(); }

  bool found = false;
  ManagedObjectReference ref;

 private:
  int depth_ = 0;
  KeptBudget budget_;
  TextCapture text_{budget_};
};

// Reads the ServiceContent of RetrieveServiceContent.
class ServiceContentReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;

  std::string_view LimitPassed() const override { return budget_.passed(); }

  ServiceContent content;

 private:
  int depth_ = 0;
  ManagedObjectReference* target_ = nullptr;
  KeptBudget budget_;
  TextCapture text_{budget_};
};

// Reads the UserSession of Login.
class UserSessionReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;

  std::string_view LimitPassed() const override { return budget_.passed(); }

  UserSession session;

 private:
  int depth_ = 0;
  std::string* target_ = nullptr;
  KeptBudget budget_;
  TextCapture text_{budget_};
};

// Reads a returnval list of xsd:boolean (HasPrivilegeOnEntity): one answer
// per returnval, in order; a text other than true/1 is false.
class BooleansReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view name, std::string_view type, std::string_view xsiType) override;
  void Text(std::string_view text) override;
  void End(std::string_view name) override;
  std::string_view LimitPassed() const override { return budget_.passed(); }

  std::vector<bool> values;

 private:
  int depth_ = 0;
  KeptBudget budget_;
  TextCapture text_{budget_};
};

// Takes any reply content and keeps nothing.
class IgnoreReader final : public soap::ReplyHandler {
 public:
  void Start(std::string_view, std::string_view, std::string_view) override {}
  void Text(std::string_view) override {}
  void End(std::string_view) override {}
};

}  // namespace vmomi
