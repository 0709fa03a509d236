// Reading and examining attributes (the kernel's read_attr and stat_attr),
// under the object's read lock.
#include <cstring>

#include "attrindex/AttributeAccess.h"
#include "attrindex/AttributeOperations.h"
#include "kernel/Kernel.h"
#include "volume/FSO.h"

namespace {

bool IsTextType(uint32_t type) { return type == B_STRING_TYPE || type == B_MIME_STRING_TYPE; }

// Whether a value stored as `stored` may be read as `requested`: the same
// type, two text types, or either of them untyped (0).
bool TypesAgree(uint32_t stored, uint32_t requested) {
  // For example, a B_STRING_TYPE value can be read as B_MIME_STRING_TYPE, but a text value
  // requested as a nonzero, non-text type is refused.
  return stored == requested || (IsTextType(stored) && IsTextType(requested)) || stored == 0 || requested == 0;
}

// The read under the lock; *copied gets the bytes copied.
status_t ReadLocked(FSO* fso, const char* name, uint32_t type, void* buffer, size_t length, off_t position,
                    size_t* copied) {
  // The sign is tested first, since the cast would turn a negative position into a huge one.
  // Position and length are then limited separately so that their sum cannot wrap around: with
  // 64-bit sizes, position 10 plus the largest length would come out as 9. The requested length
  // counts here, so an oversized request is refused even when the stored value is short.
  if (position < 0 || static_cast<uint64_t>(position) > MAX_ATTRIBUTE_SIZE || length > MAX_ATTRIBUTE_SIZE ||
      static_cast<uint64_t>(position) + length > MAX_ATTRIBUTE_SIZE) {
    kernel::dprintf("KOMU_read_attr: End offset (%lld + %ld) is too big for %s.\n", static_cast<long long>(position),
                    static_cast<long>(length), FSOAsString(fso));
    return ATTRIBUTE_RANGE_TOO_BIG;
  }
  const AttributeRecord* record = FindAttribute(fso, name);
  if (record == nullptr) return B_ENTRY_NOT_FOUND;
  if (!TypesAgree(record->attrType, type)) {
    kernel::dprintf("KOMU_read_attr: Attribute \"%s\" type %s doesn't match requested type %s, for %s.  %s.\n", name,
                    TypeCodeAsString(record->attrType), TypeCodeAsString(type), FSOAsString(fso),
                    "This is a problem, will return an EINVAL error");
    return B_BAD_VALUE;
  }
  uint32_t start = static_cast<uint32_t>(position);
  // Comparing before subtracting keeps the unsigned difference from wrapping when the position
  // lies past the end. With 10 bytes stored, a request for 5 at position 8 has 2 available and
  // copies 2; at position 12 it copies 0 and still succeeds.
  size_t available = start < record->attrSize ? record->attrSize - start : 0;
  *copied = length < available ? length : available;
  // The buffer may be nullptr when the requested length is 0, so memcpy is skipped if there is
  // nothing to copy.
  if (*copied > 0) memcpy(buffer, AttributeData(record) + start, *copied);
  return B_OK;
}

}  // namespace

int KOMU_read_attr(void* ns, void* node, const char* name, int type, void* buffer, size_t* length,
                   off_t position) {
  // A zero length with no buffer is accepted: such a call copies nothing but still reports whether
  // the attribute exists and its type agrees.
  if (name == nullptr || name[0] == '\0' || length == nullptr || (*length > 0 && buffer == nullptr)) {
    kernel::dprintf("KOMU_read_attr: NULL or otherwise bad arguments when writing to %s.\n", FSOAsString(node));
    if (length != nullptr) *length = 0;
    return B_ERROR;
  }
  size_t copied = 0;
  AttributeAccess access;
  status_t status = BeginAttributeAccess("KOMU_read_attr", ns, node, false, FAKE_VIEW_SILENT, &access);
  if (status == B_OK) {
    // On entry *length is the buffer's capacity; it is passed by value here and overwritten only
    // after the lock is released.
    status = ReadLocked(access.fso, name, static_cast<uint32_t>(type), buffer, *length, position, &copied);
    EndAttributeAccess(access);
  }
  *length = status == B_OK ? copied : 0;
  return status;
}

int KOMU_stat_attr(void* ns, void* node, const char* name, attr_info* info) {
  if (name == nullptr || name[0] == '\0' || info == nullptr) {
    kernel::dprintf("KOMU_stat_attr: NULL or otherwise bad arguments when examining %s.\n", FSOAsString(node));
    return B_ERROR;
  }
  AttributeAccess access;
  status_t status = BeginAttributeAccess("KOMU_stat_attr", ns, node, false, FAKE_VIEW_NO_ATTRIBUTES, &access);
  if (status != B_OK) return status;
  // The record belongs to the object and may change once the lock is gone, so both fields are
  // copied out before EndAttributeAccess.
  const AttributeRecord* record = FindAttribute(access.fso, name);
  if (record == nullptr) {
    // The status is stored instead of returned at once so that the read lock is still released;
    // *info is left untouched.
    status = B_ENTRY_NOT_FOUND;
  } else {
    info->type = record->attrType;
    info->size = static_cast<int64_t>(record->attrSize);
  }
  EndAttributeAccess(access);
  return status;
}
