// Frames over a connected Unix stream socket, for both ends of the control
// protocol (ControlProtocol.h). A read has a deadline for the whole frame,
// not for each piece of it, so a peer that stops halfway, or trickles a byte
// at a time, cannot hold a reader past it; writes never raise SIGPIPE.
//
// Thread safety: one reader and one writer per socket at a time.
#pragma once

#include <string>

#include "control/ControlProtocol.h"

namespace komuctl {

enum class ReadResult {
  kFrame,     // *header and *body hold one frame
  kClosed,    // the peer closed before a frame began
  kTimedOut,  // nothing came in time, or the frame did not come whole in time (or was cut)
  kBad,       // the header did not decode (*error says why) or the socket failed
};

// One frame: its first byte must come within milliseconds, and the whole
// frame within milliseconds of its first byte.
ReadResult ReadFrame(int fd, int milliseconds, Header* header, std::string* body, std::string* error);

// The whole of bytes, or false (the peer went away, or the socket failed).
bool WriteAll(int fd, const std::string& bytes);

// Sets SO_RCVTIMEO (and SO_SNDTIMEO when sendSeconds > 0), which bound the
// plain reads and writes of a socket (ReadFrame keeps its own time).
bool SetTimeouts(int fd, int receiveSeconds, int sendSeconds);

}  // namespace komuctl
