// Frames over Unix stream sockets (see ControlSocket.h).
#include "control/ControlSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace komuctl {

namespace {

using Clock = std::chrono::steady_clock;

// kEnd is kept apart from kTimedOut so that ReadFrame can tell a peer that closed between frames
// from one that stopped inside a frame.
enum class Got { kAll, kEnd, kTimedOut, kFailed };

// Reads a frame in pieces against one deadline: first for its first byte,
// then, from that byte on, for the whole frame.
class FrameReader {
 public:
  FrameReader(int fd, int milliseconds)
      : fd_(fd), span_(milliseconds), deadline_(Clock::now() + span_) {}

  // Exactly size bytes; kEnd when the peer closed before the frame began.
  Got ReceiveAll(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (!WaitReadable()) return Got::kTimedOut;
      ssize_t n = recv(fd_, buffer + done, size - done, MSG_DONTWAIT);
      if (n > 0) {
        if (!started_) deadline_ = Clock::now() + span_;  // the frame's own time starts with its first byte
        started_ = true;
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return started_ ? Got::kTimedOut : Got::kEnd;  // a cut frame counts as one that never ends
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Got::kFailed;
    }
    return Got::kAll;
  }

 private:
  // Whether the socket has something for recv (bytes, its end or an error)
  // before the deadline.
  bool WaitReadable() {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // recv reports the failure
    }
  }

  int fd_;
  std::chrono::milliseconds span_;
  Clock::time_point deadline_;
  bool started_ = false;
};

}  // namespace

ReadResult ReadFrame(int fd, int milliseconds, Header* header, std::string* body, std::string* error) {
  FrameReader reader(fd, milliseconds);
  char bytes[kHeaderBytes];
  switch (reader.ReceiveAll(bytes, sizeof bytes)) {
    case Got::kAll: break;
    case Got::kEnd: return ReadResult::kClosed;
    case Got::kTimedOut: return ReadResult::kTimedOut;
    case Got::kFailed: *error = "the connection failed"; return ReadResult::kBad;
  }
  if (!DecodeHeader(bytes, sizeof bytes, header, error)) return ReadResult::kBad;
  body->assign(header->bodyBytes, '\0');  // bounded by DecodeHeader
  switch (reader.ReceiveAll(body->data(), body->size())) {
    case Got::kAll: return ReadResult::kFrame;
    case Got::kEnd:
    case Got::kTimedOut: return ReadResult::kTimedOut;
    case Got::kFailed: *error = "the connection failed"; return ReadResult::kBad;
  }
  return ReadResult::kBad;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
    // by default.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Part of the bytes may already be sent, so the peer could not find the next frame's start: do
    // not write to this connection again.
    return false;
  }
  return true;
}

bool SetTimeouts(int fd, int receiveSeconds, int sendSeconds) {
  timeval receive{receiveSeconds, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0) return false;
  // The socket's send timeout is left as it was.
  if (sendSeconds <= 0) return true;
  timeval sendLimit{sendSeconds, 0};
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) == 0;
}

}  // namespace komuctl
