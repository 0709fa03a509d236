// Raw peers of a daemon's control socket for the mount tests: the socket's
// name asked of the mount, a connection that speaks frames, and steps run
// in a child process as another user (held open while the test goes on).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "control/ControlProtocol.h"
#include "control/ControlSocket.h"
#include "control/Discovery.h"
#include "control/SocketAddress.h"

namespace komutest {

// How long a test waits for the daemon, at most.
constexpr int kPeerMilliseconds = 20000;

// The control socket's name by the mount's ioctl on path; "" with *error
// (an errno) when the ioctl or the open failed.
inline std::string SocketNameOf(const std::string& path, int* error = nullptr) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  komuctl::SocketNameReply reply;
  int asked = fd < 0 ? -1 : ioctl(fd, komuctl::kSocketNameIoctl, &reply);
  int saved = errno;
  if (fd >= 0) close(fd);
  std::string name, why;
  if (asked != 0 || !komuctl::DecodeSocketNameReply(reply, &name, &why)) {
    if (error != nullptr) *error = asked != 0 ? saved : EPROTO;
    return "";
  }
  if (error != nullptr) *error = 0;
  return name;
}

// A raw connection to the control socket of that name.
class RawPeer {
 public:
  explicit RawPeer(const std::string& name) : fd_(name.empty() ? -1 : komuctl::ConnectAbstract(name)) {
    if (fd_ >= 0) komuctl::SetTimeouts(fd_, kPeerMilliseconds / 1000, kPeerMilliseconds / 1000);
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return komuctl::WriteAll(fd_, bytes); }
  // The next reply within milliseconds; false when the connection ended or
  // it did not decode.
  bool Next(komuctl::Reply* reply, int milliseconds = kPeerMilliseconds) {
    komuctl::Header header;
    std::string body, error;
    if (komuctl::ReadFrame(fd_, milliseconds, &header, &body, &error) != komuctl::ReadResult::kFrame) return false;
    return komuctl::DecodeReplyBody(header.kind, body.data(), body.size(), reply, &error);
  }
  // Whether the daemon closed its end within the timeout (a close with
  // our bytes still unread shows as a reset).
  bool ClosedByDaemon() {
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The last reply of a request (its kDone or kError; error -1 when none came).
  komuctl::Reply Ask(const komuctl::Request& request) {
    komuctl::Reply reply;
    if (Send(komuctl::EncodeRequest(request)))
      while (Next(&reply))
        if (reply.kind == komuctl::Kind::kDone || reply.kind == komuctl::Kind::kError) return reply;
    reply.kind = komuctl::Kind::kError;
    reply.error = -1;
    return reply;
  }
  // Sends a live query and answers its first reply that is not a result
  // (kEndOfResults, or kError when refused; error -1 when none came).
  komuctl::Reply StartLiveQuery(const std::string& query) {
    komuctl::Request request;
    request.kind = komuctl::Kind::kQuery;
    request.flags = komuctl::kLive;
    request.value = query;
    komuctl::Reply reply;
    if (Send(komuctl::EncodeRequest(request)))
      while (Next(&reply))
        if (reply.kind != komuctl::Kind::kEntry) return reply;
    reply.kind = komuctl::Kind::kError;
    reply.error = -1;
    return reply;
  }

 private:
  int fd_ = -1;
};

// Switches this (child) process to uid and gid, without other groups.
inline bool BecomeUser(unsigned uid) {
  gid_t none[1] = {};
  return setgroups(0, none) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Steps run in a child process as another user: the child runs work(),
// sends back the text it answers and keeps its connections open until
// Release (or the destructor), so that the test can act while it holds them.
// The child also holds whatever the test had open when it was made.
class ChildAsUser {
 public:
  ChildAsUser(unsigned uid, const std::function<std::string()>& work) {
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(release, O_CLOEXEC) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(release[1]);
      std::string text = BecomeUser(uid) ? work() : "could not become user " + std::to_string(uid);
      text.push_back('\n');
      (void)!write(report[1], text.data(), text.size());
      pollfd p{release[0], POLLIN, 0};
      poll(&p, 1, 120000);  // until killed, or the test has ended
      _exit(0);
    }
    close(report[1]);
    close(release[0]);
    report_ = report[0];
    release_ = release[1];
  }
  ~ChildAsUser() { Release(); }
  ChildAsUser(const ChildAsUser&) = delete;
  ChildAsUser& operator=(const ChildAsUser&) = delete;

  // The child's text (without its newline); "" when it sent none in time.
  std::string Report(int milliseconds = 60000) {
    std::string text;
    while (report_ >= 0 && (text.empty() || text.back() != '\n')) {
      pollfd p{report_, POLLIN, 0};
      if (poll(&p, 1, milliseconds) <= 0) break;
      char bytes[256];
      ssize_t n = read(report_, bytes, sizeof bytes);
      if (n <= 0) break;
      text.append(bytes, static_cast<size_t>(n));
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Ends the child (closing its connections) and waits for it. It is
  // killed: the end of its release pipe alone would not tell it, since
  // children forked later hold copies of that pipe too.
  void Release() {
    if (release_ >= 0) close(release_);
    if (report_ >= 0) close(report_);
    release_ = report_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

}  // namespace komutest
