// The in-process host: plays the kernel towards the file system. It finds the
// file system through its exported `fs_entry` table and `api_version`, mounts
// a volume into the kernel stand-in's vnode layer and calls the slots with the
// caller identity set, as a kernel would for a program's request. It is the
// base of the Linux daemon (daemon/) and the control server (control/).
//
// The host does what a kernel does and nothing more: the mount table entry
// (mount, refusing a busy unmount), the identity of each call, a vnode
// reference held for the length of a call (HeldVnode.h), path resolution,
// the slot calls, the kernel's records copied out of the buffers the slots
// fill (stat, fs_info, dirents) and the status-to-errno table
// (StatusErrno.h). Of the file system it knows only fs_entry and
// volume/HostFacing.h; it reads no record of the core. Conveniences that only
// tests want (calls by path, a whole query at once) live in
// tests/support/TestVolume.h, a Volume with more calls.
//
// One Volume object is one mount. Mount holds the root's reference (the one
// new_vnode gave) for as long as the volume is mounted, as a kernel's mount
// table does; Unmount gives it back, flushes the vnode layer (write_vnode of
// every object still loaded), calls the unmount slot and detaches the volume.
//
// Growing the host: each operation is a member function declared below in its
// group and defined in the host source of that group (HostNamespace.cpp for
// names, HostFiles.cpp for files and directories, ...). Inside a member,
// `auto caller = Caller();` runs the rest of the call as the identity chosen
// with SetIdentity, and `Slot(&vnode_ops::walk)` gives a slot (nullptr when
// the file system does not offer it; such calls answer B_UNSUPPORTED).
//
// Thread safety: Mount and Unmount must not run at the same time as other
// calls on the same Volume; every other member may be called from many
// threads at once (the identity is set per call on the calling thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/FSInterface.h"
#include "kernel/Harness.h"
#include "kernel/KernelTypes.h"

namespace komuhost {

// The interface version this host speaks.
constexpr int32_t kApiVersion = 2;

class Volume {
 public:
  // Automatic nsids start here and count up, one per Mount.
  static constexpr nspace_id kAutoNsid = -1;

  Volume();
  ~Volume();  // unmounts when still mounted
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // ---- Mount and unmount ------------------------------------------------------
  // parameters: the parameter string (TAB-separated keyword=value pairs),
  // passed with its length strlen + 1; flags bit 0: read-only. 0, or the
  // mount slot's status (B_MISMATCHED_VALUES for a wrong api_version, B_BUSY
  // when already mounted); nothing stays attached on failure.
  status_t Mount(const std::string& parameters, uint32_t flags = 0, nspace_id nsid = kAutoNsid);
  // The unmount slot's status. A volume whose objects are still referenced
  // (open files, listings, references a caller holds) is busy: B_BUSY and it
  // stays mounted, as a kernel refuses it, unless force, which unmounts all
  // the same (and answers B_BUSY when something was still referenced).
  // B_NO_INIT when not mounted. The destructor forces.
  status_t Unmount(bool force = false);
  bool mounted() const { return mounted_; }

  // ---- What the mount produced ----------------------------------------------------
  void* ns() const { return ns_; }
  nspace_id nsid() const { return nsid_; }
  vnode_id rootVnid() const { return rootVnid_; }
  void* rootNode() const { return rootNode_; }
  const vnode_ops& ops() const { return *ops_; }
  // Objects still referenced at the last Unmount (0 when it was clean).
  int referencedAtUnmount() const { return referencedAtUnmount_; }

  // ---- Caller identity ---------------------------------------------------------------
  // Calls through this Volume run as (uid, gid) from now on; without it they
  // run as the calling thread's current identity.
  // Safe while other threads call through this Volume: a call uses the
  // identity chosen when it began.
  void SetIdentity(uid_t uid, gid_t gid) {
    identity_.store(uint64_t{static_cast<uint32_t>(uid)} << 32 | static_cast<uint32_t>(gid), std::memory_order_relaxed);
  }
  void ClearIdentity() { identity_.store(kNoIdentity, std::memory_order_relaxed); }

  // ---- Names (HostNamespace.cpp) ----------------------------------------------------
  // Paths are inside the volume: "" and "/" name the root, "a/b" and "/a/b" alike.
  // Resolve walks component by component, following links on the way (the last one only when
  // followLastLink), at most kMaxLinksFollowed; on success the caller holds a reference to *vnid.
  static constexpr int kMaxLinksFollowed = 16;
  status_t Resolve(const std::string& path, bool followLastLink, vnode_id* vnid);
  status_t Put(vnode_id vnid);  // gives back a reference that Resolve or Walk left held
  // One more reference to a node the caller holds one of already (a handle's, a lookup's).
  status_t Get(vnode_id vnid);
  // Whether the file system has marked vnid removed (it lives on only while referenced).
  bool IsRemoved(vnode_id vnid) const;
  // Whether vnid, a number from outside (a file handle), is one the file system handed
  // out and has not removed since: only then may it be passed to a call.
  bool WasHandedOut(vnode_id vnid) const;
  // One walk slot call in dir (held for the call). With linkText, a link found gets its text
  // copied into *linkText and leaves no reference; otherwise the caller holds a reference to *vnid.
  status_t Walk(vnode_id dir, const char* name, vnode_id* vnid, std::optional<std::string>* linkText = nullptr);
  // Parent number `number` of any object (KOMU_parent_of, volume/HostFacing.h): 0 the main
  // parent, n the fake symbolic link view of the directory holding its n-th QELT link. No
  // permission test; on success the caller holds a reference to *parent.
  status_t ParentOf(vnode_id vnid, uint32_t number, vnode_id* parent);
  // The target of a QELT link (KOMU_link_target): B_BAD_TYPE for anything else; on success the
  // caller holds a reference to *target.
  status_t LinkTarget(vnode_id link, vnode_id* target);
  // ---- Files and directories (HostFiles.cpp) -------------------------------------------
  // A handle as a kernel keeps it: the file's vnode reference, node and cookie.
  struct OpenFile { vnode_id vnid = 0; void* node = nullptr; void* cookie = nullptr; };
  // Create, Mkdir, Symlink and Link take the directory's vnid and hold its vnode for the call.
  // creatorMayOpen: a file the call makes is opened whatever its mode (KOMU_create_for_creator).
  status_t Create(vnode_id dir, const char* name, int openMode, int perms, OpenFile* file,
                  bool creatorMayOpen = false);
  // Open takes a reference to vnid and keeps it in *file; on failure nothing is held.
  status_t Open(vnode_id vnid, int openMode, OpenFile* file);
  status_t Read(const OpenFile& file, off_t position, void* buffer, size_t* length);
  status_t Write(const OpenFile& file, off_t position, const void* buffer, size_t* length);
  status_t Ioctl(const OpenFile& file, int command, void* buffer, size_t length = 0);
  // KOMU_seek_hole_or_data: *position becomes the next hole or data offset, -1 for none.
  status_t SeekHoleOrData(const OpenFile& file, bool hole, off_t* position);
  // KOMU_allocate with one of the KOMU_ALLOCATE_ modes.
  status_t Allocate(const OpenFile& file, int mode, off_t offset, off_t length);
  // Close runs the close and free_cookie slots and gives the reference back; answers close's status.
  status_t Close(OpenFile* file);
  status_t Mkdir(vnode_id dir, const char* name, int perms);
  // A FIFO, socket, device or empty file (KOMU_create_special: mode is the type and permission
  // bits); with made, the caller holds a reference to the new node in *made.
  status_t CreateSpecial(vnode_id dir, const char* name, uint32_t mode, uint32_t deviceNumber,
                         vnode_id* made = nullptr);
  status_t Symlink(vnode_id dir, const char* name, const char* path);
  status_t Link(vnode_id dir, const char* name, vnode_id target);
  // A link whose target lives on targetVolume: refused with B_CROSS_DEVICE_LINK, as a kernel
  // refuses it, before the file system is called, unless targetVolume is this one.
  status_t Link(vnode_id dir, const char* name, const Volume& targetVolume, vnode_id target);
  // ---- Rename and delete (HostRename.cpp) ---------------------------------------------
  // The directories are given by vnid and held for the call; B_BAD_VALUE for a vnid the
  // file system never handed out.
  status_t Unlink(vnode_id dir, const char* name);
  status_t Rmdir(vnode_id dir, const char* name);
  // noReplace: B_FILE_EXISTS when newName exists, decided inside the rename (KOMU_rename_noreplace).
  status_t Rename(vnode_id oldDir, const char* oldName, vnode_id newDir, const char* newName, bool noReplace = false);
  // flags: KOMU_RENAME_NOREPLACE, _EXCHANGE (the objects under the two names
  // trade places), _WHITEOUT (a whiteout is left at oldName); KOMU_rename_flags.
  status_t RenameWithFlags(vnode_id oldDir, const char* oldName, vnode_id newDir, const char* newName,
                           uint32_t flags);

  // ---- Attributes (HostAttributes.cpp) ---------------------------------------------
  // Each holds vnid's vnode for the call (a fake symbolic link view too) and calls
  // its slot. Lengths are in/out as the slots have them: a write leaves *length as
  // given or sets it to 0 on failure; a read sets it to the bytes copied.
  struct AttributeInfo { uint32_t type = 0; int64_t size = 0; };  // attr_info decoded
  status_t WriteAttr(vnode_id vnid, const char* name, uint32_t type, const void* buffer, size_t* length,
                     off_t position);
  status_t ReadAttr(vnode_id vnid, const char* name, uint32_t type, void* buffer, size_t* length,
                    off_t position);
  status_t RemoveAttr(vnode_id vnid, const char* name);
  // The whole value of name replaced by value in one call (KOMU_write_attr_whole, flags as it
  // takes them: create-only, replace-only, keep the type).
  status_t ReplaceAttr(vnode_id vnid, const char* name, uint32_t type, const void* value, size_t size,
                       uint32_t flags);
  status_t RenameAttr(vnode_id vnid, const char* oldName, const char* newName);
  status_t StatAttr(vnode_id vnid, const char* name, AttributeInfo* info);

  // ---- Indices (HostIndices.cpp) ------------------------------------------------------
  // The create_index, remove_index and stat_index slots, called as a program's
  // index calls reach them (names are attribute names, not paths).
  status_t CreateIndex(const char* name, uint32_t type, int flags = 0);
  status_t RemoveIndex(const char* name);
  status_t StatIndex(const char* name, index_info* info);

  // ---- Stat (HostStat.cpp) ------------------------------------------------------------
  // Each holds vnid's vnode for the call (a fake symbolic link view too). The records
  // come decoded from their bytes at the offsets the kernel reads them at.
  struct StatInfo {  // the 60-byte stat record
    int32_t dev = 0;
    int64_t ino = 0;
    uint32_t mode = 0;
    int32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    int32_t rdev = 0;
    int32_t blksize = 0;
    int32_t atime = 0;   // seconds since 1970
    int32_t mtime = 0;
    int32_t ctime = 0;
    int32_t crtime = 0;
  };
  struct PreciseStat {  // the precise extension's record
    int64_t accessDate = 0;  // microseconds since 1970
    int64_t modificationDate = 0;
    int64_t statusChangeDate = 0;
    int64_t creationDate = 0;
    uint64_t size = 0;
    uint64_t heldBytes = 0;  // memory a file holds for its data
  };
  struct PreciseTimes {  // dates to set, in microseconds since 1970
    int64_t accessDate = 0;
    int64_t modificationDate = 0;
    int64_t creationDate = 0;
    int64_t statusChangeDate = 0;  // with KOMU_WSTAT_CTIME only
  };
  struct FSInfo {  // the 480-byte fs_info record; texts up to their NUL (at most the field)
    int32_t dev = 0;
    int64_t root = 0;
    uint32_t flags = 0;
    int64_t blockSize = 0;
    int64_t ioSize = 0;
    int64_t totalBlocks = 0;
    int64_t freeBlocks = 0;
    int64_t totalNodes = 0;
    int64_t freeNodes = 0;
    std::string deviceName;
    std::string volumeName;
    std::string handlerName;
  };
  status_t Stat(vnode_id vnid, StatInfo* info);
  // The rstat extension: *info (may be nullptr) and *precise from one reading.
  status_t StatPrecise(vnode_id vnid, StatInfo* info, PreciseStat* precise);
  // The wstat slot with values encoded into a record; mask as the slot takes it.
  status_t WStat(vnode_id vnid, const StatInfo& values, uint32_t mask);
  // The wstat extension: dates from times, the rest from values.
  status_t WStatPrecise(vnode_id vnid, const StatInfo& values, uint32_t mask, const PreciseTimes& times);
  status_t FSStat(FSInfo* info);
  // How many objects the volume may hold from now on (KOMU_set_object_limit);
  // 0 for no limit. FSStat reports it as totalNodes and what is left as
  // freeNodes (both -1 without a limit). B_NO_INIT when not mounted.
  status_t SetObjectLimit(int64_t limit);
  // volumeName goes into its 256-byte field with its NUL when it fits, cut to
  // 256 bytes without one when it does not; flags as given.
  status_t WFSStat(const FSInfo& values, uint32_t mask);

  // ---- Listings (HostListings.cpp) ---------------------------------------------------------
  // One dirent record, decoded.
  struct DirEntry {
    std::string name;
    vnode_id ino = 0;     // d_ino
    vnode_id pino = 0;    // d_pino
    nspace_id dev = 0;    // d_dev
    nspace_id pdev = 0;   // d_pdev
    uint16_t reclen = 0;  // d_reclen
  };
  enum class ListingKind { kDirectory, kAttributes, kIndices };
  // An open listing as a kernel keeps it: the listed object's reference
  // (none for the indices directory, which the file system loads itself), node and cookie.
  struct OpenListing { ListingKind kind = ListingKind::kDirectory; vnode_id vnid = 0; void* node = nullptr; void* cookie = nullptr; };
  // OpenDirectory lists a directory or an index; OpenAttributes the attribute names of any
  // object. Both take a reference to vnid, kept in *listing; on failure nothing is held.
  status_t OpenDirectory(vnode_id vnid, OpenListing* listing);
  status_t OpenAttributes(vnode_id vnid, OpenListing* listing);
  status_t OpenIndices(OpenListing* listing);
  // One read slot call: at most count records into a buffer of bufferSize bytes, decoded into
  // *entries (cleared first). B_ERROR when the records written do not decode.
  status_t ReadListing(const OpenListing& listing, int32_t count, size_t bufferSize, std::vector<DirEntry>* entries);
  // The read slot as it is: the records undecoded, the count as the slot left it.
  status_t ReadListingRaw(const OpenListing& listing, int32_t* count, void* buffer, size_t bufferSize);
  // Reads on in pieces until a read gives no record (or fails), appending to *entries.
  // B_ERROR once more than maxEntries came (a listing that never ends).
  status_t ReadRestOfListing(const OpenListing& listing, std::vector<DirEntry>* entries, int32_t count = 64,
                             size_t bufferSize = 4096, size_t maxEntries = 10000000);
  status_t RewindListing(const OpenListing& listing);
  // Runs the close and free slots and gives the reference back; answers close's status.
  status_t CloseListing(OpenListing* listing);
  // Decodes count records packed from the start of buffer; false when one does not fit
  // bufferSize or its name is not NUL-terminated within its record.
  static bool DecodeDirents(const void* buffer, size_t bufferSize, int32_t count, std::vector<DirEntry>* entries);

  // ---- Queries (HostQueries.cpp) -------------------------------------------------------------
  // An open query as a kernel keeps it: the cookie, and for a live query the port its updates
  // go to (-1 for a query that is not live) and whether the host made that port.
  struct OpenQueryHandle { void* cookie = nullptr; port_id port = -1; int32_t token = 0; bool ownPort = false; };
  // One live update as read from a port: op is B_ENTRY_CREATED or B_ENTRY_REMOVED.
  struct QueryUpdate {
    int32_t op = 0;
    int32_t token = 0;
    nspace_id nsid = 0;     // the volume
    vnode_id directory = 0; // the object's main parent, 0 when none
    vnode_id vnid = 0;      // the object
    std::string name;
  };
  // Opens a query that is not live (port -1).
  status_t OpenQuery(const char* text, OpenQueryHandle* query);
  // Opens a live query on a new port of its own (kernel/Ports.h), deleted again by CloseQuery.
  status_t OpenLiveQuery(const char* text, int32_t token, OpenQueryHandle* query,
                         size_t portCapacity = kernel::kDefaultPortCapacity);
  // The open_query slot with the port and flags as given (a port of 0 or below is not live);
  // the port stays the caller's.
  status_t OpenQueryOnPort(const char* text, port_id port, int32_t token, OpenQueryHandle* query, uint32_t flags = 0);
  // One read_query call, decoded as ReadListing does.
  status_t ReadQuery(const OpenQueryHandle& query, int32_t count, size_t bufferSize, std::vector<DirEntry>* entries);
  status_t ReadQueryRaw(const OpenQueryHandle& query, int32_t* count, void* buffer, size_t bufferSize);
  // Reads on until a read gives no entry, appending to *entries; B_ERROR past maxEntries.
  status_t ReadRestOfQuery(const OpenQueryHandle& query, std::vector<DirEntry>* entries, int32_t count = 64,
                           size_t bufferSize = 4096, size_t maxEntries = 10000000);
  // Runs the close and free slots, then deletes a port the host made; answers close's status.
  status_t CloseQuery(OpenQueryHandle* query);
  // The close slot alone, and the free slot alone (which also deletes a port the host made),
  // as CloseQuery calls them one after the other.
  status_t CloseQuerySlot(const OpenQueryHandle& query);
  status_t FreeQuerySlot(OpenQueryHandle* query);
  // The next update of a port, waiting up to timeout microseconds of kernel time (0: only look,
  // negative: no limit). B_OK, B_TIMED_OUT or B_BAD_PORT_ID.
  static status_t ReadQueryUpdate(port_id port, QueryUpdate* update, bigtime_t timeout);

  // ---- The state file (HostDump.cpp) -----------------------------------------------------------
  // Writes the whole volume to path (KOMU_write_dump) as the calling thread's identity. It takes
  // no reference and no lock of the host, so that a child forked from a paused daemon may call
  // it; the volume must stand still meanwhile.
  status_t WriteDump(const std::string& path) const;

  // ---- Links and access (HostPaths.cpp) ---------------------------------------------------------
  // The text of a link (a symbolic link, a QELT link, a fake symbolic link view), whole however
  // long (the readlink slot asked again with the length it answered). vnid is held for the call.
  status_t ReadLink(vnode_id vnid, std::string* text);
  // The length of a link's text alone (the readlink slot with no buffer).
  status_t LinkLength(vnode_id vnid, size_t* length);
  // The access slot for one access bit (4 read, 2 write, 1 execute), as the caller identity.
  status_t Access(vnode_id vnid, int bit);

  // ---- Paths of objects (HostPaths.cpp) ---------------------------------------------------------
  // The absolute true path of an object the file system handed out (the text of its fake symbolic
  // link view, read through the readlink slot). B_BAD_VALUE for a vnid never handed out or gone.
  status_t TruePathOf(vnode_id vnid, std::string* path);
  // The absolute path the volume is mounted at, as true paths and absolute link texts begin
  // (KOMU_mount_point): the mount directory's parent, then the volume's current name. Ask
  // again after a rename of the volume. B_NO_INIT when not mounted.
  status_t MountPoint(std::string* path);

 protected:
  // Sets the chosen identity for the lifetime of the returned guard, and
  // brackets the call as one call into the file system: vnode release
  // callbacks owed during it run when the guard goes (kernel/Harness.h).
  class CallerScope {
   public:
    explicit CallerScope(const std::optional<std::pair<uid_t, gid_t>>& identity) {
      if (identity) scoped_.emplace(identity->first, identity->second);
    }
   private:
    std::optional<kernel::ScopedIdentity> scoped_;
    kernel::FileSystemCallScope call_;  // destroyed first: the callbacks run as the caller
  };
  CallerScope Caller() const { return CallerScope(Identity()); }
  std::optional<std::pair<uid_t, gid_t>> Identity() const {
    uint64_t identity = identity_.load(std::memory_order_relaxed);
    if (identity == kNoIdentity) return std::nullopt;
    return std::make_pair(static_cast<uid_t>(identity >> 32), static_cast<gid_t>(identity & 0xFFFFFFFFu));
  }

  // The function in a slot, nullptr when the file system does not offer it.
  template <typename Fn>
  Fn Slot(Fn vnode_ops::*member) const { return ops_->*member; }

 private:
  // OpenDirectory and OpenAttributes: open is the slot (nullptr: not offered).
  status_t OpenListingOfNode(int (*open)(void* ns, void* node, void** cookie), ListingKind kind, vnode_id vnid,
                             OpenListing* listing);

  const vnode_ops* ops_;
  bool mounted_ = false;
  void* ns_ = nullptr;
  nspace_id nsid_ = -1;
  vnode_id rootVnid_ = 0;
  void* rootNode_ = nullptr;
  int referencedAtUnmount_ = 0;
  // uid in the high half, gid in the low one; read by every call, so a word
  // rather than a mutex that all request threads would queue on.
  static constexpr uint64_t kNoIdentity = ~uint64_t{0};  // uid and gid -1: no such identity
  std::atomic<uint64_t> identity_{kNoIdentity};
};

}  // namespace komuhost
