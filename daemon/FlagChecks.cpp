/*
 * Keeps an object's inode flags in one four-byte attribute and answers whether they refuse a given
 * use. Both refusal checks and the change check read through InodeFlagsOf, which switches to the
 * superuser, so the flags are found whatever the caller may read.
 */
#include "daemon/FlagChecks.h"

#include "avldup/AVLDupTree.h"
#include "daemon/Handlers.h"
#include "posix/XattrNamespaces.h"

namespace komudaemon {

uint32_t InodeFlagsOf(Session& session, vnode_id vnid) {
  if ((vnid & VIEW_CODE_MASK) != VIEW_OBJECT) return 0;  // a link view has no flags of its own
  unsigned char bytes[4] = {};
  size_t length = sizeof bytes;
  status_t status;
  {
    kernel::ScopedIdentity superuser(0, 0);
    status = session.volume.ReadAttr(vnid, komuposix::kInodeFlagsAttribute, 0, bytes, &length, 0);
  }
  if (status == B_ENTRY_NOT_FOUND) return 0;
  // A value that is not exactly four bytes counts as no flags; only a failed read reaches Errno.
  if (status != B_OK || length != sizeof bytes) {
    if (status != B_OK) Errno(status, "read inode flags");
    return 0;
  }
  // Least significant byte first, whatever the host's order: bytes 02 01 00 00 give 0x102.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

int RefusedByFlagsOf(Session& session, vnode_id vnid, komuposix::FlagUse use) {
  return komuposix::RefusedByFlags(InodeFlagsOf(session, vnid), use);
}

int RefusedByFlagsOfEntry(Session& session, vnode_id dir, const char* name, komuposix::FlagUse use) {
  vnode_id found = 0;
  status_t status;
  {
    kernel::ScopedIdentity superuser(0, 0);
    status = session.volume.Walk(dir, name, &found);
  }
  if (status != B_OK) return 0;
  int error = RefusedByFlagsOf(session, found, use);
  // Walk left a reference on found, given back once the flags are checked.
  session.volume.Put(found);
  return error;
}

int SetInodeFlags(Session& session, uid_t caller, vnode_id vnid, uint32_t requested) {
  komuhost::Volume::StatInfo info;
  status_t status = session.volume.Stat(vnid, &info);
  if (status != B_OK) return Errno(status, "FS_IOC_SETFLAGS");
  // Decides from the caller's and owner's uids; the attribute calls below run as superuser.
  if (int error = komuposix::CheckFlagsChange(caller, info.uid, InodeFlagsOf(session, vnid), requested); error != 0)
    return error;
  kernel::ScopedIdentity superuser(0, 0);
  const char* name = komuposix::kInodeFlagsAttribute;
  // Clearing removes the attribute, and one already absent counts as success.
  if (requested == 0) {
    status = session.volume.RemoveAttr(vnid, name);
    return status == B_ENTRY_NOT_FOUND ? 0 : Errno(status, "FS_IOC_SETFLAGS");
  }
  // Must mirror the byte order InodeFlagsOf decodes.
  const unsigned char bytes[4] = {static_cast<unsigned char>(requested), static_cast<unsigned char>(requested >> 8),
                                  static_cast<unsigned char>(requested >> 16),
                                  static_cast<unsigned char>(requested >> 24)};
  return Errno(session.volume.ReplaceAttr(vnid, name, B_RAW_TYPE, bytes, sizeof bytes, 0), "FS_IOC_SETFLAGS");
}

}  // namespace komudaemon
