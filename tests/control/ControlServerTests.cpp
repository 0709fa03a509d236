// The control server in this process, on a volume of its own: the users'
// shares of connections and the deadline of a request frame. No mount and
// no /dev/fuse needed; the server finds its mount in a mount table written
// for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "control/Admission.h"
#include "control/ControlServer.h"
#include "control/ControlSocket.h"
#include "control/SocketAddress.h"
#include "host/Host.h"

namespace {

using komuctl::Kind;
using komuctl::Reply;
using komuctl::Request;

// The frame deadline these tests give the server: short, so that a test
// waits about a second for it.
constexpr int kDeadlineMilliseconds = 1000;
// How long a test waits for anything the server should do at once.
constexpr int kPatienceMilliseconds = 10000;

// A connection to the server, closed at the end.
class Peer {
 public:
  explicit Peer(const std::string& name) : fd_(komuctl::ConnectAbstract(name)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return komuctl::WriteAll(fd_, bytes); }
  // The next reply; false when none came whole within kPatienceMilliseconds.
  bool Next(Reply* reply) {
    komuctl::Header header;
    std::string body, error;
    return komuctl::ReadFrame(fd_, kPatienceMilliseconds, &header, &body, &error) == komuctl::ReadResult::kFrame &&
           komuctl::DecodeReplyBody(header.kind, body.data(), body.size(), reply, &error);
  }
  // The last reply of a request (its kDone or kError); kind kEntry when the
  // conversation broke before one.
  Reply Ask(const Request& request) {
    Reply reply;
    reply.kind = Kind::kEntry;
    if (!Send(komuctl::EncodeRequest(request))) return reply;
    return Last();
  }
  Reply Last() {
    Reply reply;
    while (Next(&reply))
      if (reply.kind == Kind::kDone || reply.kind == Kind::kError) return reply;
    reply.kind = Kind::kEntry;
    return reply;
  }
  // Whether the server has closed its end, looked at without waiting.
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

Request ListIndices() {
  Request request;
  request.kind = Kind::kListIndices;
  return request;
}

class InProcessServer : public ::testing::Test {
 protected:
  // The limits of the server; a test may change them before Start.
  komuctl::ServerSettings settings;

  void SetUp() override {
    char scratch[] = "/tmp/komufs-control-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    directory_ = scratch;
    ASSERT_EQ(volume_.Mount("MountDir=/control-test"), B_OK);
    settings.requestMilliseconds = kDeadlineMilliseconds;
    settings.mountTable = directory_ + "/mountinfo";
  }
  void TearDown() override {
    server_.reset();  // stops it
    volume_.Unmount();
    std::remove(settings.mountTable.c_str());
    rmdir(directory_.c_str());
  }

  // Writes the mount table line of the server's mount (owned by this
  // process's user, with allow_other) and starts the server.
  void Start() {
    std::ofstream(settings.mountTable) << "99 1 0:999 / " << directory_ << "/mnt rw - fuse.komufs komufs rw,user_id="
                                       << getuid() << ",group_id=" << getgid() << ",allow_other\n";
    komuctl::MountView view;
    view.volume = &volume_;
    ASSERT_EQ(volume_.MountPoint(&view.truePath), B_OK);
    view.mountPoint = directory_ + "/mnt";
    server_ = std::make_unique<komuctl::ControlServer>(view, settings);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  const std::string& name() const { return server_->socketName(); }

 private:
  std::string directory_;
  komuhost::Volume volume_;
  std::unique_ptr<komuctl::ControlServer> server_;
};

TEST_F(InProcessServer, ListensUnderARandomNameOfItsOwn) {
  Start();
  EXPECT_TRUE(komuctl::IsRandomSocketName(name())) << name();
  komuctl::ControlServer second(komuctl::MountView{}, settings);  // its mount is not in the table
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_EQ(error, "the mount is not in the mount table");
  Peer peer(name());
  ASSERT_GE(peer.fd(), 0);
  Reply reply = peer.Ask(ListIndices());
  EXPECT_EQ(reply.kind, Kind::kDone) << reply.text;
}

// A frame is given the deadline from its first byte to its last, not per
// piece: a peer that trickles a byte every 200 ms would need several seconds
// for one request and is dropped at the deadline, while a request that comes
// whole in time is served even in pieces.
TEST_F(InProcessServer, ARequestFrameMustArriveWholeWithinTheDeadline) {
  Start();
  std::string frame = komuctl::EncodeRequest(ListIndices());
  ASSERT_GT(frame.size() * 200, 2u * kDeadlineMilliseconds);  // the trickle would outlast the deadline twice

  Peer slowButInTime(name());
  ASSERT_TRUE(slowButInTime.Send(frame.substr(0, 5)));
  usleep(kDeadlineMilliseconds * 1000 / 4);
  ASSERT_TRUE(slowButInTime.Send(frame.substr(5)));
  Reply reply = slowButInTime.Last();
  EXPECT_EQ(reply.kind, Kind::kDone) << reply.text;

  Peer trickler(name());
  auto started = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool dropped = false;
  for (; sent < frame.size() && !dropped; ++sent) {
    if (!trickler.Send(frame.substr(sent, 1))) break;  // the server has gone already
    usleep(200000);
    dropped = trickler.ClosedNow();
  }
  auto lasted = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(dropped);
  EXPECT_LT(sent, frame.size()) << "the whole frame trickled in";
  // Never before the deadline: the server counts from the first byte it got.
  EXPECT_GE(lasted, std::chrono::milliseconds(kDeadlineMilliseconds));
}

// Between requests a connection may be silent for the deadline, no longer.
TEST_F(InProcessServer, ASilentConnectionIsClosedAfterTheDeadline) {
  Start();
  Peer peer(name());
  ASSERT_EQ(peer.Ask(ListIndices()).kind, Kind::kDone);
  pollfd p{peer.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMilliseconds), 1);
  EXPECT_TRUE(peer.ClosedNow());
}

// The server's process user here is the mount's owner; shares of root are
// looked at by the mount tests too (tests/tools), with real other users.
TEST_F(InProcessServer, PeersOverAShareAreToldWhyAndClosed) {
  settings.limits.connections = 6;
  settings.limits.connectionsPerUser = 3;
  Start();
  const bool root = getuid() == 0;
  // Root is held only by the total; another user by its own share first.
  const int admitted = root ? settings.limits.connections : settings.limits.connectionsPerUser;
  const std::string why = root ? "too many connections to this mount"
                               : "too many connections of user " + std::to_string(getuid());
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < admitted; ++i) {
    held.push_back(std::make_unique<Peer>(name()));
    Reply reply = held.back()->Ask(ListIndices());  // served, so surely counted
    EXPECT_EQ(reply.kind, Kind::kDone) << i << ": " << reply.text;
  }
  Peer refused(name());
  Reply reply;
  ASSERT_TRUE(refused.Next(&reply));
  EXPECT_EQ(reply.kind, Kind::kError);
  EXPECT_EQ(reply.error, EAGAIN);
  EXPECT_EQ(reply.text.rfind(why, 0), 0u) << reply.text;
  pollfd p{refused.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMilliseconds), 1);
  EXPECT_TRUE(refused.ClosedNow());
  // A place that frees is given again.
  held.pop_back();
  bool servedAgain = false;
  for (int attempt = 0; attempt < 500 && !servedAgain; ++attempt) {  // the server sees the close within moments
    Peer again(name());
    servedAgain = again.Ask(ListIndices()).kind == Kind::kDone;
    if (!servedAgain) usleep(20000);
  }
  EXPECT_TRUE(servedAgain);
}

// The ledger itself, step by step: each user's share, root's exemption from
// it, the total for everyone, and live queries counted apart.
TEST(Admission, CountsSharesPerUserAndInAll) {
  komuctl::AdmissionLimits limits;
  limits.connections = 5;
  limits.connectionsPerUser = 2;
  limits.liveQueriesPerUser = 1;
  komuctl::Admission admission(limits);
  enum Op { kConnect, kEnd, kLive, kEndLive };
  struct Step {
    Op op;
    uid_t uid;
    bool admitted;
    const char* why;  // the refusal's text
  };
  const Step steps[] = {
      {kConnect, 1001, true, ""},
      {kConnect, 1001, true, ""},
      {kConnect, 1001, false, "too many connections of user 1001"},
      {kConnect, 1002, true, ""},
      {kConnect, 0, true, ""},
      {kConnect, 0, true, ""},  // root past a user's share: 5 in all now
      {kConnect, 0, false, "too many connections to this mount"},
      {kConnect, 1003, false, "too many connections to this mount"},
      {kEnd, 1001, true, ""},
      {kConnect, 1003, true, ""},
      {kLive, 1002, true, ""},
      {kLive, 1002, false, "too many live queries of user 1002"},
      {kLive, 1001, true, ""},
      {kLive, 0, true, ""},
      {kLive, 0, true, ""},
      {kEndLive, 1002, true, ""},
      {kLive, 1002, true, ""},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const Step& step = steps[i];
    std::string why;
    bool admitted = true;
    switch (step.op) {
      case kConnect: admitted = admission.AdmitConnection(step.uid, &why); break;
      case kEnd: admission.EndConnection(step.uid); break;
      case kLive: admitted = admission.AdmitLiveQuery(step.uid, &why); break;
      case kEndLive: admission.EndLiveQuery(step.uid); break;
    }
    EXPECT_EQ(admitted, step.admitted) << "step " << i;
    EXPECT_EQ(why, step.why) << "step " << i;
  }
  EXPECT_EQ(admission.connections(), 5);
}

}  // namespace
