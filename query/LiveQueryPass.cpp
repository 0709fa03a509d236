// The live-query pass (attrindex/LiveQueryPass.h): for every live query that
// names the changing attribute, the object is tested as it is without any
// value of that name and as it is with the changing value; when the two
// answers differ the query's port hears B_ENTRY_CREATED (it matches now) or
// B_ENTRY_REMOVED (it no longer does).
#include "attrindex/LiveQueryPass.h"

#include <cstring>

#include "attrindex/AttributeRecord.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "query/IndexChoice.h"
#include "query/QueryMatch.h"
#include "query/QueryState.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// Room for the longest name (255 bytes) and its NUL.
constexpr size_t UPDATE_NAME_SIZE = 256;

// The name an update carries: the new name while a name is being added (the
// object's TrueName may still be the old one), otherwise the TrueName.
const char* UpdateName(bool add, const char* attributeName, const AttributeRecord* record, FSO* fso,
                       char* buffer) {
  if (add && record->attrType == B_STRING_TYPE && strcmp(attributeName, g_NamesOfStandardIndices[STANDARD_INDEX_NAME]) == 0) {
    size_t length = record->attrSize < UPDATE_NAME_SIZE ? record->attrSize : UPDATE_NAME_SIZE - 1;
    memcpy(buffer, AttributeData(record), length);
    buffer[length] = '\0';
    return buffer;
  }
  return fso->trueName != nullptr ? fso->trueName : "";
}

void SendUpdate(DiskVolume* volume, const QueryState* query, bool matchesNow, bool add, const char* attributeName,
                const AttributeRecord* record, FSO* fso) {
  char nameBuffer[UPDATE_NAME_SIZE];
  const char* name = UpdateName(add, attributeName, record, fso, nameBuffer);
  int32_t op = matchesNow ? B_ENTRY_CREATED : B_ENTRY_REMOVED;
  vnode_id parent = fso->mainParent != nullptr ? VnodeIDOf(fso->mainParent) : 0;
  status_t status = kernel::send_notification(query->port, query->token, B_QUERY_UPDATE, op, volume->nsid, 0,
                                              parent, 0, VnodeIDOf(fso), name);
  if (status != B_OK) {
    kernel::dprintf("KOMU:AddOrRemoveAttributeInIndex: B_QUERY_UPDATE/%s notification for %s attribute \"%s\" %s, file name \"%s\", error code %d.\n",
                    matchesNow ? "B_ENTRY_CREATED" : "B_ENTRY_REMOVED", FSOAsString(fso), attributeName,
                    add ? "addition" : "removal", name, static_cast<int>(status));
  }
}

}  // namespace

void RunLiveQueryPass(DiskVolume* volume, bool add, const char* attributeName, const AttributeRecord* record,
                      FSO* fso) {
  QueryMatchBuffers buffers;
  for (QueryState* query = volume->liveQueryListHead; query != nullptr; query = query->nextLiveQuery) {
    if (!DoesParseTreeUseAttribute(query->parseTree, attributeName)) continue;
    bool before = DoesFileMatchParseTree(fso, query->parseTree, attributeName, add ? nullptr : record, &buffers);
    bool after = DoesFileMatchParseTree(fso, query->parseTree, attributeName, add ? record : nullptr, &buffers);
    if (before != after) SendUpdate(volume, query, after, add, attributeName, record, fso);
  }
}
