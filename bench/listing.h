// A RetrieveProperties reply listing many machines, built from the two
// machines of testdata/vim25/responses/RetrieveProperties-realistic.xml (about
// 51 KB each) with fresh references and names, for the benchmarks of the
// listing's decoding.
#pragma once

#include <string>
#include <string_view>

#include "base/testing/fixtures.h"

namespace bench {

// The machines in the default listing of the benchmarks.
inline constexpr int kListingMachines = 1000;
// The size of the pieces in which the reply is fed, as libcurl hands over a
// body (CURL_MAX_WRITE_SIZE).
inline constexpr size_t kFeedPiece = 16 * 1024;

using base::fake::ReadFixture;

inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The reply for `machines` machines: machine n (from 1) is a copy of vm-1 or
// vm-2 of the fixture, in turn, with every "vm-1" or "vm-2" (its reference,
// names and file paths) made "vm-<n>".
inline std::string BuildListing(int machines = kListingMachines) {
  const std::string fixture = ReadFixture("responses/RetrieveProperties-realistic.xml");
  constexpr std::string_view kOpen = "<returnval>", kClose = "</returnval>";
  size_t first = fixture.find(kOpen);
  size_t second = fixture.find(kOpen, first + 1);
  size_t end = fixture.rfind(kClose);
  if (first == std::string::npos || second == std::string::npos || end == std::string::npos) return {};
  end += kClose.size();
  const std::string templates[] = {fixture.substr(first, second - first), fixture.substr(second, end - second)};
  const char* names[] = {"vm-1", "vm-2"};
  std::string out = fixture.substr(0, first);
  out.reserve(out.size() + static_cast<size_t>(machines) * templates[0].size() + 256);
  for (int n = 1; n <= machines; ++n) {
    int t = (n - 1) % 2;
    out += ReplaceAll(templates[t], names[t], "vm-" + std::to_string(n));
  }
  out += fixture.substr(end);
  return out;
}

}  // namespace bench
