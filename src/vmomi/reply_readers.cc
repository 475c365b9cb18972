/*
 * Turns the parser's Start, Text and End events for the small replies into plain fields. Each
 * reader raises its depth before it handles a Start and lowers it after it handles an End, so an
 * element has the same depth at both. Text is passed on with the current depth, and the capture
 * drops what belongs to nested elements.
 */
#include "vmomi/reply_readers.h"

namespace vmomi {
namespace {

// Depths of the events below the response element: returnval is 1.
constexpr int kReturnDepth = 1;
constexpr int kMemberDepth = 2;

}  // namespace

// Only the first returnval counts: for a later one `found` prevents Begin, so End sees an inactive
// capture and leaves ref.value alone.
void MoRefReader::Start(std::string_view name, std::string_view type, std::string_view) {
  ++depth_;
  if (depth_ == kReturnDepth && name == "returnval" && !found) {
    found = true;
    if (budget_.Keep(type)) ref.type = type;
    text_.Begin(depth_);
  }
}

void MoRefReader::Text(std::string_view text) { text_.Add(depth_, text); }

void MoRefReader::End(std::string_view) {
  if (depth_ == kReturnDepth && text_.Active()) ref.value = text_.Finish();
  --depth_;
}

void ServiceContentReader::Start(std::string_view name, std::string_view type, std::string_view) {
  ++depth_;
  if (depth_ != kMemberDepth) return;
  // A member with another name sets the target to null, so its End stores nothing.
  target_ = name == "rootFolder"          ? &content.rootFolder
            : name == "propertyCollector" ? &content.propertyCollector
            : name == "viewManager"       ? &content.viewManager
            : name == "sessionManager"    ? &content.sessionManager
            : name == "eventManager"      ? &content.eventManager
            : name == "authorizationManager" ? &content.authorizationManager
                                          : nullptr;
  if (target_ == nullptr || !budget_.Keep(type)) return;
  target_->type = type;
  text_.Begin(depth_);
}

void ServiceContentReader::Text(std::string_view text) { text_.Add(depth_, text); }

void ServiceContentReader::End(std::string_view) {
  if (depth_ == kMemberDepth && target_ != nullptr) {
    target_->value = text_.Finish();
    target_ = nullptr;
  }
  --depth_;
}

// An empty returnval still adds a false, which keeps the answers in step with the questions. Past
// the entry limit Begin is not called and End adds nothing.
void BooleansReader::Start(std::string_view name, std::string_view, std::string_view) {
  ++depth_;
  if (depth_ == kReturnDepth && name == "returnval" && budget_.Entry()) text_.Begin(depth_);
}

void BooleansReader::Text(std::string_view text) { text_.Add(depth_, text); }

void BooleansReader::End(std::string_view) {
  if (depth_ == kReturnDepth && text_.Active()) {
    std::string text = text_.Finish();
    values.push_back(text == "true" || text == "1");
  }
  --depth_;
}

void UserSessionReader::Start(std::string_view name, std::string_view, std::string_view) {
  ++depth_;
  if (depth_ != kMemberDepth) return;
  target_ = name == "key" ? &session.key : name == "userName" ? &session.userName : nullptr;
  if (target_ != nullptr) text_.Begin(depth_);
}

void UserSessionReader::Text(std::string_view text) { text_.Add(depth_, text); }

void UserSessionReader::End(std::string_view) {
  if (depth_ == kMemberDepth && target_ != nullptr) {
    *target_ = text_.Finish();
    target_ = nullptr;
  }
  --depth_;
}

}  // namespace vmomi
