// Loading a dump (StateReader.h) into a freshly mounted, empty volume through
// the same calls that make objects for any program: Mkdir, Create and Write,
// Symlink, Link for QELT links (in the order of their targets' extra
// parents), WriteAttr, CreateIndex (before the first object, so that every
// key is made as its object comes), then WStat and WStatPrecise for owners,
// modes and dates, last and children first, so that nothing the load does
// afterwards moves a date it set. The indices, the counts against the
// volume's limits and everything else the volume keeps are right by
// construction. Every call runs as root.
//
// All four dates come back; the status change date through the host-only
// bit KOMU_WSTAT_CTIME, since no program's call sets it. The volume's name
// and limits are the mount's: they must be set before the load (the volume
// must have room for what comes), so a caller that wants the dump's reads
// them first with ReadStateHead. The root's owner, group and mode are the
// dump's unless keepRoot names fields the mount options set.
//
// A load that fails leaves the volume half built: the caller must unmount
// it and serve nothing (the daemon's mount fails).
//
// Thread safety: nothing else may use the volume while it loads.
#pragma once

#include <cstdint>
#include <string>

#include "host/Host.h"
#include "host/StateReader.h"

namespace komuhost {

struct StateLoadResult {
  DumpTotals totals;
  DumpHead head;
};

// Builds the dump at path into volume (mounted, holding only what mount
// makes). keepRoot: WSTAT_UID, WSTAT_GID, WSTAT_MODE bits of the root to
// leave as they are. true, or false with *error one line (file, byte
// offset, what was wrong or which call failed).
bool LoadState(Volume* volume, const std::string& path, uint32_t keepRoot, StateLoadResult* result,
               std::string* error);

// Reads only the preamble and HEAD record of the dump at path (checked as
// ReadDump checks them). true with *head; false with *error one line.
bool ReadStateHead(const std::string& path, DumpHead* head, std::string* error);

}  // namespace komuhost
