// The daemon's control socket spoken to directly: malformed and stalled
// peers, the shares of each user, identities, and paths that try to leave
// the volume. Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ControlPeers.h"
#include "ToolFixture.h"
#include "control/Admission.h"
#include "control/ControlProtocol.h"
#include "control/ControlSocket.h"

namespace {

using komuctl::Kind;
using komuctl::Reply;
using komuctl::Request;

using komutest::ChildAsUser;
using komutest::RawPeer;

Request ReadAttr(const std::string& path, const std::string& name) {
  Request request;
  request.kind = Kind::kReadAttr;
  request.path = path;
  request.name = name;
  return request;
}

// Runs ask() in a child process as uid/gid 65534 and answers the errno of
// its last reply (0 for kDone), or -1 when the child failed otherwise.
template <typename Ask>
int AskOnceAsOtherUser(Ask& ask) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(komutest::kOtherUser, komutest::kOtherUser, komutest::kOtherUser) != 0 ||
        setresuid(komutest::kOtherUser, komutest::kOtherUser, komutest::kOtherUser) != 0)
      _exit(250);
    Reply reply = ask();
    _exit(reply.kind == Kind::kDone ? 0 : reply.error >= 0 && reply.error < 250 ? reply.error : 251);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) >= 250) return -1;
  return WEXITSTATUS(status);
}

// -1 means the child got no reply at all (a fork or connection that a loaded
// machine let fail), which says nothing about what the daemon allows: ask again.
template <typename Ask>
int AsOtherUser(Ask&& ask) {
  int answer = -1;
  for (int attempt = 0; attempt < 3 && answer == -1; attempt++) answer = AskOnceAsOtherUser(ask);
  return answer;
}

class ControlSocket : public komutest::ToolMount {
 protected:
  void SetUp() override {
    ToolMount::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    name_ = komutest::SocketNameOf(mountPoint);  // as root, before any step forks as another user
    ASSERT_FALSE(name_.empty());
  }
  // The control socket's name.
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Users of the sharing tests: none of them is the mount's owner.
constexpr unsigned kGreedyUser = 2001;
constexpr unsigned kPoliteUser = 2002;

TEST_F(ControlSocket, MalformedFramesGetAnErrorAndTheDaemonGoesOn) {
  Request escaping = ReadAttr("a", "n");
  std::string dotdot = komuctl::EncodeRequest(escaping);
  dotdot.replace(dotdot.find('a'), 1, "..", 2);
  dotdot[komuctl::kHeaderBytes] = 2;  // the path's length
  dotdot[8] = static_cast<char>(dotdot.size() - komuctl::kHeaderBytes);
  std::string huge = komuctl::EncodeRequest(escaping);
  huge[8] = huge[9] = huge[10] = huge[11] = '\xff';
  std::string cut = komuctl::EncodeRequest(escaping);
  cut[8] = static_cast<char>(cut[8] - 3);  // fields run past the body
  cut.resize(cut.size() - 3);
  const std::string frames[] = {"GET / HTTP/1.0\r\n\r\n", huge, dotdot, cut, std::string(12, '\0')};
  for (const std::string& frame : frames) {
    RawPeer peer(Name());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(frame));
    Reply reply;
    ASSERT_TRUE(peer.Next(&reply));
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.error, EPROTO) << reply.text;
    EXPECT_TRUE(peer.ClosedByDaemon());
  }
  komutest::ToolResult r = Komu("lsindex");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Stalled peers of root: root has no share of its own, only the total holds
// it, and the daemon's workers serve a burst after them.
TEST_F(ControlSocket, StalledPeersBlockNobodyAndTheirNumberIsBounded) {
  std::vector<std::unique_ptr<RawPeer>> stalled;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < komuctl::kMaxConnections; ++i) {
    stalled.push_back(std::make_unique<RawPeer>(Name()));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("KOMC\1"));  // half a header, then nothing
  }
  // The daemon rightly drops a peer whose request is not whole in kIdleSeconds.
  auto making = std::chrono::steady_clock::now() - started;
  if (making >= std::chrono::seconds(komuctl::kIdleSeconds / 2))
    GTEST_SKIP() << "making the stalled peers took "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(making).count()
                 << " ms: the daemon may have dropped the first ones as idle already";
  // One more is turned away at once rather than left waiting.
  {
    RawPeer extra(Name());
    ASSERT_TRUE(extra.connected());
    Reply reply;
    ASSERT_TRUE(extra.Next(&reply));
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.error, EAGAIN);
    EXPECT_EQ(reply.text.rfind("too many connections to this mount", 0), 0u) << reply.text;
    EXPECT_TRUE(extra.ClosedByDaemon());
  }
  // The file system itself is not held up by them.
  ASSERT_TRUE(komutest::WriteFile(At("f"), "still served"));
  stalled.resize(1);  // the others go away; one stays stalled
  komutest::ToolResult r;
  for (int attempt = 0; attempt < 500; ++attempt) {  // the daemon notices the closed ones within moments
    r = Komu("addattr x 1 f");
    if (r.status == 0) break;
    usleep(20000);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  // Workers whose connection ended wait for the next ones: a burst is served
  // whole, by waiting workers and new ones. The daemon lets each closed
  // connection go once its worker has seen the end, which a loaded machine
  // may delay: a peer turned away meanwhile is replaced until the burst is
  // served whole.
  Request list;
  list.kind = Kind::kListIndices;
  std::vector<std::unique_ptr<RawPeer>> burst;
  for (int i = 0; i < 31; ++i) {
    burst.push_back(std::make_unique<RawPeer>(Name()));
    ASSERT_TRUE(burst.back()->connected());
  }
  std::vector<std::unique_ptr<RawPeer>> served;
  for (auto& peer : burst)
    if (peer->Ask(list).kind == Kind::kDone) served.push_back(std::move(peer));
  burst.clear();
  for (int attempt = 0; attempt < 200 && served.size() < 31; ++attempt) {
    auto peer = std::make_unique<RawPeer>(Name());
    ASSERT_TRUE(peer->connected());
    if (peer->Ask(list).kind == Kind::kDone)
      served.push_back(std::move(peer));
    else
      usleep(20000);
  }
  EXPECT_EQ(served.size(), 31u);
  // TearDown stops the daemon with the stalled peer still connected.
}

// One user's 40 slow connections: its share is admitted and held, the rest
// told why at once; another user and root still get in meanwhile.
TEST_F(ControlSocket, OneUsersSlowConnectionsKeepNobodyElseOut) {
  constexpr int kSlow = 40;
  static_assert(kSlow > komuctl::kMaxConnectionsPerUser);
  const std::string name = Name();
  const std::string why = "too many connections of user " + std::to_string(kGreedyUser);
  std::vector<std::unique_ptr<RawPeer>> slow;  // the child's copies
  ChildAsUser greedy(kGreedyUser, [&] {
    int refused = 0, held = 0, other = 0;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<RawPeer>(name));
      if (!slow.back()->connected()) return std::string("connect failed");
      // A refused connection may be closed before these bytes go out; its
      // refusal still waits to be read.
      slow.back()->Send("KOMC\1");
    }
    // A refusal is written at once; an admitted connection hears nothing
    // (until its deadline, far beyond this wait). Peers are asked in rounds
    // until every refusal came or 3 s passed, so that a loaded machine's
    // late refusal is not taken for a held connection.
    std::vector<bool> answered(slow.size(), false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (refused + other < kSlow - komuctl::kMaxConnectionsPerUser && std::chrono::steady_clock::now() < until) {
      for (size_t i = 0; i < slow.size(); ++i) {
        Reply reply;
        if (answered[i] || !slow[i]->Next(&reply, 20)) continue;
        answered[i] = true;
        if (reply.kind == Kind::kError && reply.error == EAGAIN && reply.text.rfind(why, 0) == 0)
          ++refused;
        else
          ++other;
      }
    }
    for (bool heard : answered) held += heard ? 0 : 1;
    return std::to_string(held) + " held, " + std::to_string(refused) + " refused, " + std::to_string(other) +
           " other";
  });
  std::string report = greedy.Report();
  auto reported = std::chrono::steady_clock::now();
  EXPECT_EQ(report, std::to_string(komuctl::kMaxConnectionsPerUser) + " held, " +
                        std::to_string(kSlow - komuctl::kMaxConnectionsPerUser) + " refused, 0 other");
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  ASSERT_EQ(Komu("addattr shared yes f").status, 0);
  komutest::ToolResult polite = KomuIn("", "catattr shared f", kPoliteUser);
  EXPECT_EQ(polite.status, 0) << polite.err;
  EXPECT_NE(polite.out.find("yes"), std::string::npos) << polite.out;
  komutest::ToolResult root = Komu("lsindex");
  EXPECT_EQ(root.status, 0) << root.err;
  // The greedy user's own tool is told why, not left waiting.
  komutest::ToolResult more = KomuIn("", "lsindex", kGreedyUser);
  EXPECT_NE(more.status, 0);
  EXPECT_NE(more.err.find(why), std::string::npos) << more.err;
  if (std::chrono::steady_clock::now() - reported >= std::chrono::seconds(komuctl::kIdleSeconds))
    GTEST_SKIP() << "the tools took so long that the held connections may have reached their deadline";
}

// A user's live queries beyond its share are refused with the reason; root
// and other users still start theirs.
TEST_F(ControlSocket, LiveQueriesOfOneUserAreCapped) {
  const std::string name = Name();
  std::vector<std::unique_ptr<RawPeer>> live;  // the child's copies
  ChildAsUser greedy(kGreedyUser, [&] {
    std::string answers;
    for (int i = 0; i <= komuctl::kMaxLiveQueriesPerUser; ++i) {
      live.push_back(std::make_unique<RawPeer>(name));
      Reply reply = live.back()->StartLiveQuery("name==x*");
      answers += reply.kind == Kind::kEndOfResults ? "live;" : reply.text + ";";
    }
    return answers;
  });
  std::string expected;
  for (int i = 0; i < komuctl::kMaxLiveQueriesPerUser; ++i) expected += "live;";
  expected += "too many live queries of user " + std::to_string(kGreedyUser) + ": " + std::strerror(EAGAIN) + ";";
  EXPECT_EQ(greedy.Report(), expected);
  ChildAsUser polite(kPoliteUser, [&] {
    RawPeer peer(name);
    return peer.StartLiveQuery("name==x*").kind == Kind::kEndOfResults ? std::string("live") : "refused";
  });
  EXPECT_EQ(polite.Report(), "live");
  std::vector<std::unique_ptr<RawPeer>> rootQueries;
  for (int i = 0; i <= komuctl::kMaxLiveQueriesPerUser; ++i) {
    rootQueries.push_back(std::make_unique<RawPeer>(name));
    EXPECT_EQ(rootQueries.back()->StartLiveQuery("name==x*").kind, Kind::kEndOfResults) << i;
  }
  // A query that ends gives its place back.
  greedy.Release();
  ChildAsUser again(kGreedyUser, [&] {
    for (int attempt = 0; attempt < 500; ++attempt) {  // the daemon sees the ends within moments
      RawPeer peer(name);
      if (peer.StartLiveQuery("name==x*").kind == Kind::kEndOfResults) return std::string("live");
      usleep(20000);
    }
    return std::string("refused");
  });
  EXPECT_EQ(again.Report(), "live");
}

TEST_F(ControlSocket, RequestsRunAsThePeerAndStayInsideTheVolume) {
  ASSERT_EQ(mkdir(At("private").c_str(), 0700), 0);
  ASSERT_TRUE(komutest::WriteFile(At("private/f"), ""));
  ASSERT_TRUE(komutest::WriteFile(At("pub"), ""));
  ASSERT_EQ(mkdir(At("deep").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../pub", At("deep/in").c_str()), 0);
  ASSERT_EQ(symlink("../../../../../pub", At("deep/up").c_str()), 0);
  ASSERT_EQ(symlink("/etc", At("out").c_str()), 0);
  ASSERT_EQ(Komu("addattr n inside private/f pub").status, 0);

  EXPECT_EQ(AsOtherUser([&] { return RawPeer(Name()).Ask(ReadAttr("pub", "n")); }), 0);
  EXPECT_EQ(AsOtherUser([&] { return RawPeer(Name()).Ask(ReadAttr("private/f", "n")); }), EACCES);
  RawPeer root(Name());
  EXPECT_EQ(root.Ask(ReadAttr("private/f", "n")).kind, Kind::kDone);
  // Links are followed inside the volume; ".." above its root leads nowhere.
  Reply reply = root.Ask(ReadAttr("deep/in", "n"));
  EXPECT_EQ(reply.kind, Kind::kDone) << reply.text;
  reply = root.Ask(ReadAttr("deep/up", "n"));
  EXPECT_EQ(reply.kind, Kind::kError);
  EXPECT_EQ(reply.error, ENOENT) << reply.text;
  // A link out of the volume is not followed.
  reply = root.Ask(ReadAttr("out/passwd", "n"));
  EXPECT_EQ(reply.kind, Kind::kError);
  EXPECT_EQ(reply.error, ENOENT) << reply.text;
}

class PrivateMount : public ControlSocket {
 protected:
  std::string MountOptions() const override { return "size=64m"; }
};

TEST_F(PrivateMount, OnlyTheOwnerIsServedWithoutAllowOther) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  RawPeer root(Name());
  Request list;
  list.kind = Kind::kListIndices;
  EXPECT_EQ(root.Ask(list).kind, Kind::kDone);
  EXPECT_EQ(AsOtherUser([&] { return RawPeer(Name()).Ask(list); }), EACCES);
}

// A peer that is slow to write its request still hears why it is refused;
// asked once, since a missing reply is the fault looked for here.
TEST_F(PrivateMount, AnOtherUserWhoWritesLateStillHearsWhy) {
  Request list;
  list.kind = Kind::kListIndices;
  auto late = [&] {
    RawPeer peer(Name());
    usleep(300000);  // the daemon has long seen who connected
    return peer.Ask(list);
  };
  EXPECT_EQ(AskOnceAsOtherUser(late), EACCES);
}

}  // namespace
