// What a vSphere client keeps of its listings, for the tests of the release
// of the machines that are not watched. Header-only.
#pragma once

#include <cstddef>

#include "vmomi/connector.h"

namespace vmomi::fake {

struct ClientRecords {
  // The records `client` keeps, over all its listings.
  static size_t Kept(const VimClient& client) {
    size_t n = 0;
    for (const auto& listing : client.listings_) n += listing->size();
    return n;
  }
};

}  // namespace vmomi::fake
