// Encoding and decoding of control frames (see ControlProtocol.h).
#include "control/ControlProtocol.h"

#include <cstring>

namespace komuctl {

namespace {

// Shifts put the low byte first whatever the host's byte order: 0x0102 goes out as 02 01.
void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutBytes(std::string* out, const std::string& bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

// Takes the finished body because its length stands in front of it. The fields add up to 4 + 2 + 2
// + 4 = 12 bytes, kHeaderBytes, and DecodeHeader reads them back at these fixed offsets.
std::string Frame(Kind kind, const std::string& body) {
  std::string frame(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  PutU16(&frame, kVersion);
  PutU16(&frame, static_cast<uint16_t>(kind));
  PutU32(&frame, static_cast<uint32_t>(body.size()));
  return frame + body;
}

// Reads fields front to back; every read checks what is left.
class Reader {
 public:
  // Keeps a pointer into the caller's buffer and copies nothing, so the buffer must outlive the
  // reader.
  Reader(const void* bytes, size_t size) : at_(static_cast<const uint8_t*>(bytes)), left_(size) {}
  bool U32(uint32_t* v) {
    if (left_ < 4) return false;
    *v = 0;
    // The cast comes before the shift: a plain uint8_t would be promoted to int, where a high byte
    // moved by 24 reaches the sign bit.
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(at_[i]) << (8 * i);
    Skip(4);
    return true;
  }
  bool U64(uint64_t* v) {
    if (left_ < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(at_[i]) << (8 * i);
    Skip(8);
    return true;
  }
  bool I64(int64_t* v) {
    uint64_t u;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  // A length-prefixed field of at most limit bytes.
  bool Bytes(size_t limit, std::string* v) {
    uint32_t length;
    // Both bounds are checked before anything is copied, so a false length cannot cause a large
    // allocation or a read past the buffer. On failure the four length bytes may already be
    // consumed; the decoders therefore stop at the first false.
    if (!U32(&length) || length > limit || length > left_) return false;
    v->assign(reinterpret_cast<const char*>(at_), length);
    Skip(length);
    return true;
  }
  bool AtEnd() const { return left_ == 0; }

 private:
  // Does not check n itself: each caller has compared it with left_, which is unsigned and would
  // wrap.
  void Skip(size_t n) {
    at_ += n;
    left_ -= n;
  }
  const uint8_t* at_;
  size_t left_;
};

bool Fail(std::string* error, const char* why) {
  *error = why;
  return false;
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// "." and ".." would step outside the path the tool resolved; the volume's
// root is the top.
bool PathIsInsideVolume(const std::string& path) {
  // Compares whole components only: "a/../b" yields "a", then ".." and is refused, while "..x"
  // passes. Empty components pass too, so "", "/a" and "a//b" are accepted.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    // When no slash is left, end is path.size(), so start becomes one more than that and the loop
    // ends.
    start = end + 1;
  }
  return true;
}

// The four bools tell whether a field may be set at all; flags is the mask of permitted bits.
// DecodeRequestBody also takes name as required, but not path or type.
struct KindRules {
  bool path, name, type, value;
  uint32_t flags;
};

// What each request kind may carry.
bool RulesOf(Kind kind, KindRules* rules) {
  switch (kind) {
    case Kind::kMakeIndex: *rules = {false, true, true, false, kMultipleKeywords}; return true;
    case Kind::kRemoveIndex: *rules = {false, true, false, false, 0}; return true;
    case Kind::kListIndices: *rules = {false, false, false, false, kLong}; return true;
    case Kind::kWriteAttr: *rules = {true, true, true, true, 0}; return true;
    case Kind::kReadAttr: *rules = {true, true, false, false, 0}; return true;
    case Kind::kListAttrs: *rules = {true, false, false, false, 0}; return true;
    case Kind::kRemoveAttr: *rules = {true, true, false, false, 0}; return true;
    case Kind::kQuery: *rules = {true, false, false, true, kLive}; return true;
    case Kind::kCheckpoint: *rules = {false, false, false, false, 0}; return true;
    // Kind is cast straight from the number on the wire, so values without an enumerator arrive
    // here, as do the reply kinds.
    default: return false;
  }
}

bool IsReplyKind(Kind kind) {
  switch (kind) {
    case Kind::kDone:
    case Kind::kError:
    case Kind::kEntry:
    case Kind::kEndOfResults:
    case Kind::kUpdate:
    case Kind::kLost: return true;
    default: return false;
  }
}

}  // namespace

bool DecodeHeader(const void* bytes, size_t size, Header* header, std::string* error) {
  // Must come first: the reads below touch bytes 0 to 11 without further checks.
  if (size < kHeaderBytes) return Fail(error, "truncated frame header");
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  if (std::memcmp(b, kMagic, sizeof kMagic) != 0) return Fail(error, "not a komufs control frame");
  uint16_t version = static_cast<uint16_t>(b[4] | (b[5] << 8));
  if (version != kVersion) return Fail(error, "unsupported control protocol version");
  // Any number is accepted as a kind here; the body decoders refuse those they do not know.
  header->kind = static_cast<Kind>(b[6] | (b[7] << 8));
  header->bodyBytes = static_cast<uint32_t>(b[8]) | (static_cast<uint32_t>(b[9]) << 8) |
                      (static_cast<uint32_t>(b[10]) << 16) | (static_cast<uint32_t>(b[11]) << 24);
  if (header->bodyBytes > kMaxBodyBytes) return Fail(error, "frame too long");
  return true;
}

// Checks no limits or rules; those are applied on decoding. The order of the fields must match the
// reads in DecodeRequestBody. With all strings empty the body is 20 bytes and the frame 32.
std::string EncodeRequest(const Request& request) {
  std::string body;
  PutBytes(&body, request.path);
  PutBytes(&body, request.name);
  PutU32(&body, request.type);
  PutU32(&body, request.flags);
  PutBytes(&body, request.value);
  return Frame(request.kind, body);
}

void AppendReply(std::string* out, const Reply& reply) {
  // The fixed fields after text and value: type, flags, error, size,
  // modified, created, uid, gid.
  constexpr size_t kFixedBytes = 4 + 4 + 4 + 8 + 8 + 8 + 4 + 4;
  // An empty reply has a body of 4 + 4 + 44 = 52 bytes, a frame of 64. This sum must match what
  // the puts below write, since they go through a raw pointer with no bounds check.
  size_t body = 4 + reply.text.size() + 4 + reply.value.size() + kFixedBytes;
  size_t at = out->size();
  out->resize(at + kHeaderBytes + body);
  // Taken after the resize, which may move the buffer; nothing below grows the string, so p stays
  // valid.
  char* p = out->data() + at;
  auto put = [&p](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto putBytes = [&](const std::string& bytes) {
    put(bytes.size(), 4);
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  std::memcpy(p, kMagic, sizeof kMagic);
  p += sizeof kMagic;
  put(kVersion, 2);
  put(static_cast<uint16_t>(reply.kind), 2);
  put(body, 4);
  putBytes(reply.text);
  putBytes(reply.value);
  put(reply.type, 4);
  put(reply.flags, 4);
  put(static_cast<uint32_t>(reply.error), 4);
  // The signed fields travel as their two's complement bits, so -1 is eight ff bytes, and
  // Reader::I64 turns them back.
  put(static_cast<uint64_t>(reply.size), 8);
  put(static_cast<uint64_t>(reply.modified), 8);
  put(static_cast<uint64_t>(reply.created), 8);
  put(reply.uid, 4);
  put(reply.gid, 4);
}

std::string EncodeReply(const Reply& reply) {
  std::string frame;
  AppendReply(&frame, reply);
  return frame;
}

bool DecodeRequestBody(Kind kind, const void* body, size_t size, Request* request, std::string* error) {
  KindRules rules;
  if (!RulesOf(kind, &rules)) return Fail(error, "unknown request kind");
  request->kind = kind;
  Reader in(body, size);
  // || evaluates left to right and stops at the first failure, so the fields are read in wire
  // order and nothing is read after a bad one.
  if (!in.Bytes(kMaxPathBytes, &request->path) || !in.Bytes(kMaxNameBytes, &request->name) ||
      !in.U32(&request->type) || !in.U32(&request->flags) || !in.Bytes(kMaxValueBytes, &request->value)) {
    return Fail(error, "truncated or oversized request field");
  }
  if (!in.AtEnd()) return Fail(error, "bytes after the request's fields");
  // The mask leaves only bits the kind does not know: flags 2 on kListIndices gives 2 & ~1 = 2 and
  // is refused, flags 1 gives 0 and passes.
  if ((!rules.path && !request->path.empty()) || (!rules.name && !request->name.empty()) ||
      (!rules.type && request->type != 0) || (!rules.value && !request->value.empty()) ||
      (request->flags & ~rules.flags) != 0) {
    return Fail(error, "a field this request does not take is set");
  }
  if (rules.name && request->name.empty()) return Fail(error, "the request needs a name");
  // Values are left out here because an attribute's bytes may contain NUL; only a query's text is
  // checked for it, below.
  if (HasNul(request->path) || HasNul(request->name)) return Fail(error, "NUL byte in a path or name");
  if (!PathIsInsideVolume(request->path)) return Fail(error, "\".\" and \"..\" are not allowed in paths");
  if (kind == Kind::kQuery && (request->value.empty() || HasNul(request->value)))
    return Fail(error, "a query needs a text without NUL bytes");
  return true;
}

bool DecodeReplyBody(Kind kind, const void* body, size_t size, Reply* reply, std::string* error) {
  if (!IsReplyKind(kind)) return Fail(error, "unknown reply kind");
  reply->kind = kind;
  Reader in(body, size);
  uint32_t errorCode;
  // Both strings share the whole body's limit, so what bounds them in practice is the bytes left.
  // Unlike requests, replies are not checked for fields their kind does not use.
  if (!in.Bytes(kMaxBodyBytes, &reply->text) || !in.Bytes(kMaxBodyBytes, &reply->value) || !in.U32(&reply->type) ||
      !in.U32(&reply->flags) || !in.U32(&errorCode) || !in.I64(&reply->size) || !in.I64(&reply->modified) ||
      !in.I64(&reply->created) || !in.U32(&reply->uid) || !in.U32(&reply->gid)) {
    return Fail(error, "truncated reply");
  }
  reply->error = static_cast<int32_t>(errorCode);
  if (!in.AtEnd()) return Fail(error, "bytes after the reply's fields");
  return true;
}

bool DecodeRequestFrame(const void* bytes, size_t size, Request* request, std::string* error) {
  Header header;
  if (!DecodeHeader(bytes, size, &header, error)) return false;
  // DecodeHeader has already refused anything shorter than kHeaderBytes, so the subtraction cannot
  // wrap. The match must be exact: a header announcing 20 bytes needs a size of 32, and a second
  // frame behind the first is refused.
  if (size - kHeaderBytes != header.bodyBytes) return Fail(error, "frame length does not match its header");
  return DecodeRequestBody(header.kind, static_cast<const uint8_t*>(bytes) + kHeaderBytes, header.bodyBytes, request,
                           error);
}

}  // namespace komuctl
