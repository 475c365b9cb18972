/*
 * Checks the exact texts of system errors, formatted messages and panics, and that a call trace
 * names real callers.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/output.h"
#include "base/panic.h"

namespace base {
namespace {

TEST(ErrorTest, SystemErrorIsCallNameAndLowerCaseDescription) {
  EXPECT_EQ(SystemError("socket", EACCES).text, "socket: permission denied");
  EXPECT_EQ(SystemError("open config.yaml", ENOENT).text, "open config.yaml: no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
}

// The empty result and the 5000-character one are the edges: nothing to allocate, and a length
// that must be measured rather than capped.
TEST(OutputTest, SprintfFormatsWholeMessages) {
  EXPECT_EQ(Sprintf("ping vm %s(%s) failed, left %lld life", "10.0.0.5", "db", -1LL),
            "ping vm 10.0.0.5(db) failed, left -1 life");
  EXPECT_EQ(Sprintf("%s", ""), "");
  std::string big(5000, 'x');
  EXPECT_EQ(Sprintf("%s!", big.c_str()), big + "!");
}

TEST(PanicTest, TextKeepsSeveralLinesThenEmptyLineThenTrace) {
  // The error text has no final line break, so PanicText must add both that and the empty line
  // before the trace.
  Error e{"yaml: unmarshal errors:\n  line 1: a\n  line 2: b", {}};
  EXPECT_EQ(PanicText(e, "trace\n"), "panic: yaml: unmarshal errors:\n  line 1: a\n  line 2: b\n\ntrace\n");
}

TEST(PanicTest, CallTraceNamesTheCallersFromTheRealStack) {
  std::string trace = CallTrace();
  EXPECT_EQ(trace.rfind("main thread [running]:\n", 0), 0u);
  // The test body has internal linkage; its caller in GoogleTest is named.
  EXPECT_NE(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

}  // namespace
}  // namespace base
