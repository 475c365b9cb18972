// The reference messages of testdata/vim25 (the directory VK_FIXTURES_DIR
// names) for the unit tests, the fuzz targets and the benchmarks. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace base::fake {

// The bytes of a file below the fixture directory, e.g. "responses/Login.xml".
// A file that cannot be read ends the process with its name: a fixture that a
// test names is part of the tree, and an empty reply would test something else.
inline std::string ReadFixture(const std::string& relative) {
  const std::string path = std::string(VK_FIXTURES_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fixture missing: %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace base::fake
