// Stat and volume information through fs_entry (see Host.h), with the records
// decoded from their bytes: a field read at the wrong offset shows up here.
#include <cstring>

#include "host/HeldVnode.h"
#include "host/Host.h"
#include "host/RecordBytes.h"
#include "volume/HostFacing.h"

namespace komuhost {

namespace {

// Hands visit each field of the stat record with its offset, in layout order.
template <typename Info, typename Visit>
void EachStatField(Info& info, Visit visit) {
  // The gap to the next offset is the room a field has: ino at 4 and mode at 12 leave ino 8 bytes.
  // The size of the StatInfo member decides how many bytes are copied, so widening a member would
  // make it overlap its neighbour.
  visit(0, info.dev);
  visit(4, info.ino);
  visit(12, info.mode);
  visit(16, info.nlink);
  visit(20, info.uid);
  visit(24, info.gid);
  visit(28, info.size);
  visit(36, info.rdev);
  visit(40, info.blksize);
  visit(44, info.atime);
  visit(48, info.mtime);
  visit(52, info.ctime);
  visit(56, info.crtime);
}

// Copies the record to plain bytes first, then picks each field out with memcpy, since an offset
// such as 28 for size is not a multiple of 8 and could not be read through an aligned 8-byte
// pointer.
Volume::StatInfo DecodeStat(const komu_stat& record) {
  uint8_t bytes[sizeof(komu_stat)];
  memcpy(bytes, &record, sizeof(bytes));
  Volume::StatInfo info;
  EachStatField(info, [&](size_t offset, auto& field) { memcpy(&field, bytes + offset, sizeof(field)); });
  return info;
}

komu_stat EncodeStat(const Volume::StatInfo& info) {
  // Cleared first, so that bytes no visit writes reach the file system as zeros.
  uint8_t bytes[sizeof(komu_stat)] = {};
  // Info is deduced as const here and as non-const in DecodeStat, which lets one table of offsets
  // serve both directions.
  EachStatField(info, [&](size_t offset, const auto& field) { memcpy(bytes + offset, &field, sizeof(field)); });
  komu_stat record;
  memcpy(&record, bytes, sizeof(bytes));
  return record;
}

Volume::FSInfo DecodeFSInfo(const fs_info& record) {
  uint8_t bytes[sizeof(fs_info)];
  memcpy(bytes, &record, sizeof(bytes));
  Volume::FSInfo info;
  // The numbers from blockSize on lie 8 bytes apart, the last at 56, so the texts begin at 64.
  // Each text starts where the one before ends: 64 + 128 = 192 and 192 + 256 = 448.
  info.dev = FieldAt<int32_t>(bytes, 0);
  info.root = FieldAt<int64_t>(bytes, 4);
  info.flags = FieldAt<uint32_t>(bytes, 12);
  info.blockSize = FieldAt<int64_t>(bytes, 16);
  info.ioSize = FieldAt<int64_t>(bytes, 24);
  info.totalBlocks = FieldAt<int64_t>(bytes, 32);
  info.freeBlocks = FieldAt<int64_t>(bytes, 40);
  info.totalNodes = FieldAt<int64_t>(bytes, 48);
  info.freeNodes = FieldAt<int64_t>(bytes, 56);
  info.deviceName = TextAt(bytes, 64, 128);
  info.volumeName = TextAt(bytes, 192, 256);
  info.handlerName = TextAt(bytes, 448, 32);
  return info;
}

}  // namespace

status_t Volume::Stat(vnode_id vnid, StatInfo* info) {
  auto rstat = Slot(&vnode_ops::rstat);
  if (rstat == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  komu_stat record;
  status_t status = rstat(ns_, node.node(), &record);
  // The record starts out uninitialised, so it is decoded only on success; on failure the caller's
  // info keeps its old contents.
  if (status == B_OK) *info = DecodeStat(record);
  return status;
}

status_t Volume::StatPrecise(vnode_id vnid, StatInfo* info, PreciseStat* precise) {
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  komu_stat record;
  komu_precise_stat dates;
  // A caller that wants only the precise values passes a null info: no record is then asked for,
  // and none may be decoded below. The precise argument must not be null.
  status_t status = KOMU_rstat_precise(ns_, node.node(), info != nullptr ? &record : nullptr, &dates);
  if (status != B_OK) return status;
  if (info != nullptr) *info = DecodeStat(record);
  precise->accessDate = dates.accessDate;
  precise->modificationDate = dates.modificationDate;
  precise->statusChangeDate = dates.statusChangeDate;
  precise->creationDate = dates.creationDate;
  precise->size = dates.size;
  precise->heldBytes = dates.heldBytes;
  return B_OK;
}

status_t Volume::WStat(vnode_id vnid, const StatInfo& values, uint32_t mask) {
  auto wstat = Slot(&vnode_ops::wstat);
  if (wstat == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  // All of values is encoded whatever mask holds; the mask goes to the file system unchanged.
  komu_stat record = EncodeStat(values);
  return wstat(ns_, node.node(), &record, mask);
}

status_t Volume::WStatPrecise(vnode_id vnid, const StatInfo& values, uint32_t mask, const PreciseTimes& times) {
  auto caller = Caller();
  HeldVnode node(nsid_, vnid);
  if (node.status() != B_OK) return node.status();
  komu_stat record = EncodeStat(values);
  // These values are matched by position, not by name, so their order has to follow the
  // declaration of komu_precise_times.
  komu_precise_times dates{times.accessDate, times.modificationDate, times.creationDate, times.statusChangeDate};
  return KOMU_wstat_precise(ns_, node.node(), &record, mask, &dates);
}

status_t Volume::FSStat(FSInfo* info) {
  auto rfsstat = Slot(&vnode_ops::rfsstat);
  if (rfsstat == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  fs_info record;
  // No vnode is held here, because the call concerns the whole volume and takes only ns_.
  status_t status = rfsstat(ns_, &record);
  if (status == B_OK) *info = DecodeFSInfo(record);
  return status;
}

status_t Volume::SetObjectLimit(int64_t limit) {
  if (!mounted_) return B_NO_INIT;
  return KOMU_set_object_limit(ns_, limit);
}

status_t Volume::WFSStat(const FSInfo& values, uint32_t mask) {
  auto wfsstat = Slot(&vnode_ops::wfsstat);
  if (wfsstat == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  fs_info record;
  // Only flags and the volume name are carried over from values; every other field goes out as
  // zero.
  memset(&record, 0, sizeof(record));
  record.flags = values.flags;
  size_t length = values.volumeName.size();
  // A name longer than the field is cut to its size, which keeps the copy inside the record.
  if (length > sizeof(record.volume_name)) length = sizeof(record.volume_name);
  memcpy(record.volume_name, values.volumeName.data(), length);  // NUL from the clearing when it fits
  return wfsstat(ns_, &record, mask);
}

}  // namespace komuhost
