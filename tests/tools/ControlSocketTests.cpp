// The daemon's control socket spoken to directly: malformed and stalled
// peers, identities, and paths that try to leave the volume. Needs root and
// /dev/fuse (skipped otherwise).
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

#include "ToolFixture.h"
#include "control/ControlProtocol.h"
#include "control/ControlSocket.h"
#include "control/MountTable.h"

namespace {

using komuctl::Kind;
using komuctl::Reply;
using komuctl::Request;

// A raw connection to the socket of the komufs mount at mountPoint.
class RawPeer {
 public:
  explicit RawPeer(const std::string& mountPoint) {
    for (const komuctl::MountEntry& entry : komuctl::ReadMountTable())
      if (entry.mountPoint == mountPoint && entry.fsType == komuctl::kKomufsType) name_ = komuctl::SocketName(entry.major, entry.minor, entry.mountId);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    int connected = -1;
    for (int attempt = 0; !name_.empty() && attempt < 500; ++attempt) {  // the socket follows the mount closely
      connected = connect(fd_, reinterpret_cast<sockaddr*>(&address), length);
      if (connected == 0 || errno != ECONNREFUSED) break;
      usleep(20000);
    }
    if (connected != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) komuctl::SetTimeouts(fd_, 20, 20);  // a test never waits longer for the daemon
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes) { return komuctl::WriteAll(fd_, bytes); }
  // The next reply; false when the connection ended or did not decode.
  bool Next(Reply* reply) {
    komuctl::Header header;
    std::string body, error;
    if (komuctl::ReadFrame(fd_, &header, &body, &error) != komuctl::ReadResult::kFrame) return false;
    return komuctl::DecodeReplyBody(header.kind, body.data(), body.size(), reply, &error);
  }
  // Whether the daemon closed its end within the timeout (a close with
  // our bytes still unread shows as a reset).
  bool ClosedByDaemon() {
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The last reply of a request (its kDone or kError).
  Reply Ask(const Request& request) {
    Reply reply;
    reply.kind = Kind::kError;
    reply.error = -1;
    if (!Send(komuctl::EncodeRequest(request))) return reply;
    while (Next(&reply))
      if (reply.kind == Kind::kDone || reply.kind == Kind::kError) return reply;
    reply.kind = Kind::kError;
    reply.error = -1;
    return reply;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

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

class ControlSocket : public komutest::ToolMount {};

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
    RawPeer peer(mountPoint);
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

TEST_F(ControlSocket, StalledPeersBlockNobodyAndTheirNumberIsBounded) {
  std::vector<std::unique_ptr<RawPeer>> stalled;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 32; ++i) {  // the daemon's kMaxConnections
    stalled.push_back(std::make_unique<RawPeer>(mountPoint));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->Send("KOMC\1"));  // half a header, then nothing
  }
  // The daemon rightly drops a peer that sends nothing for kIdleSeconds.
  auto making = std::chrono::steady_clock::now() - started;
  if (making >= std::chrono::seconds(komuctl::kIdleSeconds / 2))
    GTEST_SKIP() << "making the stalled peers took "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(making).count()
                 << " ms: the daemon may have dropped the first ones as idle already";
  // One more is turned away at once rather than left waiting.
  {
    RawPeer extra(mountPoint);
    ASSERT_TRUE(extra.connected());
    Reply reply;
    ASSERT_TRUE(extra.Next(&reply));
    EXPECT_EQ(reply.kind, Kind::kError);
    EXPECT_EQ(reply.error, EAGAIN);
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
  // Workers whose connection ended wait for the next ones: a burst that
  // fills the limit again is served whole, by waiting workers and new ones,
  // and those waiting count for nothing against the limit. The daemon lets
  // each closed connection go once its worker has seen the end, which a
  // loaded machine may delay well past the one free slot the tool above
  // needed: until then some of the burst are turned away, and those are
  // replaced until the burst is served whole.
  Request list;
  list.kind = Kind::kListIndices;
  std::vector<std::unique_ptr<RawPeer>> burst;
  for (int i = 0; i < 31; ++i) {
    burst.push_back(std::make_unique<RawPeer>(mountPoint));
    ASSERT_TRUE(burst.back()->connected());
  }
  std::vector<std::unique_ptr<RawPeer>> served;
  for (auto& peer : burst)
    if (peer->Ask(list).kind == Kind::kDone) served.push_back(std::move(peer));
  burst.clear();
  for (int attempt = 0; attempt < 200 && served.size() < 31; ++attempt) {
    auto peer = std::make_unique<RawPeer>(mountPoint);
    ASSERT_TRUE(peer->connected());
    if (peer->Ask(list).kind == Kind::kDone)
      served.push_back(std::move(peer));
    else
      usleep(20000);
  }
  EXPECT_EQ(served.size(), 31u);
  {
    RawPeer extra(mountPoint);
    ASSERT_TRUE(extra.connected());
    Reply reply;
    ASSERT_TRUE(extra.Next(&reply));
    EXPECT_EQ(reply.error, EAGAIN);
  }
  // TearDown stops the daemon with the stalled peer still connected.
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

  EXPECT_EQ(AsOtherUser([&] { return RawPeer(mountPoint).Ask(ReadAttr("pub", "n")); }), 0);
  EXPECT_EQ(AsOtherUser([&] { return RawPeer(mountPoint).Ask(ReadAttr("private/f", "n")); }), EACCES);
  RawPeer root(mountPoint);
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

class PrivateMount : public komutest::ToolMount {
 protected:
  std::string MountOptions() const override { return "size=64m"; }
};

TEST_F(PrivateMount, OnlyTheOwnerIsServedWithoutAllowOther) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  RawPeer root(mountPoint);
  Request list;
  list.kind = Kind::kListIndices;
  EXPECT_EQ(root.Ask(list).kind, Kind::kDone);
  EXPECT_EQ(AsOtherUser([&] { return RawPeer(mountPoint).Ask(list); }), EACCES);
}

// A peer that is slow to write its request still hears why it is refused;
// asked once, since a missing reply is the fault looked for here.
TEST_F(PrivateMount, AnOtherUserWhoWritesLateStillHearsWhy) {
  Request list;
  list.kind = Kind::kListIndices;
  auto late = [&] {
    RawPeer peer(mountPoint);
    usleep(300000);  // the daemon has long seen who connected
    return peer.Ask(list);
  };
  EXPECT_EQ(AskOnceAsOtherUser(late), EACCES);
}

}  // namespace
