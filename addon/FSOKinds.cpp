// The kind-specific releases that volume/FSO.cpp calls when a record goes:
// only a file's contents live in a subsystem above volume/.
#include "filedata/FileBlocks.h"
#include "volume/FSO.h"

const FSOContentsRelease kFSOContentsRelease[FSO_KIND_INDEX + 1] = {
    DeallocateFileContents,  // file
    nullptr,                 // directory
    nullptr,                 // symbolic link
    nullptr,                 // QELT link
    nullptr,                 // index
};
