// The control protocol between the `komu` tools and a komufs daemon, version 1.
//
// Where: each daemon listens on one Unix stream socket per mount, in the
// abstract namespace, under a random name (SocketAddress.h) that nobody can
// take before the mount; a tool learns it by an ioctl on the path it works
// on (Discovery.h). A tool talks only to a server whose SO_PEERCRED user is
// root or the mount's owner (user_id= in the mount's options); the daemon in
// turn admits each peer by its SO_PEERCRED identity, within that user's share
// of connections and live queries (Admission.h), and runs every request as it.
//
// Frames: both directions send frames, one after another on a connection.
//
//   offset size  field
//   0      4     magic, the bytes "KOMC"
//   4      2     version (kVersion), little-endian like every number here
//   6      2     kind (Kind)
//   8      4     body length in bytes, at most kMaxBodyBytes
//   12     ...   body
//
// A request body has the same five fields for every kind; what a kind does
// not use must be empty or 0:
//
//   field  encoding                 limit
//   path   u32 length, bytes        kMaxPathBytes, no NUL; '/'-separated,
//                                   relative to the volume's root, no "."
//                                   or ".." components
//   name   u32 length, bytes        kMaxNameBytes, no NUL
//   type   u32                      a type code
//   flags  u32                      only the kind's flag bits
//   value  u32 length, bytes        kMaxValueBytes (a query's text: no NUL)
//
// A reply body:
//
//   text   u32 length, bytes        a path, a name or an error message
//   value  u32 length, bytes        an attribute's bytes
//   type   u32, flags u32, error i32
//   size, modified, created         i64 each
//   uid, gid                        u32 each
//
// Conversation: a connection carries any number of requests, one at a time.
// Each request is answered by zero or more kEntry frames, then one kDone or
// one kError frame; a live query sends kEndOfResults after its first results
// and then kUpdate and kLost frames until the connection is closed. A frame
// that does not decode is answered with kError (EPROTO) and the connection is
// closed; a connection that sends nothing for kIdleSeconds, or whose request
// frame does not arrive whole within kIdleSeconds of its first byte, is
// closed. A peer over its user's share is answered kError (EAGAIN) and closed.
//
// Compatibility: a field a kind does not use is refused, so a daemon older
// than a field (kQuery's path came after the first release) answers a request
// that sets it with kError (EPROTO) rather than misreading it; such additions
// keep the version.
//
// Thread safety: the functions below keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace komuctl {

constexpr uint8_t kMagic[4] = {'K', 'O', 'M', 'C'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxPathBytes = 4096;               // Linux's PATH_MAX
constexpr size_t kMaxNameBytes = 255;                // an attribute or index name
constexpr size_t kMaxValueBytes = 4 * 1024 * 1024;   // bounds what one request makes the daemon hold
constexpr size_t kMaxBodyBytes = kMaxValueBytes + kMaxPathBytes + kMaxNameBytes + 64;
constexpr int kIdleSeconds = 10;                     // a request must arrive whole within this of its first byte

enum class Kind : uint16_t {
  // Requests.
  kMakeIndex = 1,    // name, type, flags: kMultipleKeywords
  kRemoveIndex = 2,  // name
  kListIndices = 3,  // flags: kLong (stat every index)
  kWriteAttr = 4,    // path, name, type, value (replaces the whole value)
  kReadAttr = 5,     // path, name
  kListAttrs = 6,    // path
  kRemoveAttr = 7,   // path, name
  kQuery = 8,        // value: the query text; flags: kLive; path: "" for the whole
                     // volume, or a directory: only matches whose path shown on
                     // the mount is that directory's or below it are sent (also
                     // the updates of a live query; a "-" for what was shown)
  kCheckpoint = 9,   // nothing: write the volume's state file now (a mount with state=)
  // Replies.
  kDone = 100,          // the request succeeded
  kError = 101,         // error (an errno), text (the reason)
  kEntry = 102,         // one result: see each request
  kEndOfResults = 103,  // a live query's first results are all sent
  kUpdate = 104,        // text: a path; flags: kStarts or kStops
  kLost = 105,          // size: how many updates this subscriber lost
};

// Request flags.
constexpr uint32_t kMultipleKeywords = 1;
constexpr uint32_t kLong = 1;
constexpr uint32_t kLive = 1;
// Update flags.
constexpr uint32_t kStarts = 1;
constexpr uint32_t kStops = 2;

struct Request {
  Kind kind = Kind::kListIndices;
  std::string path;
  std::string name;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::string value;
};

// kEntry of kReadAttr: type, value. kListAttrs: text (name), type, size.
// kListIndices: text (name); with kLong also type, size (entries), modified,
// created (seconds since 1970), uid, gid. kQuery: text (the absolute path
// on the mount).
struct Reply {
  Kind kind = Kind::kDone;
  std::string text;
  std::string value;
  uint32_t type = 0;
  uint32_t flags = 0;
  int32_t error = 0;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t created = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct Header {
  Kind kind = Kind::kDone;
  uint32_t bodyBytes = 0;
};

// Reads a frame header. false with *error for a wrong magic or version or a
// body longer than kMaxBodyBytes.
bool DecodeHeader(const void* bytes, size_t size, Header* header, std::string* error);

// Encoded frames, header included.
std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);
// EncodeReply's bytes appended to *out, which gathers many frames into one
// write without a string per frame.
void AppendReply(std::string* out, const Reply& reply);

// Decodes a body of a frame whose header said `kind`. false with *error
// when the kind is not a request (or reply) kind, a field runs past the body,
// bytes are left over, a limit is passed, or a field the kind does not use
// is set. *request may be partly filled on failure.
bool DecodeRequestBody(Kind kind, const void* body, size_t size, Request* request, std::string* error);
bool DecodeReplyBody(Kind kind, const void* body, size_t size, Reply* reply, std::string* error);

// A whole request frame in one buffer (header, then exactly its body).
bool DecodeRequestFrame(const void* bytes, size_t size, Request* request, std::string* error);

}  // namespace komuctl
