// Replacing a file without writing it in place (see open_replacement in
// Kernel.h). The process usually runs as root while users may write in some
// directories, so:
//   - the target's directory is reached one name at a time, each step from
//     the descriptor of the one before and without following a link by
//     itself; a link on the way is followed here only when nobody else could
//     have put it there or swapped it since, and the same holds for each
//     directory on the way (see WalkToDirectory);
//   - every later step is made through the directory's descriptor, so a
//     directory renamed or swapped for a link meanwhile redirects nothing;
//   - the target is looked at without following it, the new file is created
//     exclusively under a name nobody can guess in advance, and only the
//     finished file is renamed over the target: a rename replaces a link, it
//     never writes through one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
// Links followed on the way to the directory before ELOOP, as the host's own limit.
constexpr int kMaxLinksOnPath = 40;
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

// Its owner may always write in a directory (or make it writable), so one
// owned by anybody but this process or root counts as shared too.
bool IsShared(const struct stat& folder, uid_t euid) {
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != euid && folder.st_uid != 0);
}

bool OwnedByUs(const struct stat& entry, uid_t euid) { return entry.st_uid == euid || entry.st_uid == 0; }

void AddComponents(const std::string& path, std::deque<std::string>* names) {
  std::deque<std::string> added;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) added.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  names->insert(names->begin(), added.begin(), added.end());
}

// Opens the directory `path` names, one name at a time from "/" (or from the
// working directory for a relative path). Each step starts from a directory
// that others may not write, or may write only when it is sticky and the
// entry stepped on (directory or link) is ours or root's: then nobody else
// can rename, remove or swap what this walk goes through. On success
// *directory is the open descriptor.
Verdict WalkToDirectory(const std::string& path, int* directory) {
  Verdict verdict;
  const uid_t euid = ::geteuid();
  int current = ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) {
    verdict.error = errno;
    return verdict;
  }
  std::deque<std::string> names;
  AddComponents(path, &names);
  int links = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    struct stat parent, entry;
    if (::fstat(current, &parent) != 0 || ::fstatat(current, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      verdict.error = errno;
      break;
    }
    if (IsShared(parent, euid) && (parent.st_mode & S_ISVTX) == 0) {
      verdict.refusal = "other users may write in a directory on its path, which is not sticky";
      break;
    }
    if (IsShared(parent, euid) && !OwnedByUs(entry, euid)) {
      verdict.refusal = "its path goes through a directory or link of another user";
      break;
    }
    if (S_ISLNK(entry.st_mode)) {
      char text[PATH_MAX];
      ssize_t length = ++links > kMaxLinksOnPath ? -1 : ::readlinkat(current, name.c_str(), text, sizeof text);
      if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        verdict.error = links > kMaxLinksOnPath ? ELOOP : length < 0 ? errno : ENAMETOOLONG;
        break;
      }
      std::string target(text, static_cast<size_t>(length));
      if (!target.empty() && target[0] == '/') {
        int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) {
          verdict.error = errno;
          break;
        }
        ::close(current);
        current = root;
      }
      AddComponents(target, &names);
      continue;
    }
    int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      verdict.error = errno;
      break;
    }
    ::close(current);
    current = next;
  }
  if (verdict.refusal != nullptr || verdict.error != 0) {
    ::close(current);
    return verdict;
  }
  *directory = current;
  return verdict;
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
  if (!IsShared(folder, euid)) return verdict;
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
  int directory = -1;
  Verdict verdict = WalkToDirectory(path.directory, &directory);
  if (verdict.refusal == nullptr && verdict.error == 0) {
    verdict = CheckTarget(directory, path.name);
  }
  if (verdict.refusal != nullptr || verdict.error != 0) {
    if (directory >= 0) ::close(directory);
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
  int directory = -1;
  Verdict verdict = WalkToDirectory(path.directory, &directory);
  if (verdict.error != 0)
    return std::string("its directory cannot be opened (") + std::strerror(verdict.error) + ")";
  if (verdict.refusal == nullptr) {
    verdict = CheckTarget(directory, path.name);
    ::close(directory);
  }
  if (verdict.refusal != nullptr) return verdict.refusal;
  if (verdict.error != 0) return std::string("it cannot be looked at (") + std::strerror(verdict.error) + ")";
  return "";
}

int RemoveAbandonedReplacements(const std::string& target) {
  TargetPath path = Split(target.c_str());
  if (path.name.empty()) return 0;
  int directory = -1;
  Verdict verdict = WalkToDirectory(path.directory, &directory);
  if (verdict.refusal != nullptr || verdict.error != 0) return 0;
  // The names TemporaryName gives for this target: the prefix, then exactly
  // kRandomDigits lower-case hexadecimal digits.
  const size_t room = NAME_MAX - 1 - (sizeof kTemporaryMark - 1) - kRandomDigits;
  const std::string prefix = "." + path.name.substr(0, room) + kTemporaryMark;
  std::vector<std::string> abandoned;
  int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (entries == nullptr && listing >= 0) ::close(listing);
  uid_t euid = ::geteuid();
  while (entries != nullptr) {
    struct dirent* entry = ::readdir(entries);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name.size() != prefix.size() + kRandomDigits || name.compare(0, prefix.size(), prefix) != 0 ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
      continue;
    struct stat st;
    // Only a regular file of ours with the mode we give: never a link, never another user's file.
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == euid && (st.st_mode & 07777) == kReplacementMode)
      abandoned.push_back(name);
  }
  if (entries != nullptr) ::closedir(entries);
  // Files this process is writing now are not abandoned.
  {
    Registry& registry = Replacements();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& [fd, replacement] : registry.byDescriptor) std::erase(abandoned, replacement.temporaryName);
  }
  int removed = 0;
  for (const std::string& name : abandoned)
    if (::unlinkat(directory, name.c_str(), 0) == 0) removed++;
  ::close(directory);
  return removed;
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
