// The daemon's command line: komufs's own -o options, what the mount helper
// passes, and the mount parameter string built from them. libfuse's own
// options (allow_other, default_permissions, fsname=, subtype=, max_threads=,
// -f, -d, -s, ...) are left in the argument vector for libfuse.
//
//   size=N[k|m|g|t|p|e|%]   the volume's data limit, as tmpfs reads it: a
//                           suffix multiplies by 1024 per step, % takes that
//                           share of physical memory; 0 means no limit but the
//                           largest a volume holds (kMaxVolumeSize). Default:
//                           half of physical memory.
//   nr_inodes=N[k|m|g]      how many objects the volume may hold, as tmpfs
//                           reads it: a suffix multiplies by 1024 per step; 0
//                           means no limit. Default: half the number of
//                           physical memory pages, as tmpfs.
//   dump=PATH               write the dump to PATH at unmount
//   state=PATH              load the volume from PATH at mount when it exists
//                           (an empty volume when it does not), write it back
//                           there at unmount and at every checkpoint
//   checkpoint=SECONDS      with state=, write the state every SECONDS while
//                           serving (default 0: only at unmount)
//   dump_compression=none|zlib
//   dump_level=0..9
//   ro                      read-only (also handed to libfuse for the mount)
//   name=NAME               the volume's name (default: the mount point's last
//                           component)
//   poll_us=N               how long the session loop polls the device after a
//                           request before it sleeps (default 50; 0 never polls)
//   fs_permissions          the file system's own permission rule alone, instead
//                           of the kernel's POSIX check (default_permissions,
//                           which the daemon asks libfuse for unless this is given)
//   uid=N, gid=N, mode=OCTAL  the owner, group and permission bits of the root
//                           (defaults: the mounting user and group; 1777 when
//                           root mounts, as tmpfs, else 0755)
//   relatime, strictatime,  when a read moves a file's access date
//   noatime, atime          (posix/AccessDates.h; default relatime; atime is
//                           strictatime); noatime also goes to libfuse
//   nodiratime, diratime    accepted; directories' access dates never move
//                           on reading
//   remount                 no new mount: the one at MOUNTPOINT is made
//                           read-only or writable again (ro, rw), as
//                           `mount -o remount,ro` asks through the helper
//   grpid                   new objects take their directory's group always
//                           (default: the creator's group, or the directory's when
//                           it is setgid)
//
// Thread safety: none needed; main parses once before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "volume/HostFacing.h"  // MAX_VOLUME_LIMIT
#include "posix/AccessDates.h"

struct fuse_args;

namespace komudaemon {

// The longest polling poll_us= takes: a tenth of a second of a busy CPU.
constexpr unsigned kMaxPollMicros = 100000;

// The longest checkpoint interval checkpoint= takes: a day.
constexpr unsigned kMaxCheckpointSeconds = 86400;

// The largest data limit a volume takes (far beyond any memory).
constexpr int64_t kMaxVolumeSize = MAX_VOLUME_LIMIT;
// The smallest: a smaller size= is read as this, as tmpfs rounds up to a page.
constexpr int64_t kSmallestVolumeSize = 4096;

struct Options {
  int64_t size = 0;             // bytes; filled by ParseOptions (the default when not given)
  int64_t objectLimit = 0;      // nr_inodes=, 0 for no limit; filled by ParseOptions (the default when not given)
  std::string dumpPath;         // "" for no dump
  std::string statePath;        // state=, "" for none
  unsigned checkpointSeconds = 0;  // checkpoint=, 0 for none
  std::string dumpCompression;  // the file system's name for it, "" when not given
  int dumpLevel = -1;           // -1 when not given
  bool readOnly = false;
  bool kernelChecksPermissions = true;   // default_permissions, unless fs_permissions
  bool fsPermissions = false;            // fs_permissions was given
  bool directoryGroupAlways = false;     // grpid
  komuposix::AtimePolicy atime = komuposix::AtimePolicy::kRelative;
  bool remount = false;                  // remount: change the mount at the mount point, serve nothing
  bool readWrite = false;                // rw was given (for remount)
  // The root's owner, group and permission bits; nullopt for the defaults.
  std::optional<uint32_t> rootUid;
  std::optional<uint32_t> rootGid;
  std::optional<uint32_t> rootMode;
  unsigned pollMicros = 50;              // poll_us=
  std::string name;             // "" for the mount point's last component
  bool sizeGiven = false;       // size= was given
  bool objectLimitGiven = false;  // nr_inodes= was given
  std::string source;           // the mount helper's device argument, "" when none
  bool fsnameGiven = false;     // -o fsname= was given
  bool subtypeGiven = false;    // -o subtype= was given
  bool help = false;            // -h or --help
};

// A volume loaded from a state file keeps the name and limits it was saved
// with, unless the options give them: fills name, size and objectLimit from
// the file's values where the options left them to their defaults. A value
// no option could give (a bad name, a limit out of range) is not taken.
void AdoptStateSettings(const std::string& name, int64_t dataLimit, int64_t objectLimit, Options* options);

// Physical memory in bytes (sysconf).
uint64_t PhysicalMemory();
// Half of physicalMemory (kMaxVolumeSize when it is unknown).
int64_t DefaultSize(uint64_t physicalMemory);
// Reads a size= value. true with *bytes; false with a one-line *error.
bool ParseSize(const std::string& text, uint64_t physicalMemory, int64_t* bytes, std::string* error);
// Half of physicalMemory's pages of pageSize bytes; 0 (no limit) when either is unknown.
int64_t DefaultObjectLimit(uint64_t physicalMemory, uint64_t pageSize);
// Reads an nr_inodes= value. true with *count; false with a one-line *error.
bool ParseObjectLimit(const std::string& text, int64_t* count, std::string* error);

// Takes komufs's options out of args (keeping ro for libfuse) and, when the
// mount helper passed "SOURCE MOUNTPOINT", takes SOURCE out too. Adds
// fsname= (the name, else the source, else "komufs") and subtype=komufs
// unless given. true, or false with a one-line *error.
bool ParseOptions(fuse_args* args, uint64_t physicalMemory, Options* options, std::string* error);

// The mount parameter string for a volume mounted at mountPoint (absolute,
// as realpath gives it): MountDir, MaxVolumeSize and the dump keywords, every
// value escaped so that any byte survives. false with *error when the mount
// point cannot be a volume's MountDir (the machine's root, longer than 1023).
bool BuildMountParameters(const Options& options, const std::string& mountPoint, std::string* parameters,
                          std::string* error);

// The root's permission bits when mode= is not given: 1777 for a volume root
// mounts (as tmpfs's default, a shared scratch space), 0755 for a user's own.
uint32_t DefaultRootMode(uid_t mountingUser);

}  // namespace komudaemon
