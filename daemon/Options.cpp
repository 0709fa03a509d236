// The daemon's command line (see Options.h).
#define FUSE_USE_VERSION 314
#include "daemon/Options.h"

#include <fuse_opt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "volume/HostFacing.h"

namespace komudaemon {

namespace {

// These keys tie each row of kOptionTemplates to its case in TakeOption. They start at 0 and stay
// non-negative because libfuse keeps the negative keys for itself, FUSE_OPT_KEY_NONOPT among them.
// Two spellings may share a key, as atime and strictatime do.
enum Key {
  kSize, kObjectLimit, kDump, kState, kCheckpoint, kDumpCompression, kDumpLevel, kReadOnly, kDefaultPermissions,
  kFsPermissions, kRootUid, kRootGid, kRootMode, kGrpid, kPollMicros, kName, kFsname, kSubtype, kHelp, kRelatime,
  kStrictatime, kNoatime, kDiratime, kRemount, kReadWrite
};

// A template ending in '=' matches any argument that begins with it, and TakeOption gets the whole
// argument, "size=64m" and not "64m". The other templates must match in full. A new option needs a
// key, a row here and a case in TakeOption.
const fuse_opt kOptionTemplates[] = {
    FUSE_OPT_KEY("size=", kSize),
    FUSE_OPT_KEY("nr_inodes=", kObjectLimit),
    FUSE_OPT_KEY("dump=", kDump),
    FUSE_OPT_KEY("state=", kState),
    FUSE_OPT_KEY("checkpoint=", kCheckpoint),
    FUSE_OPT_KEY("dump_compression=", kDumpCompression),
    FUSE_OPT_KEY("dump_level=", kDumpLevel),
    FUSE_OPT_KEY("ro", kReadOnly),
    FUSE_OPT_KEY("default_permissions", kDefaultPermissions),
    FUSE_OPT_KEY("fs_permissions", kFsPermissions),
    FUSE_OPT_KEY("uid=", kRootUid),
    FUSE_OPT_KEY("gid=", kRootGid),
    FUSE_OPT_KEY("mode=", kRootMode),
    FUSE_OPT_KEY("grpid", kGrpid),
    FUSE_OPT_KEY("poll_us=", kPollMicros),
    FUSE_OPT_KEY("name=", kName),
    FUSE_OPT_KEY("fsname=", kFsname),
    FUSE_OPT_KEY("subtype=", kSubtype),
    FUSE_OPT_KEY("relatime", kRelatime),
    FUSE_OPT_KEY("strictatime", kStrictatime),
    FUSE_OPT_KEY("atime", kStrictatime),
    FUSE_OPT_KEY("noatime", kNoatime),
    FUSE_OPT_KEY("nodiratime", kDiratime),
    FUSE_OPT_KEY("diratime", kDiratime),
    FUSE_OPT_KEY("remount", kRemount),
    FUSE_OPT_KEY("rw", kReadWrite),
    FUSE_OPT_KEY("-h", kHelp),
    FUSE_OPT_KEY("--help", kHelp),
    FUSE_OPT_END,
};

// Travels through fuse_opt_parse as its untyped data pointer. It holds what TakeOption cannot
// settle while it sees one argument at a time; ParseOptions reads it once the parse is over.
struct ParseState {
  Options* options;
  uint64_t physicalMemory;
  std::vector<std::string> positionals;
  bool sizeGiven = false;
  bool objectLimitGiven = false;
  std::string error;
};

// A decimal id of at most 32 bits, not -1 (which means "no change" to chown).
bool ParseId(const std::string& text, uint32_t* id) {
  // Ten digits at most, so stoull below neither throws nor overflows. The length alone still lets
  // 9999999999 through, which the range test then stops; 4294967294 is the largest id taken.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long value = std::stoull(text);
  if (value >= 0xFFFFFFFFull) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

// Cuts at the first '=' only, so "name=a=b" yields "a=b". An argument without '=' yields the empty
// string, the same as one with nothing after it.
std::string ValueOf(const char* arg) {
  const char* equals = std::strchr(arg, '=');
  return equals != nullptr ? std::string(equals + 1) : std::string();
}

// fuse_opt's callback: 0 drops the argument, 1 keeps it for libfuse, -1 stops.
int TakeOption(void* data, const char* arg, int key, fuse_args*) {
  ParseState* state = static_cast<ParseState*>(data);
  Options* options = state->options;
  std::string value = ValueOf(arg);
  switch (key) {
    case FUSE_OPT_KEY_NONOPT:
      // Dropped from libfuse's arguments for now: whether this is a source or the mount point is
      // known only when all have been seen. ParseOptions puts the mount point back.
      state->positionals.push_back(arg);
      return 0;
    case kSize:
      // The flag, not the number, tells a given size from a default one: ParseOptions and
      // AdoptStateSettings both leave the size alone when it is set.
      state->sizeGiven = true;
      return ParseSize(value, state->physicalMemory, &options->size, &state->error) ? 0 : -1;
    case kObjectLimit:
      state->objectLimitGiven = true;
      return ParseObjectLimit(value, &options->objectLimit, &state->error) ? 0 : -1;
    case kDump:
      if (value.empty()) {
        state->error = "dump= needs the path of the dump file";
        return -1;
      }
      options->dumpPath = value;
      return 0;
    case kState:
      if (value.empty()) {
        state->error = "state= needs the path of the state file";
        return -1;
      }
      options->statePath = value;
      return 0;
    case kCheckpoint:
      // The length and digit tests come first because stoul throws on text that is no number or
      // does not fit. Seven characters leave room for leading zeros: 0086400 is still a day.
      if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(value) > kMaxCheckpointSeconds) {
        state->error = "checkpoint=" + value + " is not a number of seconds from 0 to " +
                       std::to_string(kMaxCheckpointSeconds);
        return -1;
      }
      options->checkpointSeconds = static_cast<unsigned>(std::stoul(value));
      return 0;
    case kDumpCompression:
      if (value == "none") {
        options->dumpCompression = "None";
      } else if (value == "zlib") {
        options->dumpCompression = "zlibDeflate";
      } else {
        state->error = "dump_compression=" + value + " is neither none nor zlib";
        return -1;
      }
      return 0;
    case kDumpLevel:
      // Exactly one digit, so that subtracting '0' below gives the level itself. The cast is
      // needed because isdigit is undefined for negative char values.
      if (value.size() != 1 || !std::isdigit(static_cast<unsigned char>(value[0]))) {
        state->error = "dump_level=" + value + " is not a level from 0 to 9";
        return -1;
      }
      options->dumpLevel = value[0] - '0';
      return 0;
    case kReadOnly:
      // ro and rw each set both flags, so the later of the two on the command line wins.
      options->readOnly = true;
      options->readWrite = false;
      return 1;  // libfuse mounts read-only too
    case kReadWrite:
      options->readOnly = false;
      options->readWrite = true;
      return 1;
    case kRelatime:
      options->atime = komuposix::AtimePolicy::kRelative;
      return 0;  // libfuse does not know it; the kernel's default anyway
    case kStrictatime:
      options->atime = komuposix::AtimePolicy::kStrict;
      return 0;
    case kNoatime:
      options->atime = komuposix::AtimePolicy::kNever;
      return 1;  // libfuse mounts with MS_NOATIME, which /proc/mounts shows
    case kDiratime:
      return 0;  // nothing to do: listings never move a directory's access date
    case kRemount:
      options->remount = true;
      return 0;
    case kDefaultPermissions:
      return 0;  // the default; ParseOptions hands it to libfuse once
    case kFsPermissions:
      options->fsPermissions = true;
      return 0;
    case kGrpid:
      options->directoryGroupAlways = true;
      return 0;
    case kRootUid:
    case kRootGid: {
      // Parsed into a local first, so that rootUid and rootGid stay nullopt, meaning the default,
      // unless a valid id was read.
      uint32_t id = 0;
      if (!ParseId(value, &id)) {
        state->error = std::string(key == kRootUid ? "uid=" : "gid=") + value + " is not a numeric id";
        return -1;
      }
      (key == kRootUid ? options->rootUid : options->rootGid) = id;
      return 0;
    }
    case kRootMode:
      if (value.empty() || value.size() > 4 || value.find_first_not_of("01234567") != std::string::npos) {
        state->error = "mode=" + value + " is not an octal mode from 0 to 7777";
        return -1;
      }
      // Read in base 8: "1777" becomes 1023, and the largest text let through, "7777", becomes
      // 4095.
      options->rootMode = static_cast<uint32_t>(std::stoul(value, nullptr, 8));
      return 0;
    case kPollMicros:
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(value) > kMaxPollMicros) {
        state->error = "poll_us=" + value + " is not a number of microseconds from 0 to " +
                       std::to_string(kMaxPollMicros);
        return -1;
      }
      options->pollMicros = static_cast<unsigned>(std::stoul(value));
      return 0;
    case kName:
      // The length counts bytes, not characters, so a name in UTF-8 may reach the limit with fewer
      // than 255 characters.
      if (value.empty() || value.size() > 255 || value.find('/') != std::string::npos) {
        state->error = "name=" + value + " is not a volume name (1 to 255 bytes, no '/')";
        return -1;
      }
      options->name = value;
      return 0;
    case kFsname:
      // Kept for libfuse as it stands; the flag stops ParseOptions from adding a second fsname=.
      options->fsnameGiven = true;
      return 1;
    case kSubtype:
      options->subtypeGiven = true;
      return 1;
    case kHelp:
      // Parsing goes on after this, so a bad option later on the line still makes ParseOptions
      // fail.
      options->help = true;
      return 1;
    default:
      // Options without a template arrive here with libfuse's own key and stay in the arguments,
      // so an unknown option is no error at this point; libfuse judges it.
      return 1;
  }
}

// One -o option for libfuse, with ',' and '\' escaped as its option lists want.
std::string OptionArgument(const std::string& keyword, const std::string& value) {
  std::string arg = "-o" + keyword + "=";
  for (char c : value) {
    // A source named "a,b" becomes "-ofsname=a\,b". Without the backslash libfuse would end the
    // value at the comma and read "b" as another option.
    if (c == ',' || c == '\\') arg += '\\';
    arg += c;
  }
  return arg;
}

// value with the escapes the mount parameter string needs (TAB, control
// bytes, backslash), so that the file system decodes exactly value.
std::string Escaped(const std::string& value) {
  std::string out;
  const char* input = value.data();
  int32_t left = static_cast<int32_t>(value.size());
  int32_t column = 0;
  char piece[256];
  while (left > 0) {
    // Both counts go in as limits (bytes left to read, room in piece) and come back as what was
    // used. They are set anew on each pass, since a long value takes several fills of piece.
    int32_t consumed = left;
    int32_t produced = sizeof piece;
    if (AddBackslashEscapeCodes(input, &consumed, piece, &produced, &column, true) != B_OK) break;
    out.append(piece, static_cast<size_t>(produced));
    input += consumed;
    left -= consumed;
  }
  return out;
}

}  // namespace

uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which the casts below would turn into a huge number. 0 stands
  // for unknown, and the two Default functions read it as no limit of their own.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

int64_t DefaultSize(uint64_t physicalMemory) {
  // With 16 GiB, 17179869184 bytes, the default is 8589934592. The comparison with the maximum is
  // made unsigned, before the cast, so that a huge half cannot turn negative first.
  uint64_t half = physicalMemory / 2;
  if (half == 0) return kMaxVolumeSize;
  if (half > static_cast<uint64_t>(kMaxVolumeSize)) return kMaxVolumeSize;
  return static_cast<int64_t>(half);
}

bool ParseSize(const std::string& text, uint64_t physicalMemory, int64_t* bytes, std::string* error) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Any 19 digits fit in 64 unsigned bits, 20 may not. The last test leaves room for a single
  // suffix character, so "64mb" is refused.
  if (digits == 0 || digits > 19 || text.size() > digits + 1) {
    *error = "size=" + text + " is not a size (a number with an optional k, m, g, t, p, e or %)";
    return false;
  }
  uint64_t number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  char suffix = digits < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits]))) : 0;
  uint64_t value = number;
  bool tooLarge = false;
  if (suffix == '%') {
    if (number > 100) {
      *error = "size=" + text + " asks for more than all of physical memory";
      return false;
    }
    // Multiplied before dividing, to lose no precision: 25% of 17179869184 is 4294967296. A result
    // of 0 is read as no limit further down, like a plain 0.
    value = physicalMemory * number / 100;
  } else if (suffix != 0) {
    const char* steps = "kmgtpe";
    // The suffix's place in the string is its number of steps: 'm' comes second, so 512m is
    // shifted twice by 10 bits and gives 536870912.
    const char* step = std::strchr(steps, suffix);
    if (step == nullptr) {
      *error = "size=" + text + " has an unknown suffix (k, m, g, t, p, e or %)";
      return false;
    }
    for (const char* s = steps; s <= step; ++s) {
      // Tested before the shift, which would silently drop the top bits. The flag stays set for
      // the final check, because a wrapped value can look harmless: 16e wraps to exactly 0, which
      // the next step reads as no limit.
      if (value > (UINT64_MAX >> 10)) tooLarge = true;
      value <<= 10;
    }
  }
  if (value == 0) value = static_cast<uint64_t>(kMaxVolumeSize);  // tmpfs: 0 means no limit
  // As tmpfs, never less than a page; the volume's own five objects hold
  // 1280 bytes of it (OBJECT_ALLOWANCE_BYTES each), which a smaller limit
  // would not even fit.
  if (value < static_cast<uint64_t>(kSmallestVolumeSize)) value = static_cast<uint64_t>(kSmallestVolumeSize);
  // Comes after the two adjustments above, which may have replaced a wrapped value by one in
  // range; tooLarge still refuses it. *bytes is written only on success.
  if (tooLarge || value > static_cast<uint64_t>(kMaxVolumeSize)) {
    *error = "size=" + text + " is above the largest volume, " + std::to_string(kMaxVolumeSize) + " bytes";
    return false;
  }
  *bytes = static_cast<int64_t>(value);
  return true;
}

int64_t DefaultObjectLimit(uint64_t physicalMemory, uint64_t pageSize) {
  if (pageSize == 0) return 0;
  // Half the page count: 17179869184 bytes in pages of 4096 give 2097152 objects. The halving also
  // makes any quotient fit the signed result.
  return static_cast<int64_t>(physicalMemory / pageSize / 2);
}

// Works like ParseSize but without its adjustments: there is no % and no minimum, and 0 is handed
// on as 0, which means no limit here. 2m gives 2097152.
bool ParseObjectLimit(const std::string& text, int64_t* count, std::string* error) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const char* steps = "kmg";
  char suffix = digits < text.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(text[digits]))) : 0;
  if (digits == 0 || text.size() > digits + 1 || (suffix != 0 && std::strchr(steps, suffix) == nullptr)) {
    *error = "nr_inodes=" + text + " is not a number of objects (a number with an optional k, m or g)";
    return false;
  }
  // 19 digits fit 64 bits unsigned; the count must fit them signed, also
  // after each step of the suffix.
  bool tooLarge = digits > 19;
  uint64_t value = tooLarge ? 0 : std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  if (value > static_cast<uint64_t>(INT64_MAX)) tooLarge = true;
  // The suffix must be tested first: strchr looking for 0 finds the string's terminator, and a
  // plain number would then be multiplied too.
  for (const char* s = steps; suffix != 0 && !tooLarge && s <= std::strchr(steps, suffix); ++s) {
    // INT64_MAX shifted right by 10, 9007199254740991, is the largest value one more step keeps
    // within the signed range. Once it is exceeded the loop ends and the shifted value goes
    // unused.
    if (value > (static_cast<uint64_t>(INT64_MAX) >> 10)) tooLarge = true;
    value <<= 10;
  }
  if (tooLarge) {
    *error = "nr_inodes=" + text + " is above the largest count, " + std::to_string(INT64_MAX);
    return false;
  }
  *count = static_cast<int64_t>(value);
  return true;
}

// The parse must come first: it fills options and strips args, and the steps after it check
// combinations, fill in defaults and append to args what libfuse still needs.
bool ParseOptions(fuse_args* args, uint64_t physicalMemory, Options* options, std::string* error) {
  ParseState state;
  state.options = options;
  state.physicalMemory = physicalMemory;
  // libfuse can fail by itself, without TakeOption having set a reason; the general message covers
  // that case.
  if (fuse_opt_parse(args, &state, kOptionTemplates, TakeOption) != 0) {
    *error = state.error.empty() ? "bad command line" : state.error;
    return false;
  }
  if (state.positionals.size() > 2) {
    *error = "too many arguments: give the mount point (and, from the mount helper, a source before it)";
    return false;
  }
  // Of two positionals the first is the source and the last the mount point; a single one is the
  // mount point. With none, nothing is added and no error is raised here.
  if (state.positionals.size() == 2) options->source = state.positionals[0];
  if (!state.positionals.empty() && fuse_opt_add_arg(args, state.positionals.back().c_str()) != 0) {
    *error = "out of memory";
    return false;
  }
  // Checked after the whole parse, so state= and checkpoint= may come in either order.
  if (options->checkpointSeconds > 0 && options->statePath.empty()) {
    *error = "checkpoint= needs state=, the file it writes";
    return false;
  }
  options->sizeGiven = state.sizeGiven;
  options->objectLimitGiven = state.objectLimitGiven;
  if (!state.sizeGiven) options->size = DefaultSize(physicalMemory);
  // The kernel's own POSIX check is the default: it counts supplementary
  // groups, sticky directories and search permission at every step, also on
  // names and attributes it has cached.
  options->kernelChecksPermissions = !options->fsPermissions;
  // TakeOption has dropped any default_permissions the user gave, so libfuse gets it once at most.
  // When fs_permissions is given as well, it wins, whatever the order.
  if (options->kernelChecksPermissions && fuse_opt_add_arg(args, "-odefault_permissions") != 0) {
    *error = "out of memory";
    return false;
  }
  if (!state.objectLimitGiven) {
    long pageSize = sysconf(_SC_PAGESIZE);
    options->objectLimit = DefaultObjectLimit(physicalMemory, pageSize > 0 ? static_cast<uint64_t>(pageSize) : 0);
  }
  if (!options->fsnameGiven) {
    // The name may come from the command line or from the mount helper's source, so it goes
    // through OptionArgument for escaping.
    std::string fsname = !options->name.empty() ? options->name : !options->source.empty() ? options->source : "komufs";
    if (fuse_opt_add_arg(args, OptionArgument("fsname", fsname).c_str()) != 0) {
      *error = "out of memory";
      return false;
    }
  }
  if (!options->subtypeGiven && fuse_opt_add_arg(args, "-osubtype=komufs") != 0) {
    *error = "out of memory";
    return false;
  }
  return true;
}

bool BuildMountParameters(const Options& options, const std::string& mountPoint, std::string* parameters,
                          std::string* error) {
  // The empty test must stay first, since back() is undefined on an empty string. The root "/"
  // itself is caught by the trailing slash test.
  if (mountPoint.empty() || mountPoint[0] != '/' || mountPoint.back() == '/') {
    *error = "the mount point must be an absolute path below the machine's root, got \"" + mountPoint + "\"";
    return false;
  }
  if (mountPoint.size() > 1023) {
    *error = "the mount point's path is longer than 1023 bytes";
    return false;
  }
  // Keywords are separated by a TAB, so a path holding one would split in two without Escaped. The
  // numbers and the two compression names contain nothing to escape.
  std::string text = "MountDir=" + Escaped(mountPoint);
  text += "\tMaxVolumeSize=" + std::to_string(options.size);
  if (!options.dumpPath.empty()) text += "\tDumpFilePath=" + Escaped(options.dumpPath);
  if (!options.dumpCompression.empty()) text += "\tDumpCompressionMethod=" + options.dumpCompression;
  // Level 0 is a real choice and must be passed on, which is why -1 marks a level not given.
  if (options.dumpLevel >= 0) text += "\tDumpZlibCompressionLevel=" + std::to_string(options.dumpLevel);
  *parameters = text;
  return true;
}

// Call this after ParseOptions: it relies on the given flags and overwrites the defaults filled in
// there. Each value is judged by itself, so a bad name does not keep the limits from being taken.
void AdoptStateSettings(const std::string& name, int64_t dataLimit, int64_t objectLimit, Options* options) {
  if (options->name.empty() && !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos)
    options->name = name;
  if (!options->sizeGiven && dataLimit > 0 && dataLimit <= kMaxVolumeSize) options->size = dataLimit;
  // 0 is accepted here, unlike for the data limit above, because a saved object limit of 0 means
  // no limit.
  if (!options->objectLimitGiven && objectLimit >= 0) options->objectLimit = objectLimit;
}

// The leading 1 in 01777 is the sticky bit: everyone may create entries in the root, but users
// other than root may remove only their own, unless they own the directory.
uint32_t DefaultRootMode(uid_t mountingUser) { return mountingUser == 0 ? 01777 : 0755; }


}  // namespace komudaemon
