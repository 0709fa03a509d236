// Scenarios on komufs and tmpfs side by side (see SharedVolumeFixture.h).
#include "SharedVolumeFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace komutest {

// The first four have no supplementary groups, so RunStep clears the list for them rather than
// letting the test process's own groups leak into a step.
const User kRoot{0, 0, {}};
const User kUserA{2001, 2001, {}};
const User kUserB{2002, 2002, {}};
const User kUserC{2003, 2003, {}};
const User kUserAInTeam{2001, 2001, {2003}};
const User kUserBInTeam{2002, 2002, {2003}};
const User kUserBInA{2002, 2002, {2001}};

namespace {

constexpr int kStepSeconds = 30;

// Groups 2001 and 2003 give "2001,2003", the form setpriv takes after --groups; Describe puts the
// same text into the trace.
std::string Joined(const std::vector<gid_t>& groups) {
  std::string out;
  for (gid_t g : groups) out += (out.empty() ? "" : ",") + std::to_string(g);
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since an empty text is found at every position.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

std::string Traced(const Step& step, const StepOutcome& outcome) {
  // Output without a final newline gets a marker line, so that "a" and "a\n" give different traces
  // and the exit line still starts on a line of its own.
  bool ended = outcome.output.empty() || outcome.output.back() == '\n';
  return "$ [" + Describe(step.user) + "] " + step.command + "\n" + outcome.output +
         (ended ? "" : "\n\\ no newline at end\n") + "-> exit " + std::to_string(outcome.status) + "\n";
}

}  // namespace

std::string Unexpected(const Step& step, const StepOutcome& outcome) {
  bool succeeded = outcome.status == 0;
  // Any non-zero status counts as a failure, also the 125 of a failed cd, so only the text in
  // shows ties a failure to its reason.
  if (succeeded != (step.want == Want::kSucceeds))
    return std::string("should have ") + (step.want == Want::kSucceeds ? "succeeded" : "failed");
  // An empty shows is found in any output and so demands nothing.
  if (outcome.output.find(step.shows) == std::string::npos) return "should have shown \"" + step.shows + "\"";
  return "";
}

// A step that ends wrongly does not stop the run: later steps still execute, on whatever state it
// left.
std::string RunSteps(const std::vector<Step>& steps, const std::string& directory) {
  std::string faults;
  for (size_t i = 0; i < steps.size(); ++i) {
    StepOutcome outcome = RunStep(steps[i].user, directory, steps[i].command);
    std::string unexpected = Unexpected(steps[i], outcome);
    if (!unexpected.empty())
      faults += "step " + std::to_string(i + 1) + " " + unexpected + ":\n" + Traced(steps[i], outcome);
  }
  return faults;
}

std::string Describe(const User& user) {
  std::string out = std::to_string(user.uid) + ":" + std::to_string(user.gid);
  if (!user.groups.empty()) out += " +" + Joined(user.groups);
  return out;
}

StepOutcome RunStep(const User& user, const std::string& directory, const std::string& command) {
  // setpriv accepts --regid only together with a choice about the supplementary groups, hence one
  // of the two options in either case.
  std::string ids = "--reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
                    (user.groups.empty() ? " --clear-groups" : " --groups=" + Joined(user.groups));
  // The cd already runs as the step's user, who therefore needs search permission on the whole
  // path. The command comes last, so its status becomes the script's.
  std::string script = "cd " + Quoted(directory) + " || exit 125; umask 022; export LC_ALL=C; " + command;
  CommandResult result = RunCommand("setpriv " + ids + " sh -c " + Quoted(script) + " </dev/null", kStepSeconds);
  StepOutcome outcome{result.status, result.output};
  // Error texts may name the directory, which differs between the two mounts; with "<dir>" in its
  // place the traces can be equal.
  ReplaceAll(&outcome.output, directory, "<dir>");
  return outcome;
}

struct SharedVolume::Mounts {
  std::string why;      // why the suite cannot run here (then every test is skipped)
  std::string failure;  // why a mount failed (then every test fails)
  std::string directory;
  std::string komufs;  // directory + "/komufs"
  std::string tmpfs;   // directory + "/tmpfs"
  bool tmpfsMounted = false;
  Daemon daemon;
};

std::unique_ptr<SharedVolume::Mounts> SharedVolume::mounts_;

// Problems are only recorded here, and SetUp turns them into a skip or a failure for each test.
// Every early return leaves the fields telling TearDownTestSuite how much there is to undo.
void SharedVolume::SetUpTestSuite() {
  mounts_ = std::make_unique<Mounts>();
  Mounts& m = *mounts_;
  m.why = WhyMountsCannotRun();
  if (m.why.empty() && RunCommand("command -v setpriv", 10).status != 0)
    m.why = "the shared volume tests need setpriv (util-linux) to run steps as other users";
  if (!m.why.empty()) return;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/komufs-shared-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    m.failure = "no temporary directory";
    return;
  }
  m.directory = pattern;
  m.komufs = m.directory + "/komufs";
  m.tmpfs = m.directory + "/tmpfs";
  // Other users reach both mounts through the temporary directory.
  if (chmod(m.directory.c_str(), 0755) != 0 || mkdir(m.komufs.c_str(), 0755) != 0 ||
      mkdir(m.tmpfs.c_str(), 0755) != 0) {
    m.failure = "cannot make the mount points in " + m.directory;
    return;
  }
  // nodev: device nodes on a FUSE mount do not open unless it is mounted with -o dev.
  CommandResult tmpfs = RunCommand("mount -t tmpfs -o size=64m,mode=1777,nodev tmpfs " + Quoted(m.tmpfs), 20);
  // A refused tmpfs mount says something about the machine, so it skips the tests, while a komufs
  // that does not mount fails them.
  if (tmpfs.status != 0) {
    m.why = "cannot mount the reference tmpfs here: " + tmpfs.output;
    return;
  }
  m.tmpfsMounted = true;
  if (!m.daemon.Start(m.komufs, "allow_other,size=64m", m.directory + "/daemon.log"))
    m.failure = "komufs did not mount:\n" + m.daemon.Log();
}

void SharedVolume::TearDownTestSuite() {
  if (!mounts_) return;
  Mounts& m = *mounts_;
  if (m.daemon.running()) {
    int status = m.daemon.Stop(SIGTERM);
    if (status != 0) ADD_FAILURE() << "the daemon's exit status was " << status << "\n" << m.daemon.Log();
  }
  // The daemon and the tmpfs go before the rm, which would otherwise descend into mounted volumes.
  m.daemon.Abandon();
  if (m.tmpfsMounted) RunCommand("umount -l " + Quoted(m.tmpfs), 20);
  if (!m.directory.empty()) RunCommand("rm -rf " + Quoted(m.directory), 60);
  mounts_.reset();
}

// A parameterised test's name such as "Drops/0" becomes "Drops_0", a single path component. SetUp
// creates the directory and Compare finds it again by this same name.
std::string SharedVolume::Subdirectory() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  ReplaceAll(&name, "/", "_");
  return name;
}

void SharedVolume::SetUp() {
  ASSERT_TRUE(mounts_);
  if (!mounts_->why.empty()) GTEST_SKIP() << mounts_->why;
  ASSERT_EQ(mounts_->failure, "");
  // The daemon and its log serve the whole suite; the length noted here lets TearDown blame a test
  // only for what was logged since.
  logSeen_ = mounts_->daemon.Log().size();
  for (const std::string& root : {mounts_->komufs, mounts_->tmpfs}) {
    std::string path = root + "/" + Subdirectory();
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0777), 0) << path;  // not cut by the umask
  }
}

void SharedVolume::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped or failed, so the cases without a running
  // daemon leave here.
  if (!mounts_ || !mounts_->why.empty() || !mounts_->failure.empty()) return;
  EXPECT_TRUE(mounts_->daemon.running()) << "the daemon ended during the test:\n" << mounts_->daemon.Log();
  std::string log = mounts_->daemon.Log();
  std::string fresh = log.size() > logSeen_ ? log.substr(logSeen_) : "";
  EXPECT_EQ(fresh.find("Bug!"), std::string::npos) << fresh;
}

// Each step runs on komufs and then on tmpfs before the next one starts, and all steps run even
// after a difference, so the report covers the whole scenario.
void SharedVolume::Compare(const std::vector<Step>& steps, const std::string& relative) {
  std::string komufsDir = mounts_->komufs + (relative.empty() ? "" : "/" + relative);
  std::string tmpfsDir = mounts_->tmpfs + (relative.empty() ? "" : "/" + relative);
  std::string komufsTrace, tmpfsTrace, report, faults;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    StepOutcome onKomufs = RunStep(step.user, komufsDir, step.command);
    StepOutcome onTmpfs = RunStep(step.user, tmpfsDir, step.command);
    std::string k = Traced(step, onKomufs), t = Traced(step, onTmpfs);
    komufsTrace += k;
    tmpfsTrace += t;
    std::string number = "step " + std::to_string(i + 1);
    if (k == t) {
      report += number + ", same on both:\n" + k;
    } else {
      report += number + " DIFFERS\n  komufs:\n" + k + "  tmpfs:\n" + t;
    }
    // Only the tmpfs outcome is held against the step's wish; komufs is bound to it through the
    // equality of the traces.
    std::string unexpected = Unexpected(step, onTmpfs);
    if (!unexpected.empty()) faults += number + " on tmpfs " + unexpected + " (a fault of the scenario):\n" + t;
  }
  EXPECT_EQ(faults, "");
  // Comparing inside EXPECT_TRUE keeps the two raw traces out of the message, which shows the
  // step-by-step report instead.
  EXPECT_TRUE(komufsTrace == tmpfsTrace) << "komufs and tmpfs disagree\n" << report;
}

}  // namespace komutest
