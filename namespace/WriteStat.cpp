// Changing the stat of an object: KOMU_wstat and its precise extension. Both
// run the same path; they differ only in where the dates come from.
#include "attrindex/IndexMaintenance.h"
#include "filedata/FileOperations.h"
#include "kernel/Kernel.h"
#include "namespace/StatOperations.h"
#include "namespace/StatSizeChange.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"

namespace {

constexpr int64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr int WRITE_ACCESS = 2;
constexpr uint32_t LOW_MODE_BITS = 0xFFF;  // set-user-id, set-group-id, sticky, rwx of the three classes

// The mask bits that read the stat record and those that read the dates.
constexpr uint32_t RECORD_FIELDS = WSTAT_MODE | WSTAT_UID | WSTAT_GID | WSTAT_SIZE;
constexpr uint32_t DATE_FIELDS = WSTAT_ATIME | WSTAT_MTIME | WSTAT_CRTIME | KOMU_WSTAT_CTIME;
// What KOMU_wstat acts on; every other bit of its mask is ignored (the
// extension's bits among them).
constexpr uint32_t WSTAT_KNOWN_BITS = RECORD_FIELDS | WSTAT_ATIME | WSTAT_MTIME | WSTAT_CRTIME;

// One settable date, in the order the mask bits are worked through.
struct SettableDate {
  uint32_t maskBit;
  uint32_t nowBit;     // the precise call's "set to now" bit
  uint32_t dateMask;   // for SetFSODatesExactly
  const char* name;    // in the refusal messages
};
constexpr SettableDate SETTABLE_DATES[] = {
    {WSTAT_ATIME, KOMU_WSTAT_ATIME_NOW, DATE_MASK_ACCESS, "access time"},
    {WSTAT_MTIME, KOMU_WSTAT_MTIME_NOW, DATE_MASK_MODIFICATION, "modification time"},
    {WSTAT_CRTIME, 0, DATE_MASK_CREATION, "creation time"},
};

int64_t RequestedDate(const komu_precise_times& times, uint32_t maskBit) {
  switch (maskBit) {
    case WSTAT_ATIME: return times.accessDate;
    case WSTAT_MTIME: return times.modificationDate;
    default: return times.creationDate;
  }
}

// What a call changed.
struct StatChanges {
  bool any = false;
  bool modificationDateSet = false;  // by WSTAT_MTIME or KOMU_WSTAT_MTIME_NOW
};

status_t ChangeDate(DiskVolume* volume, FSO* fso, const SettableDate& date, uint32_t mask,
                    const komu_precise_times* times, bool isOwnerOrRoot) {
  bool toNow = (mask & date.nowBit) != 0;
  if (!isOwnerOrRoot) {
    // Setting a date to now only claims that the object was touched, which
    // anybody who may write it can do anyway.
    status_t status = toNow ? PermissionAllowed(volume, fso, WRITE_ACCESS) : B_NOT_ALLOWED;
    if (status != B_OK) {
      if (toNow) {
        kernel::dprintf("KOMU_wstat: Need to be owner or root or have write permission to set the %s of %s to now.\n",
                        date.name, FSOAsString(fso));
      } else {
        kernel::dprintf("KOMU_wstat: Need to be owner or root to change %s of %s.\n", date.name, FSOAsString(fso));
      }
      return status;
    }
  }
  bigtime_t newDate = toNow ? kernel::real_time_clock_usecs() : RequestedDate(*times, date.maskBit);
  SetFSODatesExactly(volume, fso, date.dateMask, newDate);
  return B_OK;
}

// Works through the mask in its fixed order under fso's write lock, stopping
// at the first refusal. *changes tells what was changed.
status_t ApplyStatChanges(DiskVolume* volume, FSO* fso, const komu_stat* st, uint32_t mask,
                          const komu_precise_times* times, StatChanges* changes) {
  const uid_t caller = kernel::geteuid();
  // A caller the host has checked was allowed each change by the POSIX rules.
  const bool isRoot = caller == 0 || kernel::CallerAccessChecked();
  const bool isOwnerOrRoot = isRoot || caller == fso->uid;
  if (mask & WSTAT_MODE) {
    if (!isOwnerOrRoot) {
      kernel::dprintf("KOMU_wstat: Need to be owner or root to change mode of %s.\n", FSOAsString(fso));
      return B_NOT_ALLOWED;
    }
    StoreMode_locked(fso, (fso->mode & ~LOW_MODE_BITS) | (st->mode & LOW_MODE_BITS));
    changes->any = true;
  }
  if (mask & WSTAT_UID) {
    if (!isRoot) {
      kernel::dprintf("KOMU_wstat: Need to be root to change owner of %s.\n", FSOAsString(fso));
      return B_NOT_ALLOWED;
    }
    StoreUid_locked(fso, st->uid);
    changes->any = true;
  }
  if (mask & WSTAT_GID) {
    if (!isOwnerOrRoot) {
      kernel::dprintf("KOMU_wstat: Need to be owner or root to change group of %s.\n", FSOAsString(fso));
      return B_NOT_ALLOWED;
    }
    StoreGid_locked(fso, st->gid);
    changes->any = true;
  }
  if (mask & WSTAT_SIZE) {
    status_t status = PermissionAllowed(volume, fso, WRITE_ACCESS);
    if (status != B_OK) {
      kernel::dprintf("KOMU_wstat: Need to have write permission to change size of %s.\n", FSOAsString(fso));
      return status;
    }
    if (fso->kind != FSO_KIND_FILE) {
      kernel::dprintf("KOMU_wstat: Can only change size of files, got %s.\n", FSOAsString(fso));
      return B_IS_A_DIRECTORY;
    }
    if (IsSpecialFile(fso)) {
      kernel::dprintf("KOMU_wstat: %s holds no data, its size stays 0.\n", FSOAsString(fso));
      return B_BAD_VALUE;
    }
    changes->any = true;  // past its checks: announced even when the growth fails
    status = ChangeFileSizeLocked(volume, fso, st->size);
    if (status != B_OK) return status;
  }
  for (const SettableDate& date : SETTABLE_DATES) {
    if ((mask & (date.maskBit | date.nowBit)) == 0) continue;
    status_t status = ChangeDate(volume, fso, date, mask, times, isOwnerOrRoot);
    if (status != B_OK) return status;
    changes->any = true;
    if (date.maskBit == WSTAT_MTIME) {
      changes->modificationDateSet = true;
      // The date asked for replaces that of earlier writes.
      if (fso->kind == FSO_KIND_FILE) fso->file.contentsChangePending = 0;
    }
  }
  if (mask & KOMU_WSTAT_CTIME_NOW) {
    SetFSODatesExactly(volume, fso, DATE_MASK_STATUS_CHANGE, kernel::real_time_clock_usecs());
    changes->any = true;
  }
  if (mask & KOMU_WSTAT_CTIME) {
    if (caller != 0) {
      kernel::dprintf("KOMU_wstat: Need to be root to restore the status change date of %s.\n", FSOAsString(fso));
      return B_NOT_ALLOWED;
    }
    changes->any = true;  // set by ChangeStat once the change was announced
  }
  return B_OK;
}

// Announces a change and publishes a file's size. The size index update
// comes last, so publishing a size sets the modification date to now after
// any date the caller gave, unless keepModificationDate: then the date the
// caller set stands (the size still moves in the index).
void AnnounceStatChange(DiskVolume* volume, FSO* fso, bool keepModificationDate) {
  status_t status = kernel::notify_listener(B_STAT_CHANGED, volume->nsid, 0, 0, VnodeIDOf(fso), nullptr);
  if (status != B_OK) {
    kernel::dprintf("KOMU_wstat: B_STAT_CHANGED notification for %s, error code %d.\n", FSOAsString(fso),
                    static_cast<int>(status));
  }
  if (fso->kind == FSO_KIND_FILE) {
    bigtime_t modificationDate = fso->modificationDate;
    PublishFileSizeAndContents(volume, fso);
    if (keepModificationDate && fso->modificationDate != modificationDate) {
      SetFSODatesExactly(volume, fso, DATE_MASK_MODIFICATION, modificationDate);
    }
    fso->file.lastSizeNotifyTime = kernel::system_time();
    fso->file.sizeChangePending = 0;
  }
}

// recordsPresent: the caller has every record the mask reads. datesAskedStand:
// a modification date set by this call is not replaced by the publication of
// a size.
int ChangeStat(void* ns, void* node, const komu_stat* st, uint32_t mask, const komu_precise_times* times,
               bool recordsPresent, bool datesAskedStand) {
  DiskVolume* volume = static_cast<DiskVolume*>(ns);
  if (!IsValidVolume(volume)) {
    kernel::dprintf("KOMU_wstat: invalid input disk volume pointer $%X.\n", Low32(volume));
    return B_ERROR;
  }
  if (ViewCodeOf(node) != VIEW_OBJECT) {
    kernel::dprintf("KOMU_wstat: Fake objects like %s don't have settable stat info.\n", FSOAsString(node));
    return B_FILE_ERROR;
  }
  FSO* fso = static_cast<FSO*>(node);
  if (!IsValidFSO(fso)) {
    kernel::dprintf("KOMU_wstat: invalid input FSO pointer $%X.\n", Low32(node));
    return B_ERROR;
  }
  if (!recordsPresent) {
    kernel::dprintf("KOMU_wstat: NULL stat buffer pointer.\n");
    return B_ERROR;
  }
  if (VolumeIsReadOnly(volume)) {
    kernel::dprintf("KOMU_wstat: can't change %s info on a read-only file system.\n", FSOAsString(fso));
    return B_READ_ONLY_DEVICE;
  }
  status_t status = WriteLock(fso);
  if (status != B_OK) {
    kernel::dprintf("KOMU_wstat unable to get write lock for %s.\n", FSOAsString(fso));
    return status;
  }
  StatChanges changes;
  status = ApplyStatChanges(volume, fso, st, mask, times, &changes);
  if (changes.any) AnnounceStatChange(volume, fso, datesAskedStand && changes.modificationDateSet);
  // Last, so that nothing this call did dates the object after it.
  if (status == B_OK && (mask & KOMU_WSTAT_CTIME) != 0)
    SetFSODatesExactly(volume, fso, DATE_MASK_STATUS_CHANGE, times->statusChangeDate);
  WriteUnlock(fso);
  return status;
}

}  // namespace

int KOMU_wstat(void* ns, void* node, const komu_stat* st, uint32_t mask) {
  komu_precise_times times{};
  if (st != nullptr) {
    times.accessDate = static_cast<int64_t>(st->atime) * MICROSECONDS_PER_SECOND;
    times.modificationDate = static_cast<int64_t>(st->mtime) * MICROSECONDS_PER_SECOND;
    times.creationDate = static_cast<int64_t>(st->crtime) * MICROSECONDS_PER_SECOND;
  }
  return ChangeStat(ns, node, st, mask & WSTAT_KNOWN_BITS, &times, st != nullptr, false);
}

int KOMU_wstat_precise(void* ns, void* node, const komu_stat* st, uint32_t mask, const komu_precise_times* times) {
  bool recordsPresent = (st != nullptr || (mask & RECORD_FIELDS) == 0) && (times != nullptr || (mask & DATE_FIELDS) == 0);
  return ChangeStat(ns, node, st, mask, times, recordsPresent, true);
}
