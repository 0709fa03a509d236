// Fuzzes the control protocol's request decoder with any bytes, and carries
// out whatever decodes on a mounted volume as the daemon would (live queries
// aside, whose streams need a port reader): every request must end in exactly one kDone or kError, every reply
// must encode and decode to itself, and afterwards no vnode reference may be
// left held and no "Bug!" line logged. An input whose first byte is odd is a
// body: the header is made for it (kind from the second byte), so that
// mutations reach the request runner without first finding the length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/ControlProtocol.h"
#include "control/ControlQuery.h"
#include "control/ControlRequests.h"
#include "host/Host.h"
#include "kernel/Harness.h"
#include "tests/support/TestVolume.h"

namespace {

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "ControlRequestFuzz: %s\n", what);
    for (const std::string& line : kernel::LogLines()) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
  }
}

vnode_id g_FileVnid = 0;
vnode_id g_DirectoryVnid = 0;

// A volume with a few objects and an index for requests to find.
komuhost::Volume* World() {
  static komuhost::Volume* volume = [] {
    auto* v = new komutest::TestVolume;
    Require(v->Mount("MountDir=/RAM") == B_OK, "mount");
    komuhost::Volume::OpenFile file;
    Require(v->Create(v->rootVnid(), "f", 2, 0644, &file) == B_OK, "create f");
    v->Close(&file);
    Require(v->Mkdir(v->rootVnid(), "d", 0755) == B_OK, "mkdir d");
    vnode_id d;
    Require(v->Lookup("d", &d) == B_OK, "lookup d");
    Require(v->Lookup("f", &g_FileVnid) == B_OK, "lookup f");
    g_DirectoryVnid = d;
    Require(v->Symlink(d, "up", "../f") == B_OK, "symlink");
    Require(v->Symlink(d, "out", "/etc") == B_OK, "symlink out");
    Require(v->CreateIndex("n", 0x4C4F4E47) == B_OK, "index");
    // A directory only root may search, with a file that a QELT link in d
    // leads to, and a link cycle: the ways a user's query is checked along.
    Require(v->Mkdir(v->rootVnid(), "p", 0700) == B_OK, "mkdir p");
    vnode_id p, g;
    Require(v->Lookup("p", &p) == B_OK, "lookup p");
    Require(v->Create(p, "g", 2, 0644, &file) == B_OK, "create p/g");
    v->Close(&file);
    Require(v->Lookup("p/g", &g) == B_OK, "lookup p/g");
    Require(v->Link(d, "to-g", g) == B_OK, "link to p/g");
    Require(v->Link(p, "to-p", p) == B_OK, "link to p");
    return v;
  }();
  return volume;
}

bool SameReply(const komuctl::Reply& a, const komuctl::Reply& b) {
  return a.kind == b.kind && a.text == b.text && a.value == b.value && a.type == b.type && a.flags == b.flags &&
         a.error == b.error && a.size == b.size && a.modified == b.modified && a.created == b.created &&
         a.uid == b.uid && a.gid == b.gid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  komuhost::Volume* volume = World();
  kernel::ClearLog();
  kernel::ClearBugLines();
  std::string framed;
  if (size >= 2 && (data[0] & 1) != 0) {
    framed.assign("KOMC\x01\x00", 6);
    framed.push_back(static_cast<char>(data[1] % 10));
    framed.push_back('\0');
    uint32_t length = static_cast<uint32_t>(size - 2);
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    framed.append(reinterpret_cast<const char*>(data) + 2, size - 2);
    data = reinterpret_cast<const uint8_t*>(framed.data());
    size = framed.size();
  }
  komuctl::Request request;
  std::string error;
  if (!komuctl::DecodeRequestFrame(data, size, &request, &error)) {
    Require(!error.empty(), "a refusal without a reason");
    return 0;
  }
  // What decodes encodes back to the same bytes.
  Require(komuctl::EncodeRequest(request) == std::string(reinterpret_cast<const char*>(data), size),
          "a decoded request encodes differently");
  if (request.kind == komuctl::Kind::kQuery && (request.flags & komuctl::kLive) != 0) return 0;
  // Removing an index the world depends on would only make later inputs less interesting.
  if (request.kind == komuctl::Kind::kRemoveIndex && request.name == "n") return 0;
  komuctl::MountView mount;
  mount.volume = volume;
  mount.truePath = "/RAM";
  mount.mountPoint = "/mnt/RAM";
  int endings = 0;
  auto sink = [&](const komuctl::Reply& reply) {
    Require(endings == 0, "a reply after the last one");
    if (reply.kind == komuctl::Kind::kDone || reply.kind == komuctl::Kind::kError) ++endings;
    std::string bytes = komuctl::EncodeReply(reply);
    komuctl::Header header;
    komuctl::Reply back;
    std::string why;
    Require(komuctl::DecodeHeader(bytes.data(), bytes.size(), &header, &why), "a reply header that does not decode");
    Require(komuctl::DecodeReplyBody(header.kind, bytes.data() + komuctl::kHeaderBytes, header.bodyBytes, &back, &why) &&
                SameReply(reply, back),
            "a reply that does not survive encoding");
    return true;
  };
  const komuposix::Credentials root;  // the volume's owner, so that every request reaches the volume
  if (request.kind == komuctl::Kind::kQuery) {
    komuctl::RunQuery(mount, root, request, sink, [] { return false; });
    Require(endings == 1, "a request without its one last reply");
    // Once more as a user, whose matches each go through the permission checks.
    endings = 0;
    const komuposix::Credentials user{1000, 1000, {2000}};
    komuctl::RunQuery(mount, user, request, sink, [] { return false; });
  } else {
    komuctl::RunRequest(mount, root, request, sink);
  }
  Require(endings == 1, "a request without its one last reply");
  Require(kernel::BugLines().empty(), "a Bug! line");
  // Only the root's reference (held by the mount) and none of a request's.
  Require(kernel::VnodeReferenceCount(volume->nsid(), volume->rootVnid()) == 1, "a reference left on the root");
  Require(kernel::VnodeReferenceCount(volume->nsid(), g_FileVnid) <= 0 &&
              kernel::VnodeReferenceCount(volume->nsid(), g_DirectoryVnid) <= 0,
          "a reference left on an object");
  return 0;
}
