// The control protocol's frames, socket names and socket-name reply, and the
// mount table reader, without a mount.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/ControlProtocol.h"
#include "control/Discovery.h"
#include "control/MountTable.h"
#include "control/SocketAddress.h"

namespace {

using komuctl::Kind;
using komuctl::Request;

// Checks that encoded requests and replies decode to the same values, that malformed request
// frames are refused with a message, and that mount table lines yield their numbers, owner and
// options. U32, Field, Body and Frame write the wire format by hand, least significant byte first,
// so that a test can state a wrong length, kind or version. They nest: Field puts a byte count
// before its bytes, Body joins the fields in the order the decoder reads them, and Frame sets the
// header in front.
std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
// The count covers the bytes alone, not itself: "n" becomes 01 00 00 00 6e, and an empty text
// still takes four zero bytes.
std::string Field(const std::string& bytes) { return U32(static_cast<uint32_t>(bytes.size())) + bytes; }
// A frame of kind with the given body, its length as the header says it.
std::string Frame(uint16_t kind, const std::string& body, uint32_t length, uint16_t version = komuctl::kVersion) {
  // The header is 12 bytes: magic at 0, version at 4, kind at 6 and body length at 8. The length
  // is written as given and not measured, which lets a case claim more or fewer bytes than follow.
  std::string frame = "KOMC";
  frame.push_back(static_cast<char>(version & 0xff));
  frame.push_back(static_cast<char>(version >> 8));
  frame.push_back(static_cast<char>(kind & 0xff));
  frame.push_back(static_cast<char>(kind >> 8));
  return frame + U32(length) + body;
}
std::string Body(const std::string& path, const std::string& name, uint32_t type, uint32_t flags,
                 const std::string& value) {
  // Body("a/b", "n", 1, 0, "v") comes to 7 + 5 + 4 + 4 + 5 = 25 bytes, the fields counting four
  // bytes each for their length.
  return Field(path) + Field(name) + U32(type) + U32(flags) + Field(value);
}

TEST(ControlProtocol, RequestsAndRepliesSurviveEncoding) {
  Request request;
  request.kind = Kind::kWriteAttr;
  request.path = "dir/file with blanks";
  request.name = "an attribute";
  request.type = 0x4C4F4E47;
  // The NUL and the 0xff byte show that a value is carried by its count and not as text; the count
  // of 4 keeps the leading NUL from ending the string here.
  request.value = std::string("\0\1\2\xff", 4);
  std::string frame = komuctl::EncodeRequest(request);
  Request decoded;
  std::string error;
  ASSERT_TRUE(komuctl::DecodeRequestFrame(frame.data(), frame.size(), &decoded, &error)) << error;
  EXPECT_EQ(decoded.kind, request.kind);
  EXPECT_EQ(decoded.path, request.path);
  EXPECT_EQ(decoded.name, request.name);
  EXPECT_EQ(decoded.type, request.type);
  EXPECT_EQ(decoded.value, request.value);

  komuctl::Reply reply;
  reply.kind = Kind::kEntry;
  reply.text = "name";
  reply.value = std::string("\0x", 2);
  reply.type = 7;
  reply.flags = komuctl::kStops;
  // The numbers from here on are picked to expose a lost sign or a cut width: error and size are
  // negative, 1LL << 40 does not fit in 32 bits, and the uid 4000000000 is beyond a signed 32-bit
  // integer.
  reply.error = -5;
  reply.size = -1;
  reply.modified = 1LL << 40;
  reply.created = 3;
  reply.uid = 4000000000u;
  reply.gid = 9;
  std::string bytes = komuctl::EncodeReply(reply);
  komuctl::Header header;
  ASSERT_TRUE(komuctl::DecodeHeader(bytes.data(), bytes.size(), &header, &error)) << error;
  // This has to hold before the body is decoded, since the next call takes bodyBytes as the number
  // of bytes it may read behind the header.
  ASSERT_EQ(header.bodyBytes, bytes.size() - komuctl::kHeaderBytes);
  komuctl::Reply back;
  ASSERT_TRUE(komuctl::DecodeReplyBody(header.kind, bytes.data() + komuctl::kHeaderBytes, header.bodyBytes, &back,
                                       &error)) << error;
  EXPECT_EQ(back.kind, reply.kind);
  EXPECT_EQ(back.text, reply.text);
  EXPECT_EQ(back.value, reply.value);
  EXPECT_EQ(back.type, reply.type);
  EXPECT_EQ(back.flags, reply.flags);
  EXPECT_EQ(back.error, reply.error);
  EXPECT_EQ(back.size, reply.size);
  EXPECT_EQ(back.modified, reply.modified);
  EXPECT_EQ(back.created, reply.created);
  EXPECT_EQ(back.uid, reply.uid);
  EXPECT_EQ(back.gid, reply.gid);
}

TEST(ControlProtocol, MalformedRequestsAreRefused) {
  const uint16_t write = static_cast<uint16_t>(Kind::kWriteAttr);
  const uint16_t list = static_cast<uint16_t>(Kind::kListIndices);
  const std::string good = Body("a/b", "n", 1, 0, "v");
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"empty", ""},
      {"short header", Frame(write, good, static_cast<uint32_t>(good.size())).substr(0, 11)},
      {"wrong magic", "KOMX" + Frame(write, good, static_cast<uint32_t>(good.size())).substr(4)},
      {"wrong version", Frame(write, good, static_cast<uint32_t>(good.size()), 2)},
      {"unknown kind", Frame(77, good, static_cast<uint32_t>(good.size()))},
      {"a reply kind", Frame(static_cast<uint16_t>(Kind::kDone), good, static_cast<uint32_t>(good.size()))},
      {"length over the limit", Frame(write, good, static_cast<uint32_t>(komuctl::kMaxBodyBytes + 1))},
      {"length past the bytes", Frame(write, good, static_cast<uint32_t>(good.size() + 1))},
      {"bytes past the length", Frame(write, good + "x", static_cast<uint32_t>(good.size()))},
      {"field past the body", Frame(write, good.substr(0, good.size() - 1), static_cast<uint32_t>(good.size() - 1))},
      {"trailing bytes", Frame(write, good + "x", static_cast<uint32_t>(good.size() + 1))},
      {"field length huge", Frame(write, U32(0xffffffffu) + good, static_cast<uint32_t>(good.size() + 4))},
      {"name too long", Frame(write, Body("a", std::string(256, 'n'), 1, 0, "v"), 0)},
      {"NUL in path", Frame(write, Body(std::string("a\0b", 3), "n", 1, 0, "v"), 0)},
      {"NUL in name", Frame(write, Body("a", std::string("n\0", 2), 1, 0, "v"), 0)},
      {"dot-dot component", Frame(write, Body("a/../../etc", "n", 1, 0, "v"), 0)},
      {"dot-dot alone", Frame(write, Body("..", "n", 1, 0, "v"), 0)},
      {"dot component", Frame(write, Body("./a", "n", 1, 0, "v"), 0)},
      {"missing name", Frame(write, Body("a", "", 1, 0, "v"), 0)},
      {"unknown flag", Frame(write, Body("a", "n", 1, 1, "v"), 0)},
      {"field the kind does not take", Frame(list, Body("a", "", 0, 0, ""), 0)},
      {"query without text", Frame(static_cast<uint16_t>(Kind::kQuery), Body("", "", 0, 0, ""), 0)},
      {"query with NUL", Frame(static_cast<uint16_t>(Kind::kQuery), Body("", "", 0, 0, std::string("a\0", 2)), 0)},
      {"query under ..", Frame(static_cast<uint16_t>(Kind::kQuery), Body("a/..", "", 0, 0, "size>1"), 0)},
      {"query with a name", Frame(static_cast<uint16_t>(Kind::kQuery), Body("a", "n", 0, 0, "size>1"), 0)},
  };
  for (Case& c : cases) {
    // Frames built with length 0 get their true length here.
    if (c.frame.size() >= komuctl::kHeaderBytes && c.frame.substr(8, 4) == U32(0) &&
        c.frame.size() > komuctl::kHeaderBytes)
      c.frame = c.frame.substr(0, 8) + U32(static_cast<uint32_t>(c.frame.size() - komuctl::kHeaderBytes)) +
                c.frame.substr(12);
    Request request;
    std::string error;
    EXPECT_FALSE(komuctl::DecodeRequestFrame(c.frame.data(), c.frame.size(), &request, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // The good body itself decodes, so the cases above fail for their own fault.
  std::string frame = Frame(write, good, static_cast<uint32_t>(good.size()));
  Request request;
  std::string error;
  EXPECT_TRUE(komuctl::DecodeRequestFrame(frame.data(), frame.size(), &request, &error)) << error;
  // A query restricted to a directory is a query with a path.
  frame = Frame(static_cast<uint16_t>(Kind::kQuery), Body("a/b", "", 0, komuctl::kLive, "size>1"), 0);
  frame = frame.substr(0, 8) + U32(static_cast<uint32_t>(frame.size() - komuctl::kHeaderBytes)) + frame.substr(12);
  ASSERT_TRUE(komuctl::DecodeRequestFrame(frame.data(), frame.size(), &request, &error)) << error;
  EXPECT_EQ(request.path, "a/b");
}

TEST(ControlProtocol, MountInfoLinesGiveDeviceOwnerAndAllowOther) {
  komuctl::MountEntry entry;
  ASSERT_TRUE(komuctl::ParseMountInfoLine(
      "1234 28 0:112 / /tmp/with\\040blank\\134x rw,nosuid,nodev,relatime shared:1 - fuse.komufs komufs "
      "rw,user_id=1000,group_id=1000,allow_other",
      &entry));
  EXPECT_EQ(entry.mountId, 1234u);
  EXPECT_EQ(entry.major, 0u);
  EXPECT_EQ(entry.minor, 112u);
  EXPECT_EQ(entry.mountPoint, "/tmp/with blank\\x");
  EXPECT_EQ(entry.fsType, "fuse.komufs");
  EXPECT_EQ(entry.owner, 1000u);
  EXPECT_TRUE(entry.allowOther);
  ASSERT_TRUE(komuctl::ParseMountInfoLine("30 1 8:1 / / rw - ext4 /dev/sda1 rw,errors=remount-ro", &entry));
  EXPECT_EQ(entry.major, 8u);
  EXPECT_EQ(entry.minor, 1u);
  EXPECT_FALSE(entry.allowOther);
  EXPECT_EQ(entry.owner, 0u);
  EXPECT_FALSE(komuctl::ParseMountInfoLine("30 1 8x1 / / rw - ext4 /dev/sda1 rw", &entry));
  EXPECT_FALSE(komuctl::ParseMountInfoLine("30 1 8:1 / / rw ext4 /dev/sda1 rw", &entry));
  EXPECT_FALSE(komuctl::ParseMountInfoLine("3x 1 8:1 / / rw - ext4 /dev/sda1 rw", &entry));
}

TEST(ControlProtocol, SocketNamesAreRandomAndOfOneForm) {
  std::string first, second, error;
  ASSERT_TRUE(komuctl::RandomSocketName(&first, &error)) << error;
  ASSERT_TRUE(komuctl::RandomSocketName(&second, &error)) << error;
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), std::strlen(komuctl::kSocketPrefix) + komuctl::kRandomHexDigits);
  EXPECT_TRUE(komuctl::IsRandomSocketName(first)) << first;
  const std::string others[] = {
      "komufs-control/0:112/1234",                           // the old name from the device number
      "komufs-control/0123456789abcdef0123456789abcde",      // a digit short
      "komufs-control/0123456789abcdef0123456789abcdeF",     // not lower-case hex
      std::string("komufs-control/0123456789abcdef0123456789abcde\0", 47),
      "komufs-contrXl/0123456789abcdef0123456789abcdef",
  };
  for (const std::string& name : others) EXPECT_FALSE(komuctl::IsRandomSocketName(name)) << name;
}

TEST(ControlProtocol, TheSocketNameReplyCarriesExactlyTheName) {
  // The kernel copies out what the command says: a read of the whole reply.
  EXPECT_EQ(_IOC_DIR(komuctl::kSocketNameIoctl), static_cast<unsigned>(_IOC_READ));
  EXPECT_EQ(_IOC_SIZE(komuctl::kSocketNameIoctl), sizeof(komuctl::SocketNameReply));
  std::string name, error;
  ASSERT_TRUE(komuctl::RandomSocketName(&name, &error));
  komuctl::SocketNameReply reply;
  ASSERT_TRUE(komuctl::EncodeSocketNameReply(name, &reply));
  std::string back;
  ASSERT_TRUE(komuctl::DecodeSocketNameReply(reply, &back, &error)) << error;
  EXPECT_EQ(back, name);
  EXPECT_FALSE(komuctl::EncodeSocketNameReply("", &reply));
  EXPECT_FALSE(komuctl::EncodeSocketNameReply(std::string(komuctl::kMaxSocketNameBytes + 1, 'x'), &reply));
  ASSERT_TRUE(komuctl::EncodeSocketNameReply(std::string(komuctl::kMaxSocketNameBytes, 'x'), &reply));
  EXPECT_TRUE(komuctl::DecodeSocketNameReply(reply, &back, &error));
  EXPECT_EQ(back.size(), komuctl::kMaxSocketNameBytes);
  // What a reply must not be taken for.
  komuctl::SocketNameReply wrongVersion = reply, noName = reply, tooLong = reply;
  wrongVersion.version = komuctl::kDiscoveryVersion + 1;
  noName.nameBytes = 0;
  tooLong.nameBytes = komuctl::kMaxSocketNameBytes + 1;
  for (const komuctl::SocketNameReply& bad : {wrongVersion, noName, tooLong})
    EXPECT_FALSE(komuctl::DecodeSocketNameReply(bad, &back, &error));
}

}  // namespace
