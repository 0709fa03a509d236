// The dump that unmount writes while the volume is still whole (dump/Dump.h):
// dump/ is above volume/, so KOMU_unmount reaches it through this pointer,
// set in addon/UnmountDump.cpp. Its result is reported by the writer itself.
#pragma once

struct DiskVolume;

using DumpAtUnmount = int (*)(DiskVolume* volume);
extern const DumpAtUnmount kDumpAtUnmount;
