// Test conveniences on top of the host (host/Host.h): calls by path inside the
// volume instead of by vnid, a whole query in one call, the updates queued on
// a port, and running a call as another user. A kernel offers none of these
// in this form; tests, benchmarks and fuzz targets use them to say briefly
// what they do.
//
//   komutest::TestVolume host;                      // a komuhost::Volume with more calls
//   host.Mount("MountDir=/RAM");
//   vnode_id file = 0;
//   ASSERT_EQ(host.Lookup("a/b", &file), B_OK);     // no reference left held
//
// Paths are inside the volume: "" and "/" name the root, "a/b" and "/a/b"
// alike; they are resolved by the host's Resolve, which follows links on the
// way. Thread safety: as the host's, each call may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/Harness.h"

namespace komutest {

// Runs `call` as user uid, group gid on this thread, restoring the previous
// identity afterwards.
template <typename Call>
auto AsUser(uid_t uid, gid_t gid, Call&& call) {
  kernel::ScopedIdentity identity(uid, gid);
  return call();
}

class TestVolume : public komuhost::Volume {
 public:
  // Resolve, then give the reference back: *vnid names the object, nothing is held.
  status_t Lookup(const std::string& path, vnode_id* vnid, bool followLastLink = false) {
    vnode_id found = 0;
    status_t status = Resolve(path, followLastLink, &found);
    if (status != B_OK) return status;
    Put(found);
    *vnid = found;
    return B_OK;
  }

  // The readlink slot on the object at path; the last component is not followed.
  status_t ReadLink(const std::string& path, std::string* text) {
    auto readlink = Slot(&vnode_ops::readlink);
    if (readlink == nullptr) return B_UNSUPPORTED;
    vnode_id vnid = 0;
    status_t status = Resolve(path, false, &vnid);
    if (status != B_OK) return status;
    auto caller = Caller();
    std::string buffer(1024, '\0');
    size_t size = buffer.size();
    status = readlink(ns(), NodeOf(vnid), buffer.data(), &size);
    if (status == B_OK && size > buffer.size()) {  // longer than the first guess: ask again
      buffer.assign(size, '\0');
      status = readlink(ns(), NodeOf(vnid), buffer.data(), &size);
    }
    Put(vnid);
    if (status != B_OK) return status;
    buffer.resize(size < buffer.size() ? size : buffer.size());
    *text = buffer;
    return B_OK;
  }

  // The access slot on the object at path; the last component is followed.
  status_t Access(const std::string& path, int mode) {
    auto access = Slot(&vnode_ops::access);
    if (access == nullptr) return B_UNSUPPORTED;
    vnode_id vnid = 0;
    status_t status = Resolve(path, true, &vnid);
    if (status != B_OK) return status;
    auto caller = Caller();
    status = access(ns(), NodeOf(vnid), mode);
    Put(vnid);
    return status;
  }

  // Opens a query that is not live, reads everything and closes it; the first
  // failure is answered, the close's otherwise.
  status_t RunQuery(const char* text, std::vector<DirEntry>* entries) {
    OpenQueryHandle query;
    status_t status = OpenQuery(text, &query);
    if (status != B_OK) return status;
    status = ReadRestOfQuery(query, entries);
    status_t closed = CloseQuery(&query);
    return status != B_OK ? status : closed;
  }

  // Every update queued on the port now, oldest first.
  static std::vector<QueryUpdate> TakeQueryUpdates(port_id port) {
    std::vector<QueryUpdate> updates;
    QueryUpdate update;
    while (ReadQueryUpdate(port, &update, 0) == B_OK) updates.push_back(update);
    return updates;
  }

 private:
  // The node pointer of an object's VNodeID (the file system hands out addresses).
  static void* NodeOf(vnode_id vnid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(vnid)); }
};

}  // namespace komutest
