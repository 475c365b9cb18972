/*
 * Checks the choice of cookies to keep on hand-made lines, without a libcurl handle or a host.
 * Small builders make lines and key sets, and the cases compare the kept lines exactly, order and
 * values included.
 */
#include "soap/cookie_bound.h"

#include <gtest/gtest.h>

namespace soap {
namespace {

// A line as libcurl lists a cookie of 127.0.0.1.
std::string Line(const std::string& name, const std::string& value, const std::string& path = "/") {
  return "127.0.0.1\tFALSE\t" + path + "\tTRUE\t0\t" + name + "\t" + value;
}

std::vector<std::string> Lines(const std::string& prefix, size_t count, size_t valueBytes = 1) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(Line(prefix + std::to_string(i), std::string(valueBytes, 'v')));
  return out;
}

std::set<std::string> Keys(const std::vector<std::string>& lines) {
  std::set<std::string> keys;
  for (const std::string& line : lines) keys.insert(CookieKey(line));
  return keys;
}

TEST(CookieBound, KeyIsDomainPathAndName) {
  EXPECT_EQ(CookieKey(Line("s", "1")), CookieKey(Line("s", "2")));
  EXPECT_NE(CookieKey(Line("s", "1")), CookieKey(Line("s", "1", "/sdk")));
  EXPECT_NE(CookieKey(Line("s", "1")), CookieKey(Line("t", "1")));
  // libcurl writes the HttpOnly mark in front of the domain, so it becomes part of the first field
  // and of the key.
  EXPECT_NE(CookieKey(Line("s", "1")), CookieKey("#HttpOnly_" + Line("s", "1")));
  EXPECT_EQ(CookieKey("a\tb\tc"), "a\tc\t");  // a line cut short keys on what it has
}

TEST(CookieBound, NewCookiesPastTheBoundAreNotKept) {
  const std::string session = Line("vmware_soap_session", "new");
  // One short of the limit, so that the session's cookie makes exactly 50 and a single new one
  // makes 51.
  const std::vector<std::string> held = Lines("h", kMaxCookies - 1);
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::set<std::string> before;
    std::vector<std::string> kept;
  } cases[] = {
      {"within the count", with(held, {session}), Keys(held), with(held, {session})},
      {"one new past the count: held ones renewed, the new go",
       with(with(held, {session}), Lines("n", 1)), Keys(with(held, {Line("vmware_soap_session", "old")})),
       with(held, {session})},
      {"fifty new on a jar of one", with({session}, Lines("n", kMaxCookies)), {CookieKey(session)}, {session}},
      {"within the bytes", Lines("b", 2, kMaxCookieBytes / 2 - 100), {}, Lines("b", 2, kMaxCookieBytes / 2 - 100)},
      {"past the bytes", with({session}, Lines("b", 2, kMaxCookieBytes / 2)), {CookieKey(session)}, {session}},
  };
  // In the byte cases a line is its value plus 28 bytes. Two values of 102300 give 204656, within
  // the 204800 allowed; two of 102400 give 204856, which is over, so only the session's line,
  // whose key was held, stays. Where the old session value was held, the kept line carries the new
  // one.
  for (const Case& c : cases) EXPECT_EQ(WithinBound(c.lines, c.before), c.kept) << c.what;
}

}  // namespace
}  // namespace soap
