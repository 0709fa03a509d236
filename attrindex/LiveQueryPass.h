// The live-query pass, declared here for the index upkeep and defined in
// query/LiveQueryPass.cpp: for one attribute value that is about to come or go on
// an object, tells every live query that the change makes the object start or
// stop matching (a B_QUERY_UPDATE message to the query's port).
//
// Thread safety: runs inside AddOrRemoveAttributeInIndex (attrindex/
// IndexMaintenance.h) with the changed object write-locked by that function's
// caller and the volume's live query list read-locked around the call; it
// takes no lock of its own and never locks an index. Several passes may run at
// once for different objects.
//
// Invariants:
//   1. The pass changes no object and no index; it only sends messages.
//   2. A failed message is reported and the pass goes on with the next query.
#pragma once

struct AttributeRecord;
struct DiskVolume;
struct FSO;

// add: the value is being added (true) or removed (false). record: the
// changing value (its type and data), named attributeName, on fso.
void RunLiveQueryPass(DiskVolume* volume, bool add, const char* attributeName,
                      const AttributeRecord* record, FSO* fso);
