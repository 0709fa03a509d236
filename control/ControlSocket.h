// Frames over a connected Unix stream socket, for both ends of the control
// protocol (ControlProtocol.h). Reads honour the socket's SO_RCVTIMEO, so a
// peer that stops halfway cannot hold a reader past it; writes never raise
// SIGPIPE.
//
// Thread safety: one reader and one writer per socket at a time.
#pragma once

#include <string>

#include "control/ControlProtocol.h"

namespace komuctl {

enum class ReadResult {
  kFrame,     // *header and *body hold one frame
  kClosed,    // the peer closed before a frame began
  kTimedOut,  // nothing, or only part of a frame, came in time
  kBad,       // the header did not decode (*error says why) or the socket failed
};

ReadResult ReadFrame(int fd, Header* header, std::string* body, std::string* error);

// The whole of bytes, or false (the peer went away, or the socket failed).
bool WriteAll(int fd, const std::string& bytes);

// Sets SO_RCVTIMEO (and SO_SNDTIMEO when sendSeconds > 0).
bool SetTimeouts(int fd, int receiveSeconds, int sendSeconds);

}  // namespace komuctl
