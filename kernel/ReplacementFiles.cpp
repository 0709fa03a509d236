// Replacing a file without writing it in place (see open_replacement in
// Kernel.h). The process usually runs as root while users may write in the
// target's directory, so every step is made through a descriptor of that
// directory (a directory renamed or swapped for a link halfway cannot redirect
// a later step), the target is looked at without following it, the new file
// is created exclusively under a name nobody can guess in advance, and only
// the finished file is renamed over the target: a rename replaces a link, it
// never writes through one.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"

namespace kernel {
namespace {

// The new file's name: "." + the target's name (cut to fit NAME_MAX) +
// kTemporaryMark + kRandomDigits hex digits of the system's randomness, so
// that a user who may create files there cannot take the name beforehand.
constexpr char kTemporaryMark[] = ".komufs-";
constexpr int kRandomDigits = 12;
// Names tried before giving up with EEXIST; a clash needs 48 random bits to match.
constexpr int kNameAttempts = 16;
constexpr mode_t kReplacementMode = 0600;  // the data is the volume's: for its owner only

struct Replacement {
  int directory;              // descriptor of the target's directory
  std::string temporaryName;  // the new file's name in it
  std::string targetName;     // the target's name in it
  bool committed;             // renamed over the target; nothing left to remove
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, Replacement> byDescriptor;  // guarded by mutex
};

Registry& Replacements() {
  static Registry* registry = new Registry;  // outlives every static destructor
  return *registry;
}

// The target's directory and its last name, as open_replacement splits them.
struct TargetPath {
  std::string directory;  // "." for a bare name
  std::string name;       // "" when the path ends in "/", "." or ".."
};

TargetPath Split(const char* target) {
  TargetPath split;
  const char* slash = std::strrchr(target, '/');
  if (slash == nullptr) {
    split.directory = ".";
    split.name = target;
  } else {
    split.directory = slash == target ? std::string("/") : std::string(target, slash);
    split.name = slash + 1;
  }
  if (split.name == "." || split.name == "..") split.name.clear();
  return split;
}

// What checking a target found: a refusal (a fixed text), a host error of
// looking (errno), or neither.
struct Verdict {
  const char* refusal = nullptr;
  int error = 0;
};

const char* KindRefusal(mode_t mode) {
  if (S_ISLNK(mode)) return "it is a symbolic link";
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  return "it is not a regular file";
}

Verdict CheckTarget(int directory, const std::string& name) {
  Verdict verdict;
  if (name.empty()) {
    verdict.refusal = "the path names a directory";
    return verdict;
  }
  const uid_t euid = ::geteuid();
  struct stat folder;
  if (::fstat(directory, &folder) != 0) {
    verdict.error = errno;
    return verdict;
  }
  struct stat target;
  bool exists = ::fstatat(directory, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    verdict.error = errno;
    return verdict;
  }
  if (exists && !S_ISREG(target.st_mode)) {
    verdict.refusal = KindRefusal(target.st_mode);
    return verdict;
  }
  // Its owner may always write in a directory (or make it writable), so one
  // owned by anybody but this process or root counts as shared too.
  bool shared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != euid && folder.st_uid != 0);
  if (!shared) return verdict;
  // In a sticky directory other users can neither remove nor rename what is
  // ours, so only a file of theirs at the target is still a danger.
  if ((folder.st_mode & S_ISVTX) == 0)
    verdict.refusal = "other users may write in its directory, which is not sticky";
  else if (exists && target.st_uid != euid)
    verdict.refusal = "it belongs to another user in a shared directory";
  return verdict;
}

std::string TemporaryName(const std::string& targetName) {
  static std::atomic<uint64_t> fallback{0};
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
    bits = (static_cast<uint64_t>(::getpid()) << 32) ^ fallback.fetch_add(0x9e3779b97f4a7c15ULL);
  char digits[kRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(bits & ((uint64_t{1} << (4 * kRandomDigits)) - 1)));
  const size_t room = NAME_MAX - 1 - (sizeof kTemporaryMark - 1) - kRandomDigits;
  return "." + targetName.substr(0, room) + kTemporaryMark + digits;
}

// The new file in directory, opened for writing with exactly kReplacementMode
// (the umask may have taken bits away); -1 with errno set.
int CreateTemporary(int directory, const std::string& targetName, std::string* temporaryName) {
  for (int attempt = 0; attempt < kNameAttempts; attempt++) {
    *temporaryName = TemporaryName(targetName);
    int fd = ::openat(directory, temporaryName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kReplacementMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (::fchmod(fd, kReplacementMode) != 0) {
      int error = errno;
      ::unlinkat(directory, temporaryName->c_str(), 0);
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

int open_replacement(const char* target, const char** refusal) {
  if (refusal != nullptr) *refusal = nullptr;
  if (target == nullptr || target[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  TargetPath path = Split(target);
  int directory = ::open(path.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  Verdict verdict = CheckTarget(directory, path.name);
  if (verdict.refusal != nullptr || verdict.error != 0) {
    ::close(directory);
    if (refusal != nullptr) *refusal = verdict.refusal;
    errno = verdict.refusal != nullptr ? EPERM : verdict.error;
    return -1;
  }
  std::string temporaryName;
  int fd = CreateTemporary(directory, path.name, &temporaryName);
  if (fd < 0) {
    int error = errno;
    ::close(directory);
    errno = error;
    return -1;
  }
  Registry& registry = Replacements();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.byDescriptor[fd] = Replacement{directory, std::move(temporaryName), std::move(path.name), false};
  }
  internal::CountOpenedFile();
  return fd;
}

int commit_replacement(int fd) {
  Registry& registry = Replacements();
  int directory;
  std::string temporaryName, targetName;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.byDescriptor.find(fd);
    if (found == registry.byDescriptor.end() || found->second.committed) {
      errno = EBADF;
      return -1;
    }
    directory = found->second.directory;
    temporaryName = found->second.temporaryName;
    targetName = found->second.targetName;
  }
  // The directory descriptor stays open until close(fd), which only the
  // caller makes, so it is still the same directory here.
  if (::renameat(directory, temporaryName.c_str(), directory, targetName.c_str()) != 0) return -1;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.byDescriptor.find(fd);
    if (found != registry.byDescriptor.end()) found->second.committed = true;
  }
  // EINVAL and EROFS only say that this directory cannot be synced.
  if (::fsync(directory) != 0 && errno != EINVAL && errno != EROFS) return -1;
  return 0;
}

std::string ReplacementRefusal(const std::string& target) {
  if (target.empty()) return "the path is empty";
  TargetPath path = Split(target.c_str());
  int directory = ::open(path.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return std::string("its directory cannot be opened (") + std::strerror(errno) + ")";
  Verdict verdict = CheckTarget(directory, path.name);
  ::close(directory);
  if (verdict.refusal != nullptr) return verdict.refusal;
  if (verdict.error != 0) return std::string("it cannot be looked at (") + std::strerror(verdict.error) + ")";
  return "";
}

namespace internal {
void ReleaseReplacement(int fd) {
  Registry& registry = Replacements();
  Replacement replacement;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.byDescriptor.find(fd);
    if (found == registry.byDescriptor.end()) return;
    replacement = std::move(found->second);
    registry.byDescriptor.erase(found);
  }
  if (!replacement.committed) ::unlinkat(replacement.directory, replacement.temporaryName.c_str(), 0);
  ::close(replacement.directory);
}
}  // namespace internal
}  // namespace kernel
