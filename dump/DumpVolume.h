// The volume's contents as the dump's records (kernel/DumpLayout.h,
// dump/FORMAT.md): the preamble, HEAD, the user indices, every object with
// its data and attributes, the QELT links, END.
//
// Thread safety: reads every object without a lock, so nothing may change
// the volume while it runs: unmount (no request left), or a forked copy of
// the process taken while the daemon held every request outside the volume.
// It allocates nothing from the volume's pool.
#pragma once

#include "dump/DumpRecords.h"

struct DiskVolume;

// Writes everything through writer and finishes the stream. 0, or the
// writer's first failure (each reported with one line).
int DumpVolumeContents(DumpRecordWriter* writer, DiskVolume* volume);
