// Writing an attribute (the kernel's write_attr): makes the attribute or
// grows its record when the write reaches beyond its end, copies the bytes
// in, and moves the value in the indices.
//
// A write that stays within the value changes the record in place; one that
// reaches beyond it takes one new block of exactly the new size, copies the
// old value in front and puts the block in the tree in place of the old one.
// A whole-value write (KOMU_write_attr_whole, the host's replacement of a
// value) also shortens a longer value in place and may change the type,
// deciding on the attribute's existence under the same write lock.
// An attribute's name and value bytes count against the volume's data limit
// (volume/VolumeLimits.h): a new attribute or a growing one reserves them
// first, and a write they do not fit answers B_DEVICE_FULL, as file data does.
#include <cstring>

#include "attrindex/AttributeAccess.h"
#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/HostFacing.h"
#include "volume/VolumeLimits.h"

namespace {

const char* const OPERATION = "KOMU_write_attr";

struct WriteRequest {
  const char* name;
  uint32_t type;       // 0 keeps the stored type
  const void* buffer;
  uint32_t length;     // checked against MAX_ATTRIBUTE_SIZE
  uint32_t position;
  uint32_t end;        // position + length
  bool wholeValue;     // the value ends at end: a longer one is shortened
};

// Answers true when the range fits an attribute; fills the request's numbers.
bool RangeFits(size_t length, off_t position, WriteRequest* request) {
  if (position < 0 || static_cast<uint64_t>(position) > MAX_ATTRIBUTE_SIZE || length > MAX_ATTRIBUTE_SIZE ||
      static_cast<uint64_t>(position) + length > MAX_ATTRIBUTE_SIZE) {
    return false;
  }
  request->length = static_cast<uint32_t>(length);
  request->position = static_cast<uint32_t>(position);
  request->end = request->position + request->length;
  return true;
}

void ReportTypeChange(const WriteRequest& request, const AttributeRecord* old, FSO* fso) {
  if (old->attrType == request.type) return;
  if (request.type == 0) {
    kernel::dprintf("KOMU_write_attr: Warning - NOT replacing \"%s\" attribute type %s with new type %s, for %s, because the new type is zero.\n",
                    request.name, TypeCodeAsString(old->attrType), TypeCodeAsString(request.type),
                    FSOAsString(fso));
  } else {
    kernel::dprintf("KOMU_write_attr: Warning - replacing \"%s\" attribute type %s with new type %s, for %s.\n",
                    request.name, TypeCodeAsString(old->attrType), TypeCodeAsString(request.type),
                    FSOAsString(fso));
  }
}

// Puts a zero-filled record of request.end bytes, holding the old value in
// front, into the tree under the name (in place of old when there is one).
// 0 and *grown the block, now the attribute's record (old is still to be
// released); otherwise the answer, nothing held.
status_t InstallGrownRecord(DiskVolume* volume, FSO* fso, const WriteRequest& request, AttributeRecord* old,
                            AttributeRecord** grown) {
  size_t bytes = AttributeRecordBytes(request.end);
  AttributeRecord* record = static_cast<AttributeRecord*>(volume->poolAllocate(volume->poolHandle, bytes));
  if (record == nullptr) {
    kernel::dprintf("KOMU_write_attr: Unable to allocate %ld bytes for %s.\n", static_cast<long>(request.end),
                    FSOAsString(fso));
    return B_NO_MEMORY;
  }
  memset(record, 0, bytes);
  record->attrSize = request.end;
  ThingRecord key = AttributeKey(request.name);
  if (old != nullptr) {
    record->attrType = old->attrType;
    memcpy(AttributeData(record), AttributeData(old), old->attrSize);
    if (!AVLDupChangeValueInPlace(fso->attributes, &key, reinterpret_cast<uintptr_t>(old),
                                  reinterpret_cast<uintptr_t>(record))) {
      kernel::dprintf("KOMU_write_attr: Bug!  Failed to replace entry of \"%s\" with new replacement value in tree for %s.\n",
                      request.name, FSOAsString(fso));
      volume->poolFree(volume->poolHandle, record);
      return B_ERROR;
    }
  } else {
    int added = AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record));
    if (added != 0) {
      kernel::dprintf("KOMU_write_attr: Failed to properly add a tree node, code %d, for attribute \"%s\" in %s.\n",
                      added, request.name, FSOAsString(fso));
      volume->poolFree(volume->poolHandle, record);
      return B_NO_MEMORY;
    }
  }
  *grown = record;
  return B_OK;
}

// What a write adds to the attribute's charge against the data limit: the
// whole of a new attribute (name and value), the growth of an existing one.
int64_t ChargeOfWrite(const WriteRequest& request, const AttributeRecord* old) {
  if (old == nullptr) return AttributeChargeBytes(strlen(request.name), request.end);
  return old->attrSize < request.end ? static_cast<int64_t>(request.end - old->attrSize) : 0;
}

// Steps 5 on of a write: the object is write-locked and may be written.
// A write that makes or grows the attribute first reserves the new bytes;
// every failure gives back what it took, in reverse order, and leaves the
// old value as it was.
status_t WriteLocked(DiskVolume* volume, FSO* fso, const WriteRequest& request) {
  AttributeRecord* old = FindAttribute(fso, request.name);
  int64_t charge = ChargeOfWrite(request, old);
  if (!ReserveTotalFileSizeExactly(volume, charge)) {
    kernel::dprintf("KOMU_write_attr: Attribute \"%s\" of %s needs %lld more bytes, more than the volume's limit of %ld bytes leaves.\n",
                    request.name, FSOAsString(fso), static_cast<long long>(charge),
                    static_cast<long>(MaxTotalFileSizeOf(volume)));
    return B_DEVICE_FULL;
  }
  if (old != nullptr && !request.wholeValue) ReportTypeChange(request, old, fso);
  bool madeTree = false;
  if (fso->attributes == nullptr) {
    fso->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
    if (fso->attributes == nullptr) {
      kernel::dprintf("KOMU_write_attr: Unable to allocate attribute tree for %s.\n", FSOAsString(fso));
      GiveBackTotalFileSize(volume, charge);
      return B_NO_MEMORY;
    }
    madeTree = true;
  }

  AttributeRecord* record = old;
  if (old == nullptr || old->attrSize < request.end) {
    status_t status = InstallGrownRecord(volume, fso, request, old, &record);
    if (status != B_OK) {
      // A tree made for this write holds nothing: it goes again.
      if (madeTree) {
        AVLDupFreeTree(fso->attributes);
        fso->attributes = nullptr;
      }
      GiveBackTotalFileSize(volume, charge);
      return status;
    }
  }

  FSO* indicesDirectory = GetAndLockIndicesDirectoryForUpkeep(volume, fso, nullptr);
  if (old != nullptr) {
    status_t status = TakeAttributeValueOutOfIndices(volume, indicesDirectory, request.name, old, fso);
    if (status < 0) {
      kernel::dprintf("KOMU_write_attr: Warning - failed to remove old attributes from index \"%s\" while changing %s, error code %d.\n",
                      request.name, FSOAsString(fso), static_cast<int>(status));
    }
    if (record != old) volume->poolFree(volume->poolHandle, old);
  }
  if (request.wholeValue && record->attrSize > request.end) {
    // The record's block stays as it is; the bytes beyond the value are no longer charged.
    GiveBackTotalFileSize(volume, static_cast<int64_t>(record->attrSize - request.end));
    record->attrSize = request.end;
  }
  if (request.length > 0) memcpy(AttributeData(record) + request.position, request.buffer, request.length);
  if (request.type != 0) record->attrType = request.type;

  status_t status = AddOrRemoveAttributeInIndex(volume, true, indicesDirectory, request.name, record, fso);
  if (status < 0) {
    kernel::dprintf("KOMU_write_attr: Failed to add values to index for attribute \"%s\", error code %d.  Note that the actual attribute attached to %s is correct, just the index is now incorrect and notifications have been missed.\n",
                    request.name, static_cast<int>(status), FSOAsString(fso));
  }
  PutIndicesDirectory(volume, indicesDirectory, fso, nullptr);

  status = NotifyAttributeChanged(volume, fso, request.name);
  if (status != B_OK) {
    kernel::dprintf("KOMU_write_attr: B_ATTR_CHANGED notification for writing to attribute \"%s\", error code %d, %s.\n",
                    request.name, static_cast<int>(status), FSOAsString(fso));
  }
  return B_OK;
}

status_t WriteAttribute(void* ns, void* node, const char* name, int type, const void* buffer, size_t length,
                        off_t position) {
  if (IsReservedAttributeName(name)) {
    kernel::dprintf("KOMU_write_attr: Can't change reserved attribute \"%s\" in %s,\n", name, FSOAsString(node));
    return B_NOT_ALLOWED;
  }
  AttributeAccess access;
  status_t status = BeginAttributeAccess(OPERATION, ns, node, true, FAKE_VIEW_CANT_WRITE, &access);
  if (status != B_OK) return status;
  WriteRequest request = {name, static_cast<uint32_t>(type), buffer, 0, 0, 0, false};
  if (!RangeFits(length, position, &request)) {
    kernel::dprintf("KOMU_write_attr: total size %lld (%lld + %ld) is too big for %s.\n",
                    static_cast<long long>(static_cast<uint64_t>(position) + length),  // wraps, never overflows
                    static_cast<long long>(position), static_cast<long>(length), FSOAsString(access.fso));
    status = ATTRIBUTE_RANGE_TOO_BIG;
  } else {
    status = WriteLocked(access.volume, access.fso, request);
  }
  EndAttributeAccess(access);
  return status;
}

}  // namespace

int KOMU_write_attr_whole(void* ns, void* node, const char* name, uint32_t type, const void* buffer, size_t length,
                          uint32_t flags) {
  const char* const operation = "KOMU_write_attr_whole";
  if (name == nullptr || name[0] == '\0' || (length > 0 && buffer == nullptr)) {
    kernel::dprintf("%s: NULL or otherwise bad arguments when writing to %s.\n", operation, FSOAsString(node));
    return B_ERROR;
  }
  if (IsReservedAttributeName(name)) {
    kernel::dprintf("%s: Can't change reserved attribute \"%s\" in %s,\n", operation, name, FSOAsString(node));
    return B_NOT_ALLOWED;
  }
  AttributeAccess access;
  status_t status = BeginAttributeAccess(OPERATION, ns, node, true, FAKE_VIEW_CANT_WRITE, &access);
  if (status != B_OK) return status;
  WriteRequest request = {name, type, buffer, 0, 0, 0, true};
  const AttributeRecord* old = FindAttribute(access.fso, name);
  if (!RangeFits(length, 0, &request)) {
    kernel::dprintf("%s: size %ld is too big for %s.\n", operation, static_cast<long>(length), FSOAsString(access.fso));
    status = ATTRIBUTE_RANGE_TOO_BIG;
  } else if (old != nullptr && (flags & KOMU_ATTR_CREATE_ONLY) != 0) {
    status = B_FILE_EXISTS;  // the caller's expected answer, not worth a line
  } else if (old == nullptr && (flags & KOMU_ATTR_REPLACE_ONLY) != 0) {
    status = B_ENTRY_NOT_FOUND;
  } else {
    if (old != nullptr && (flags & KOMU_ATTR_KEEP_TYPE) != 0) request.type = old->attrType;
    status = WriteLocked(access.volume, access.fso, request);
  }
  EndAttributeAccess(access);
  return status;
}

int KOMU_write_attr(void* ns, void* node, const char* name, int type, const void* buffer, size_t* length,
                    off_t position) {
  if (name == nullptr || name[0] == '\0' || length == nullptr || (*length > 0 && buffer == nullptr)) {
    kernel::dprintf("KOMU_write_attr: NULL or otherwise bad arguments when writing to %s.\n", FSOAsString(node));
    if (length != nullptr) *length = 0;
    return B_ERROR;
  }
  status_t status = WriteAttribute(ns, node, name, type, buffer, *length, position);
  if (status != B_OK) *length = 0;
  return status;
}
