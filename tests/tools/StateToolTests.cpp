// Indices, attributes and queries through the tools survive an unmount with
// state=; komu checkpoint writes the state file on demand, for root and the
// mount's owner only, and says so when the mount keeps no state.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ToolFixture.h"

namespace {

// Checks the state file from two sides: a checkpoint taken while the mount is up, and a reload by
// a second daemon after the first has stopped. Both daemons get the same options, so the second
// starts from the file the first left behind. A separate fixture that keeps the default options
// covers the refusal when there is no such file.
class CheckpointTool : public komutest::ToolMount {
 protected:
  // Without allow_other the kernel would turn other users away at the mount, before the
  // checkpoint's own owner check could answer them.
  std::string MountOptions() const override { return "size=64m,allow_other,state=" + directory + "/volume.state"; }
  std::string State() const { return directory + "/volume.state"; }
};

TEST_F(CheckpointTool, WritesTheStateNowForTheOwnerOnly) {
  ASSERT_TRUE(komutest::WriteFile(At("kept"), "a checkpoint keeps me"));
  // The refused request comes first: once a checkpoint has succeeded the file exists, and its
  // absence could no longer show that the refusal wrote nothing.
  komutest::ToolResult other = Komu("checkpoint", true);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("only the mount's owner asks for checkpoints"), std::string::npos) << other.err;
  EXPECT_NE(access(State().c_str(), F_OK), 0) << "nothing written for another user";

  komutest::ToolResult result = Komu("checkpoint");
  EXPECT_EQ(result.status, 0) << result.err;
  // The daemon is still running here, so what is checked comes from the checkpoint and not from an
  // unmount. The 21 bytes are the length of the text in kept.
  komutest::CommandResult check = komutest::RunCommand(std::string(KOMUFS_DAEMON) + " --check-state " +
                                                       komutest::Quoted(State()));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find(": 2 objects, 21 bytes of data"), std::string::npos) << check.output;
  EXPECT_NE(daemon.Log().find("komufs: checkpoint written to " + State()), std::string::npos) << daemon.Log();
}

TEST_F(CheckpointTool, IndicesAttributesAndQueriesAnswerTheSameAfterANewMount) {
  ASSERT_EQ(mkdir(At("docs").c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c", "docs/d"}) ASSERT_TRUE(komutest::WriteFile(At(name), name));
  ASSERT_EQ(Komu("mkindex -t int32 rating").status, 0);
  ASSERT_EQ(Komu("mkindex -t string -m words").status, 0);
  ASSERT_EQ(Komu("addattr -t int32 rating 7 a docs/d").status, 0);
  // Ratings are now 7 for a and docs/d and 2 for b, while c has none, so the two rating queries
  // split the files at 5.
  ASSERT_EQ(Komu("addattr -t int32 rating 2 b").status, 0);
  ASSERT_EQ(Komu("addattr -t string words 'red blue' c docs/d").status, 0);
  const char* const asked[] = {"lsindex -l", "query 'rating>=5'", "query 'words==blue'", "query 'rating<5'",
                               "listattr docs/d", "catattr rating a"};
  std::vector<std::string> before;
  for (const char* args : asked) {
    komutest::ToolResult result = Komu(args);
    ASSERT_EQ(result.status, 0) << args << ": " << result.err;
    before.push_back(result.out);
  }
  // Equal outputs would also match if both were empty; this proves that the query at index 1 found
  // something before the unmount.
  EXPECT_NE(before[1].find("docs/d"), std::string::npos) << before[1];
  ASSERT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
  // A second passes, so that dates the load did not restore (lsindex -l
  // shows the indices' in seconds) would show as the new mount's.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // It takes the same mount point because query prints full paths, which are compared as text.
  komutest::Daemon second;
  ASSERT_TRUE(second.Start(mountPoint, MountOptions(), directory + "/daemon-2.log")) << second.Log();
  for (size_t i = 0; i < before.size(); i++) {
    komutest::ToolResult result = Komu(asked[i]);
    EXPECT_EQ(result.status, 0) << asked[i] << ": " << result.err;
    EXPECT_EQ(result.out, before[i]) << asked[i];
  }
  EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Log();
}

class CheckpointToolWithoutState : public komutest::ToolMount {};

TEST_F(CheckpointToolWithoutState, SaysTheMountKeepsNoState) {
  komutest::ToolResult result = Komu("checkpoint");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("this mount keeps no state (mount it with state=PATH)"), std::string::npos) << result.err;
}

}  // namespace
