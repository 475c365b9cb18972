/*
 * Keeps a shared cookie jar from growing without limit, working on the text lines in which libcurl
 * lists cookies. After a reply the jar is listed, the lines to keep are chosen by key, and the jar
 * is emptied and refilled only if some line has to go. The caller must collect the keys before the
 * reply, since afterwards old and new cookies can't be told apart.
 */
#include "soap/cookie_bound.h"

#include <memory>

namespace soap {
namespace {

// Fields of a cookie line, tab-separated.
constexpr size_t kDomainField = 0;
constexpr size_t kPathField = 2;
constexpr size_t kNameField = 5;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Counts the whole line, with domain, path and tabs, not just the cookie's value.
size_t Bytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.size();
  return n;
}

}  // namespace

std::vector<std::string> CookieLines(CURL* curl) {
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) return {};
  // The list belongs to the caller of curl_easy_getinfo, so it is freed here once its strings are
  // copied.
  std::unique_ptr<curl_slist, SlistDeleter> owned(list);
  std::vector<std::string> lines;
  for (curl_slist* at = list; at != nullptr; at = at->next) lines.emplace_back(at->data);
  return lines;
}

std::string CookieKey(std::string_view line) {
  std::string key;
  size_t field = 0;
  // `<=` lets an empty last field still be visited when the line ends in a tab.
  for (size_t from = 0; from <= line.size() && field <= kNameField; ++field) {
    size_t tab = line.find('\t', from);
    std::string_view value = line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
    if (field == kDomainField || field == kPathField || field == kNameField) key.append(value).push_back('\t');
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  return key;
}

std::vector<std::string> WithinBound(const std::vector<std::string>& lines, const std::set<std::string>& keysBefore) {
  if (lines.size() <= kMaxCookies && Bytes(lines) <= kMaxCookieBytes) return lines;
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (keysBefore.contains(CookieKey(line))) kept.push_back(line);
  return kept;
}

void HoldCookiesToBound(CURL* curl, CURLSH* jar, const std::set<std::string>& keysBefore) {
  std::vector<std::string> lines = CookieLines(curl);
  std::vector<std::string> kept = WithinBound(lines, keysBefore);
  // `kept` is a selection from `lines` in the same order, so equal sizes mean nothing was dropped.
  if (kept.size() == lines.size()) return;
  // libcurl takes at most 50 cookies per transfer of a handle, those loaded
  // by hand after it included, so the jar is loaded again through a handle
  // of its own.
  std::unique_ptr<CURL, EasyDeleter> loader(curl_easy_init());
  // "ALL" erases the jar's cookies, so it comes after the share is set and last among the steps
  // that can fail.
  if (!loader || curl_easy_setopt(loader.get(), CURLOPT_SHARE, jar) != CURLE_OK ||
      curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "ALL") != CURLE_OK)
    return;
  for (const std::string& line : kept) curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, line.c_str());
}

}  // namespace soap
