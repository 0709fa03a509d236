// Reading the stat of an object: KOMU_rstat and its precise extension, with
// the catch-up of a file's published size.
#include <cstring>

#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "namespace/StatOperations.h"
#include "namespace/VnodeOperations.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;

// A date as the record's seconds: the signed quotient (truncated towards
// zero), of which the low 32 bits are kept.
int32_t SecondsOf(int64_t microseconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(microseconds / MICROSECONDS_PER_SECOND)));
}

// One for the main parent, one per QELT link. The root has no main parent
// but is reachable all the same (its mount point holds it), so it counts one
// too: a link count of 0 tells programs that an object has been deleted.
// A directory (or an index) counts as Linux counts it: its name, its own
// "." and the ".." of each subdirectory; QELT links to it count nothing
// (Linux sees them as symbolic links).
int32_t LinkCountOf(const DiskVolume* volume, const FSO* fso) {
  bool named = fso->mainParent != nullptr || fso == volume->rootDirectory;
  if (CountsAsSubdirectory(fso)) {
    if (!named) return 0;
    uint32_t subdirectories = fso->kind == FSO_KIND_DIRECTORY ? fso->directory.subdirectoryCount : 0;
    return static_cast<int32_t>(2 + subdirectories);
  }
  int32_t count = named ? 1 : 0;
  for (FSO** parent = fso->extraParents; parent != nullptr && *parent != nullptr; parent++) count++;
  return count;
}

// Fills what the caller asked for from fso (under its lock, or the viewed
// object of a view, unlocked).
void FillStat(const DiskVolume* volume, void* node, const FSO* fso, bool isView, komu_stat* st,
              komu_precise_stat* precise) {
  uint64_t size = GetUserFileSize(node);
  if (st != nullptr) {
    memset(st, 0, sizeof(*st));
    uint32_t mode = isView ? FAKE_SYMBOLIC_LINK_MODE : fso->mode;
    if (VolumeIsReadOnly(volume)) mode = (mode & ~0xFFu) | (mode & READ_ONLY_MODE_LOW_BYTE_MASK);
    st->dev = volume->nsid;
    st->ino = static_cast<int64_t>(Low32(node));
    st->mode = mode;
    st->nlink = isView ? 0 : LinkCountOf(volume, fso);
    st->uid = fso->uid;
    st->gid = fso->gid;
    st->size = static_cast<int64_t>(size);
    st->rdev = !isView && fso->kind == FSO_KIND_FILE ? static_cast<int32_t>(fso->file.deviceNumber) : 0;
    st->blksize = STAT_BLOCK_SIZE;
    st->atime = SecondsOf(fso->accessDate);
    st->mtime = SecondsOf(ModificationDateOf(fso));
    st->ctime = SecondsOf(fso->statusChangeDate);
    st->crtime = SecondsOf(fso->creationDate);
  }
  if (precise != nullptr) {
    precise->accessDate = fso->accessDate;
    precise->modificationDate = fso->modificationDate;
    precise->statusChangeDate = fso->statusChangeDate;
    precise->creationDate = fso->creationDate;
    precise->size = size;
    precise->heldBytes = isView || fso->kind != FSO_KIND_FILE ? 0 : fso->file.heldSize;
  }
}

// Requires the read lock of fso. When a file's size is behind its data,
// trades the read lock for the write lock and publishes the size. Answers 0
// with *writeLocked telling which lock is held, or a status with nothing held.
status_t CatchUpFileSize(const char* operation, DiskVolume* volume, FSO* fso, bool* writeLocked) {
  *writeLocked = false;
  if (fso->kind != FSO_KIND_FILE || !FileChangePending(fso)) return B_OK;
  // Not ConvertReadLockToWriteLock: two stats of one file would each hold a
  // reader's unit while waiting for all the others, and time out in turn.
  ReadUnlock(fso);
  if (WriteLock(fso) == B_OK) {
    *writeLocked = true;
    if (FileChangePending(fso)) {
      PublishFileSize(operation, volume, fso, kernel::system_time());
    }
    return B_OK;
  }
  status_t status = ReadLock(fso);
  if (status != B_OK) {
    kernel::dprintf("%s unable to get read lock for %s.\n", operation, FSOAsString(fso));
  }
  return status;
}

int StatNode(const char* operation, void* ns, void* node, komu_stat* st, komu_precise_stat* precise) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("%s: invalid input disk volume pointer $%X.\n", operation, Low32(volume));
    return B_ERROR;
  }
  bool isView = false;
  FSO* fso = ValidFSOOfNode(node, &isView);
  if (fso == nullptr) {
    kernel::dprintf("%s: invalid input FSO pointer $%X.\n", operation, Low32(node));
    return B_ERROR;
  }
  if (isView) {
    FillStat(volume, node, fso, true, st, precise);
    return B_OK;
  }
  status_t status = ReadLock(fso);
  if (status != B_OK) {
    kernel::dprintf("%s unable to get read lock for %s.\n", operation, FSOAsString(fso));
    return status;
  }
  bool writeLocked = false;
  status = CatchUpFileSize(operation, volume, fso, &writeLocked);
  if (status != B_OK) return status;
  FillStat(volume, node, fso, false, st, precise);
  if (writeLocked) {
    WriteUnlock(fso);
  } else {
    ReadUnlock(fso);
  }
  return B_OK;
}

}  // namespace

int KOMU_rstat(void* ns, void* node, komu_stat* st) {
  if (st == nullptr) {
    kernel::dprintf("KOMU_rstat: NULL stat pointer provided by caller.\n");
    return B_ERROR;
  }
  return StatNode("KOMU_rstat", ns, node, st, nullptr);
}

int KOMU_rstat_precise(void* ns, void* node, komu_stat* st, komu_precise_stat* precise) {
  if (precise == nullptr) {
    kernel::dprintf("KOMU_rstat_precise: NULL precise stat pointer provided by caller.\n");
    return B_ERROR;
  }
  return StatNode("KOMU_rstat_precise", ns, node, st, precise);
}
