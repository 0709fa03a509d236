// The live-query pass. Live queries are not kept yet: the volume's live query
// list stays empty, so there is no query to test and the pass sends nothing.
#include "query/LiveQueryPass.h"

void RunLiveQueryPass(DiskVolume* /*volume*/, bool /*add*/, const char* /*attributeName*/,
                      const AttributeRecord* /*record*/, FSO* /*fso*/) {
  // Live queries are not kept yet; nothing can match, so nothing is sent.
}
