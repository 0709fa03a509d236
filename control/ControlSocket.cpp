// Frames over Unix stream sockets (see ControlSocket.h).
#include "control/ControlSocket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace komuctl {

namespace {

// kEnd is kept apart from kTimedOut so that ReadFrame can tell a peer that closed between frames
// from one that stopped inside a frame.
enum class Got { kAll, kEnd, kTimedOut, kFailed };

// Exactly size bytes; kEnd when the peer closed before the first of them.
Got ReceiveAll(int fd, char* buffer, size_t size) {
  // A stream socket may deliver fewer bytes than asked for, hence the loop. A size of 0 returns
  // kAll without calling recv, so a frame with an empty body is complete after its header.
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, buffer + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return done == 0 ? Got::kEnd : Got::kTimedOut;  // a cut frame counts as one that never ends
    if (errno == EINTR) continue;
    // This is how an expired SO_RCVTIMEO shows on a blocking socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kTimedOut;
    return Got::kFailed;
  }
  return Got::kAll;
}

}  // namespace

ReadResult ReadFrame(int fd, Header* header, std::string* body, std::string* error) {
  char bytes[kHeaderBytes];
  switch (ReceiveAll(fd, bytes, sizeof bytes)) {
    case Got::kAll: break;
    case Got::kEnd: return ReadResult::kClosed;
    case Got::kTimedOut: return ReadResult::kTimedOut;
    case Got::kFailed: *error = "the connection failed"; return ReadResult::kBad;
  }
  if (!DecodeHeader(bytes, sizeof bytes, header, error)) return ReadResult::kBad;
  body->assign(header->bodyBytes, '\0');  // bounded by DecodeHeader
  switch (ReceiveAll(fd, body->data(), body->size())) {
    case Got::kAll: return ReadResult::kFrame;
    // The header has already arrived, so a close here cuts a frame and must not be reported as
    // kClosed.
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
