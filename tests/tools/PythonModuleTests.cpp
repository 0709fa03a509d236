// The komu Python module (python/komu.py.in, on libkomu) on a real mount:
// python_module_check.py writes and reads attributes, queries, and reads a
// live query's "+" and "-" events. Needs root, /dev/fuse and python3
// (skipped otherwise).
#include <gtest/gtest.h>

#include <string>

#include "ToolFixture.h"

namespace {

using komutest::Quoted;

class PythonModule : public komutest::ToolMount {};

TEST_F(PythonModule, AttributesQueriesAndTheLiveIteratorWork) {
  if (komutest::RunCommand("command -v python3 >/dev/null", 10).status != 0) GTEST_SKIP() << "python3 is not installed";
  komutest::CommandResult r = komutest::RunCommand(
      "PYTHONPATH=" + Quoted(KOMU_PYTHON_DIR) + " KOMU_LIBRARY=" + Quoted(KOMU_LIBRARY) + " python3 " +
          Quoted(std::string(KOMU_SOURCE_DIR) + "/tests/tools/python_module_check.py") + " " + Quoted(mountPoint) +
          " 2>&1",
      120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
}

}  // namespace
