// The dump writer that KOMU_unmount calls (volume/UnmountDump.h).
#include "volume/UnmountDump.h"

#include "dump/Dump.h"

const DumpAtUnmount kDumpAtUnmount = DumpFileSystem;
