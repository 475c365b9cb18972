#include "soap/element_bounds.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace soap {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes that end a name or a tag, or open a value.
constexpr auto kSpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned char c : {' ', '\t', '\r', '\n', '=', '/', '>', '"', '\''}) special[c] = true;
  return special;
}();

}  // namespace

void ElementBounds::KeepName(const char* from, const char* to) {
  if (from == nullptr) from = to;  // begun in earlier bytes, already kept
  for (; from < to; ++from, ++nameBytes_)
    if (nameBytes_ < sizeof name_) name_[nameBytes_] = *from;
  // Only whether the name is "xmlns" or begins with "xmlns:" matters.
  nameBytes_ = std::min(nameBytes_, sizeof name_ + 1);
}

void ElementBounds::StartTagEnds() {
  // "<a/>" closes at once; its declarations are never in scope for another.
  if (last_ != '/') {
    openDeclarations_.push_back(static_cast<uint8_t>(declarations_));
    inScope_ += declarations_;
  }
  at_ = At::kText;
}

std::optional<Limit> ElementBounds::Scan(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    switch (at_) {
      case At::kText: {
        const void* open = std::memchr(p, '<', static_cast<size_t>(end - p));
        if (open == nullptr) return std::nullopt;
        p = static_cast<const char*>(open) + 1;
        at_ = At::kOpen;
        break;
      }
      case At::kOpen: {
        char c = *p++;
        if (c == '/') {
          // An end tag holds no '<' and no quote that matters: the rest of
          // it is scanned as text.
          if (!openDeclarations_.empty()) {
            inScope_ -= openDeclarations_.back();
            openDeclarations_.pop_back();
          }
          at_ = At::kText;
        } else if (c == '!') {
          at_ = At::kBang;
        } else if (c == '?') {
          at_ = At::kPi;
          last_ = 0;
        } else {
          at_ = At::kStartTag;
          tagBytes_ = 2;
          attributes_ = declarations_ = 0;
          inName_ = false;  // the element's own name is no attribute's
          last_ = c;
          if (c == '>') StartTagEnds();  // "<>": libxml2 refuses it
        }
        break;
      }
      case At::kStartTag: {
        // Most bytes of a tag are names; only blanks, '=', '/', '>' and the
        // quotes change anything, so the loop keeps its state in locals.
        const char* q = p;
        const char* name = inName_ ? q : nullptr;  // where the current name's bytes in `bytes` begin
        char last = last_;
        std::optional<Limit> passed;
        while (q < end) {
          char c = *q;
          if (!kSpecial[static_cast<unsigned char>(c)]) {
            if (name == nullptr && !inName_ && (Blank(last) || last == '"' || last == '\'')) {
              inName_ = true;
              nameBytes_ = 0;
              name = q;
            }
            last = c;
            ++q;
            continue;
          }
          ++q;
          if (inName_) {
            KeepName(name, q - 1);
            name = nullptr;
            inName_ = false;
          }
          if (c == '>') {
            last_ = last;
            StartTagEnds();
            break;
          }
          if (c == '"' || c == '\'') {
            bool declaration = (nameBytes_ == 5 && std::memcmp(name_, "xmlns", 5) == 0) ||
                               (nameBytes_ >= 6 && std::memcmp(name_, "xmlns:", 6) == 0);
            nameBytes_ = 0;  // a name is used once
            if (declaration) {
              if (inScope_ + ++declarations_ > kMaxNamespaces) passed = Limit::kNamespaces;
            } else if (++attributes_ > kMaxAttributes) {
              passed = Limit::kAttributes;
            }
            quote_ = c;
            at_ = At::kValue;
            break;
          }
          last = c;
        }
        if (at_ == At::kStartTag) {
          last_ = last;
          if (inName_) KeepName(name, q);  // the name goes on in the next bytes
        }
        tagBytes_ += static_cast<size_t>(q - p);
        p = q;
        if (tagBytes_ > kMaxTagBytes) return Limit::kTagBytes;
        if (passed) return passed;
        break;
      }
      case At::kValue: {
        size_t left = static_cast<size_t>(end - p);
        const void* close = std::memchr(p, quote_, left);
        size_t n = close == nullptr ? left : static_cast<size_t>(static_cast<const char*>(close) - p) + 1;
        tagBytes_ += n;
        if (tagBytes_ > kMaxTagBytes) return Limit::kTagBytes;
        p += n;
        if (close != nullptr) {
          at_ = At::kStartTag;
          last_ = quote_;
        }
        break;
      }
      case At::kBang: {
        char c = *p++;
        at_ = c == '-' ? At::kComment : c == '[' ? At::kCdata : At::kDeclaration;
        last_ = beforeLast_ = 0;
        break;
      }
      case At::kComment:
      case At::kCdata:
      case At::kPi: {
        char c = *p++;
        bool ends = c == '>' && (at_ == At::kComment ? beforeLast_ == '-' && last_ == '-'
                                 : at_ == At::kCdata ? beforeLast_ == ']' && last_ == ']'
                                                     : last_ == '?');
        beforeLast_ = last_;
        last_ = c;
        if (ends) at_ = At::kText;
        break;
      }
      case At::kDeclaration: {
        const void* close = std::memchr(p, '>', static_cast<size_t>(end - p));
        if (close == nullptr) return std::nullopt;
        p = static_cast<const char*>(close) + 1;
        at_ = At::kText;
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace soap
