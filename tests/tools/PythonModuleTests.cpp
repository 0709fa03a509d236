// The komu Python module (python/komu.py.in, on libkomu) on a real mount:
// python_module_check.py writes and reads attributes, queries, and reads a
// live query's "+" and "-" events. Needs root, /dev/fuse and python3
// (skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ToolFixture.h"

namespace {

using komutest::Quoted;

class PythonModule : public komutest::ToolMount {};

TEST_F(PythonModule, AttributesQueriesAndTheLiveIteratorWork) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  komutest::CommandResult r = komutest::RunCommand(
      "PYTHONPATH=" + Quoted(KOMU_PYTHON_DIR) + " KOMU_LIBRARY=" + Quoted(KOMU_LIBRARY) + " " + PythonOnLibkomu() +
          Quoted(std::string(KOMU_SOURCE_DIR) + "/tests/tools/python_module_check.py") + " " + Quoted(mountPoint) +
          " 2>&1",
      120);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
}

}  // namespace
