// What a request handler answers, and the one place that sends it.
//
// Handlers (daemon/Handlers.h) never talk to libfuse: each returns a Reply,
// one of the typed answers below, and the FUSE glue (Operations.cpp) hands it
// to SendReply, which encodes it, sends it, and then settles what the answer
// leaves behind (FinishReply):
//
//   answer               sent as             a send that failed undoes        after the send
//   ErrnoReply           an error (0: ok)    -                                its Afterwards
//   EntryReply           an entry            the NodeTable's lookup (Forget)  -
//   CreateReply          an entry + handle   the lookup; the handle closed    a handle-less one (fh 0) closed
//   AttrReply            attributes          -                                -
//   DataReply            bytes               -                                its Afterwards
//   WriteReply           a byte count        -                                its Afterwards
//   FileOpenReply        an open handle      the handle closed and freed      -
//   DirectoryOpenReply   an open handle      the handle closed and freed      -
//   StatfsReply          statfs              -                                -
//   XattrSizeReply       a value's size      -                                -
//   LinkReply            a link text         -                                -
//   ListingReply         directory entries   - (readdirplus: see below)       -
//   IoctlReply           an ioctl's bytes    -                                -
//   LseekReply           a position          -                                -
//   NoReply              nothing (forget)    -                                -
//
// A send fails when the request was interrupted: the kernel then takes
// nothing and counts nothing. The entries of a readdirplus listing are
// counted as they are added, and a listing that is lost is not undone: their
// lookups stay counted until the unmount.
//
// Ownership: a Reply that carries a handle or a lookup owns them until it is
// sent or finished; one dropped unfinished leaks them (tests finish theirs
// with FinishReply).
//
// Thread safety: a Reply belongs to the request's thread; SendReply and
// FinishReply use only the Session's thread-safe members.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "daemon/Handles.h"
#include "daemon/Session.h"

namespace komudaemon {

// A node as a reply hands it to the kernel.
struct Entry {
  vnode_id vnid = 0;        // the node; 0 for none (a negative entry)
  uint64_t node = 0;        // FUSE's node number; 0: the kernel counts no lookup
  uint64_t generation = 0;
  struct stat attr {};
  double attrTimeout = 0;   // seconds
  double entryTimeout = 0;  // seconds
};

// What a request leaves to do once its answer is out, so that the program
// that waits for the answer goes on meanwhile.
struct Afterwards {
  // Attributes the request changed without a notification (the access date
  // a close sets), to invalidate; 0 for none.
  vnode_id staleAttributes = 0;
  // A file the request opened for itself, to close as the request's own
  // change of its attributes (the size a close publishes); none when its
  // cookie is nullptr.
  komuhost::Volume::OpenFile closeFile;
};

struct ErrnoReply {
  int error = 0;  // 0: done
  Afterwards after;
};

// An entry whose lookup the NodeTable counts already (unless entry.node is 0).
struct EntryReply {
  Entry entry;
};

// A file made and opened; the entry counted as for EntryReply.
struct CreateReply {
  Entry entry;
  FileHandle* handle = nullptr;  // the open file
  // true: handle is registered in Session::openFiles and is the kernel's fh;
  // false: the kernel gets fh 0 and handle is closed once the answer is out.
  bool daemonHandle = true;
  const char* name = nullptr;    // the new file's name, for the log
};

struct AttrReply {
  struct stat attr {};
  double timeout = 0;  // seconds
};

// Bytes: either the reply's own buffer, or data..data+size that the handler
// keeps valid until the reply is sent (data != nullptr).
struct DataReply {
  std::vector<char> buffer;
  const char* data = nullptr;
  size_t size = 0;
  Afterwards after;

  const char* bytes() const { return data != nullptr ? data : buffer.data(); }
  size_t length() const { return data != nullptr ? size : buffer.size(); }
};

struct WriteReply {
  size_t count = 0;
  Afterwards after;
};

// An open handle registered in Session::openFiles / openDirectories.
struct FileOpenReply {
  FileHandle* handle = nullptr;
};
struct DirectoryOpenReply {
  DirectoryHandle* handle = nullptr;
};

struct StatfsReply {
  struct statvfs st {};
};

struct XattrSizeReply {
  size_t size = 0;
};

struct LinkReply {
  std::string text;
};

// Directory entries in the kernel's format, as ListingBuffer made them.
struct ListingReply {
  std::vector<char> bytes;
};

// An ioctl's answer: result 0 and the bytes it copies out.
struct IoctlReply {
  std::vector<char> bytes;
};

// SEEK_DATA's or SEEK_HOLE's answer.
struct LseekReply {
  off_t position = 0;
};

struct NoReply {};

using Reply = std::variant<ErrnoReply, EntryReply, CreateReply, AttrReply, DataReply, WriteReply, FileOpenReply,
                           DirectoryOpenReply, StatfsReply, XattrSizeReply, LinkReply, ListingReply, IoctlReply,
                           LseekReply, NoReply>;

inline Reply ErrorReply(int error) { return ErrnoReply{error, {}}; }

// Fills the answer to one readdir or readdirplus: entries in the kernel's
// format, up to the size the kernel asked for.
class ListingBuffer {
 public:
  explicit ListingBuffer(size_t size) : bytes_(size) {}
  // Adds name (of FUSE node `node`), whose successor is at offset next.
  // false when it does not fit, and nothing was added.
  bool Add(const char* name, uint64_t node, off_t next);
  // The same with the whole entry (readdirplus); an entry whose node is 0 is
  // counted as no lookup by the kernel.
  bool AddPlus(const char* name, const Entry& entry, off_t next);
  bool empty() const { return used_ == 0; }
  ListingReply Take();

 private:
  std::vector<char> bytes_;
  size_t used_ = 0;
};

// Encodes reply, sends it as the answer to req (fi: the request's file info,
// for the answers that hand a handle back) and finishes it.
void SendReply(fuse_req_t req, Session& session, Reply&& reply, fuse_file_info* fi = nullptr);

// What follows the send of reply: when the kernel did not get it
// (delivered false), the undoing of what it handed over; then the steps
// after every answer (see the table above).
void FinishReply(Session& session, Reply& reply, bool delivered);

}  // namespace komudaemon
