// One volume, several users: each scenario runs as a short list of shell
// steps, each step as a given user, on a komufs mount and on a tmpfs side by
// side. What the steps leave (exit status, error text, chosen output) forms
// a trace per file system; the two traces must be the same, so a scenario
// checks Linux's rules as tmpfs applies them, not our reading of them.
//
// Needs root (setpriv, mounting tmpfs, allow_other) and /dev/fuse; without
// them every test is skipped and says why. One mount pair serves a whole
// test suite; each test works in a fresh directory of its own on both.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "MountFixture.h"

namespace komutest {

// Who runs a step: uid, effective gid and supplementary groups (none when
// empty). The ids need no passwd entries.
struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// The cast of the scenarios. A, B and C are plain users with groups of
// their own (2001, 2002, 2003); the "In..." variants also hold a group as
// a supplementary one only.
extern const User kRoot;
extern const User kUserA;
extern const User kUserB;
extern const User kUserC;
extern const User kUserAInTeam;  // A with 2003 as a supplementary group
extern const User kUserBInTeam;  // B with 2003 as a supplementary group
extern const User kUserBInA;     // B with 2001 as a supplementary group

// How a step must end on the reference (tmpfs), or on komufs where no
// reference runs beside it: a guard against a scenario that passes because
// both sides fail the same uninteresting way.
enum class Want { kSucceeds, kFails };

struct Step {
  User user;
  std::string command;  // run by sh in the scenario's directory, umask 022, LC_ALL=C
  Want want;
  std::string shows = "";  // text the reference's output must contain
};

// What one step left.
struct StepOutcome {
  int status = -1;
  std::string output;  // stdout and stderr, the directory's path replaced by "<dir>"
};

// Runs command as user in directory (stdin from /dev/null, bounded in time).
StepOutcome RunStep(const User& user, const std::string& directory, const std::string& command);
// "uid:gid" and "+g1,g2" for a trace.
std::string Describe(const User& user);
// Empty when outcome is what step wants, else what was wrong.
std::string Unexpected(const Step& step, const StepOutcome& outcome);
// Runs the steps one after the other in directory, where no reference runs
// beside them: empty when each ended as it wants, else the trace of those
// that did not.
std::string RunSteps(const std::vector<Step>& steps, const std::string& directory);

// A komufs mount with the default options but allow_other (and the size the
// tmpfs has) and a tmpfs (size=64m,mode=1777,nodev as FUSE mounts are), both in one temporary
// directory, for a test suite.
class SharedVolume : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs the steps in this test's fresh directory (mode 0777, root's) on
  // both file systems and compares the traces.
  void ExpectSameOutcome(const std::vector<Step>& steps) { Compare(steps, Subdirectory()); }
  // The same in the volumes' root directories.
  void ExpectSameOutcomeAtRoot(const std::vector<Step>& steps) { Compare(steps, ""); }

 private:
  static std::string Subdirectory();
  void Compare(const std::vector<Step>& steps, const std::string& relative);

  struct Mounts;
  static std::unique_ptr<Mounts> mounts_;
  size_t logSeen_ = 0;
};

}  // namespace komutest
