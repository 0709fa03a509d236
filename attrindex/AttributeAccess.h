// Internal to the attribute operations: the opening every one of them makes
// (argument guards, object lock, permission test), looking an attribute up,
// and the upkeep steps they share.
//
// Thread safety: BeginAttributeAccess takes the object's lock and
// EndAttributeAccess gives it back; everything else requires that lock held
// (the write lock for anything that changes the attribute tree).
#pragma once

#include "attrindex/AttributeRecord.h"
#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// What an operation prints when it is handed a fake symbolic link view.
enum FakeViewMessage {
  FAKE_VIEW_SILENT,          // read: no line
  FAKE_VIEW_CANT_WRITE,      // write: "Can't write to fake objects like ..."
  FAKE_VIEW_NO_ATTRIBUTES,   // the others: "Fake objects like ... don't have attributes."
};

// An object held for one attribute operation.
struct AttributeAccess {
  DiskVolume* volume;
  FSO* fso;
  bool forWriting;  // write lock and write permission, else read
};

// The guards in their fixed order (volume stamp, view code, object stamp),
// then the object's lock and the permission test, each failure reported with
// one "<operation>: ..." line. 0 with the lock held and *access filled;
// otherwise the answer to give, nothing held.
status_t BeginAttributeAccess(const char* operation, void* ns, void* node, bool forWriting,
                              FakeViewMessage fakeViewMessage, AttributeAccess* access);
// Gives back the lock BeginAttributeAccess took.
void EndAttributeAccess(const AttributeAccess& access);

// A lookup key for name: an out-of-line text thing pointing at the caller's text.
ThingRecord AttributeKey(const char* name);

// Takes a value out of the indices. indicesDirectory may be nullptr (it could
// not be had): the object is then marked as possibly indexed under a value it
// no longer has, to be swept out of every index when it is freed. Answers
// AddOrRemoveAttributeInIndex's status.
status_t TakeAttributeValueOutOfIndices(DiskVolume* volume, FSO* indicesDirectory, const char* name,
                                        const AttributeRecord* record, FSO* fso);
// Sends B_ATTR_CHANGED for name of fso; answers notify_listener's status.
status_t NotifyAttributeChanged(DiskVolume* volume, FSO* fso, const char* name);
