// komu checkpoint: the daemon writes its state file on demand, for root and
// the mount's owner only, and says so when the mount keeps no state.
#include <gtest/gtest.h>

#include <string>

#include "ToolFixture.h"

namespace {

// Asks a running daemon for a checkpoint through the komu tool and checks the state file it leaves
// outside the mount. One fixture mounts with state=PATH, the other without, to cover both answers.
class CheckpointTool : public komutest::ToolMount {
 protected:
  // allow_other lets users other than the mounting one reach a FUSE mount, which the refusal test
  // needs.
  std::string MountOptions() const override { return "size=64m,allow_other,state=" + directory + "/volume.state"; }
  std::string State() const { return directory + "/volume.state"; }
};

TEST_F(CheckpointTool, WritesTheStateNowForTheOwnerOnly) {
  ASSERT_TRUE(komutest::WriteFile(At("kept"), "a checkpoint keeps me"));
  komutest::ToolResult other = Komu("checkpoint", true);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("only the mount's owner asks for checkpoints"), std::string::npos) << other.err;
  // Must come before the owner's checkpoint, which creates this very file.
  EXPECT_NE(access(State().c_str(), F_OK), 0) << "nothing written for another user";

  komutest::ToolResult result = Komu("checkpoint");
  EXPECT_EQ(result.status, 0) << result.err;
  komutest::CommandResult check = komutest::RunCommand(std::string(KOMUFS_DAEMON) + " --check-state " +
                                                       komutest::Quoted(State()));
  EXPECT_EQ(check.status, 0) << check.output;
  // The 21 bytes are the text written to "kept".
  EXPECT_NE(check.output.find(": 2 objects, 21 bytes of data"), std::string::npos) << check.output;
  EXPECT_NE(daemon.Log().find("komufs: checkpoint written to " + State()), std::string::npos) << daemon.Log();
}

// Keeps the base fixture's mount options, which here means no state file.
class CheckpointToolWithoutState : public komutest::ToolMount {};

TEST_F(CheckpointToolWithoutState, SaysTheMountKeepsNoState) {
  komutest::ToolResult result = Komu("checkpoint");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("this mount keeps no state (mount it with state=PATH)"), std::string::npos) << result.err;
}

}  // namespace
