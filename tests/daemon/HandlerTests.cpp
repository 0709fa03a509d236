// The request handlers without FUSE: an in-process Session (a volume mounted
// with the daemon's own mount parameters, a NodeTable, an Invalidator whose
// target records what it would send, no fuse_session) is driven through the
// transport-neutral handlers of daemon/Handlers.h, with callers the tests
// make up. The typed answers, the kernel's lookup counts and the vnode
// references they hold are checked, and the reply layer's undoing of an
// answer the kernel never got. Needs neither root nor /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/fuse.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "daemon/Handlers.h"
#include "daemon/Options.h"
#include "daemon/Replies.h"
#include "daemon/Session.h"
#include "kernel/Harness.h"

namespace komudaemon {
namespace {

// Never a real path: nothing is mounted there; the volume only takes it as
// its MountDir.
constexpr char kMountPoint[] = "/komufs-handler-tests";

Caller CallerWith(uid_t uid, gid_t gid) {
  Caller caller;
  caller.uid = uid;
  caller.gid = gid;
  caller.pid = 4242;
  return caller;
}

const Caller kSuperuser = CallerWith(0, 0);
const Caller kUser = CallerWith(1000, 1000);

// The answer as T, or nullptr with a failure that tells which answer came.
template <typename T>
T* Answer(Reply& reply) {
  T* answer = std::get_if<T>(&reply);
  EXPECT_NE(answer, nullptr) << "the answer is alternative #" << reply.index() << " of Reply"
                             << (std::holds_alternative<ErrnoReply>(reply)
                                     ? ", errno " + std::to_string(std::get<ErrnoReply>(reply).error)
                                     : std::string());
  return answer;
}

// The errno of an ErrnoReply; -1 for any other answer.
int ErrnoOf(const Reply& reply) {
  const auto* answer = std::get_if<ErrnoReply>(&reply);
  return answer != nullptr ? answer->error : -1;
}

// One entry of a listing as the kernel decodes it.
struct Listed {
  std::string name;
  uint64_t ino;
  uint64_t next;    // the offset of the entry after it
  uint64_t nodeid;  // readdirplus: the entry's node (0: no lookup counted)
};

std::vector<Listed> Decode(const ListingReply& listing, bool plus) {
  std::vector<Listed> entries;
  size_t at = 0;
  const std::vector<char>& bytes = listing.bytes;
  while (at < bytes.size()) {
    const char* record = bytes.data() + at;
    Listed entry{};
    size_t length;
    if (plus) {
      fuse_direntplus header;
      EXPECT_LE(at + FUSE_NAME_OFFSET_DIRENTPLUS, bytes.size());
      std::memcpy(&header, record, FUSE_NAME_OFFSET_DIRENTPLUS);
      entry.name.assign(record + FUSE_NAME_OFFSET_DIRENTPLUS, header.dirent.namelen);
      entry.ino = header.dirent.ino;
      entry.next = header.dirent.off;
      entry.nodeid = header.entry_out.nodeid;
      EXPECT_EQ(header.entry_out.attr.ino, entry.ino) << entry.name;
      length = FUSE_DIRENTPLUS_SIZE(&header);
    } else {
      fuse_dirent header;
      EXPECT_LE(at + FUSE_NAME_OFFSET, bytes.size());
      std::memcpy(&header, record, FUSE_NAME_OFFSET);
      entry.name.assign(record + FUSE_NAME_OFFSET, header.namelen);
      entry.ino = header.ino;
      entry.next = header.off;
      length = FUSE_DIRENT_SIZE(&header);
    }
    entries.push_back(entry);
    at += length;
  }
  EXPECT_EQ(at, bytes.size()) << "a listing ends with a whole entry";
  return entries;
}

std::vector<std::string> NamesOf(const std::vector<Listed>& entries) {
  std::vector<std::string> names;
  for (const Listed& entry : entries) names.push_back(entry.name);
  return names;
}

class HandlerTest : public ::testing::Test {
 protected:
  // The mount's options as ParseOptions leaves them; the default is the
  // kernel's permission check.
  virtual Options MountOptions() const { return Options{}; }
  // The options of a mount with -o fs_permissions.
  static Options FsPermissionsOptions() {
    Options options;
    options.kernelChecksPermissions = false;
    options.fsPermissions = true;
    return options;
  }

  void SetUp() override {
    kernel::PoolResetFaults();
    kernel::ClearNotifications();
    kernel::ClearLog();
    kernel::ClearBugLines();
    session = std::make_unique<Session>();
    session->options = MountOptions();
    session->options.size = 64 << 20;
    session->mountPoint = kMountPoint;
    std::string parameters, error;
    ASSERT_TRUE(BuildMountParameters(session->options, session->mountPoint, &parameters, &error)) << error;
    ASSERT_EQ(session->volume.Mount(parameters, 0), B_OK);
    if (session->volume.MountPoint(&session->truePath) != B_OK) session->truePath = session->mountPoint;
    root = session->volume.rootVnid();
    {
      // A root anyone may make names in, as a volume root mounts (1777).
      kernel::ScopedIdentity superuser(0, 0);
      komuhost::Volume::StatInfo values;
      values.mode = 01777;
      ASSERT_EQ(session->volume.WStat(root, values, WSTAT_MODE), B_OK);
      ASSERT_EQ(session->volume.Walk(root, ".Indices", &session->indicesVnid), B_OK);
      session->volume.Put(session->indicesVnid);
    }
    session->nodes = std::make_unique<komuhost::NodeTable>(session->volume);
    InvalidationTarget target;
    target.entry = [this](uint64_t parent, const std::string& name) {
      Record("entry " + std::to_string(parent) + " " + name);
    };
    target.attributes = [this](uint64_t node) { Record("attr " + std::to_string(node)); };
    session->invalidator = std::make_unique<Invalidator>(session->nodes.get(), root, target, &session->linkTargets);
    kernel::SetNotificationListener([this](const kernel::Notification& n) { session->invalidator->Post(n); });
    session->invalidator->Start();
  }

  void TearDown() override {
    if (session == nullptr) return;
    kernel::SetNotificationListener(nullptr);
    if (session->invalidator != nullptr) session->invalidator->Stop();
    EXPECT_EQ(CloseAbandonedFiles(*session), 0u) << "file handles a test left open";
    EXPECT_EQ(CloseAbandonedDirectories(*session), 0u) << "directory handles a test left open";
    if (session->nodes != nullptr) session->nodes->ForgetAll();
    if (session->volume.mounted()) {
      EXPECT_EQ(session->volume.Unmount(), B_OK) << "vnode references left held";
    }
    std::string bugs;
    for (const std::string& line : kernel::BugLines()) bugs += line + "\n";
    EXPECT_EQ(bugs, "");
    session.reset();
  }

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(what);
  }
  std::vector<std::string> Sent() {
    session->invalidator->Drain();
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }

  // The vnode references held on vnid (0 when it is not loaded).
  int References(vnode_id vnid) const {
    return std::max(0, kernel::VnodeReferenceCount(session->volume.nsid(), vnid));
  }
  uint64_t Lookups(vnode_id vnid) const { return session->nodes->LookupCount(vnid); }

  // What the kernel does with an answer it got.
  void Deliver(Reply& reply) { FinishReply(*session, reply, true); }

  // A new object's node, which the kernel then forgets again: the tests
  // start with nothing counted.
  vnode_id Made(Reply reply) {
    auto* made = Answer<EntryReply>(reply);
    if (made == nullptr) return 0;
    vnode_id vnid = made->entry.vnid;
    Deliver(reply);
    const handler::Forgotten forgotten{vnid, 1};
    handler::Forget(*session, {&forgotten, 1});
    return vnid;
  }
  vnode_id MakeFile(vnode_id dir, const char* name, mode_t mode = S_IFREG | 0644) {
    return Made(handler::Mknod(*session, kSuperuser, dir, name, mode));
  }
  vnode_id MakeDirectory(vnode_id dir, const char* name, mode_t mode = 0777) {
    return Made(handler::Mkdir(*session, kSuperuser, dir, name, mode));
  }

  std::unique_ptr<Session> session;
  vnode_id root = 0;
  std::mutex mutex;
  std::vector<std::string> sent;  // guarded by mutex
};

// With fs_permissions the daemon holds a handle for every open file.
class FsPermissionsHandlerTest : public HandlerTest {
 protected:
  Options MountOptions() const override { return FsPermissionsOptions(); }
};

// ---- lookup ---------------------------------------------------------------------------

TEST_F(HandlerTest, LookupCountsEachEntryItAnswersAndForgetGivesTheCountsBack) {
  vnode_id dir = MakeDirectory(root, "dir");
  vnode_id file = MakeFile(dir, "file");
  ASSERT_EQ(References(file), 0);

  Reply found = handler::Lookup(*session, kUser, dir, "file");
  auto* entry = Answer<EntryReply>(found);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entry.vnid, file);
  EXPECT_EQ(entry->entry.node, file);
  EXPECT_EQ(entry->entry.attr.st_ino, file);
  EXPECT_EQ(entry->entry.attr.st_mode, S_IFREG | 0644u);
  // The generation tells this object from a later one at the same address.
  komuhost::Volume::PreciseStat dates;
  ASSERT_EQ(session->volume.StatPrecise(file, nullptr, &dates), B_OK);
  const uint64_t generation = entry->entry.generation;
  EXPECT_EQ(generation, komudaemon::GenerationOf(file, dates.creationDate));
  EXPECT_EQ(entry->entry.entryTimeout, session->entryTimeout);
  EXPECT_EQ(entry->entry.attrTimeout, session->attrTimeout);
  Deliver(found);
  EXPECT_EQ(Lookups(file), 1u);
  EXPECT_EQ(References(file), 1);

  // Every further lookup is counted; the NodeTable keeps one reference.
  Reply again = handler::Lookup(*session, kUser, dir, "file");
  ASSERT_NE(Answer<EntryReply>(again), nullptr);
  EXPECT_EQ(Answer<EntryReply>(again)->entry.generation, generation);
  Deliver(again);
  EXPECT_EQ(Lookups(file), 2u);
  EXPECT_EQ(References(file), 1);

  // The root is FUSE's node 1 and is never counted.
  Reply parent = handler::Lookup(*session, kUser, dir, "..");
  auto* up = Answer<EntryReply>(parent);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->entry.vnid, root);
  EXPECT_EQ(up->entry.node, static_cast<uint64_t>(FUSE_ROOT_ID));
  Deliver(parent);
  EXPECT_EQ(Lookups(root), 0u);

  const handler::Forgotten forgotten[] = {{file, 2}};
  Reply none = handler::Forget(*session, forgotten);
  EXPECT_TRUE(std::holds_alternative<NoReply>(none));
  EXPECT_FALSE(session->nodes->Known(file));
  EXPECT_EQ(References(file), 0);
}

// A file handle names a node by number: "." in it answers the node itself,
// counted as a lookup; a number that is no live object is a stale handle.
TEST_F(HandlerTest, DotInANodeAnswersTheNodeOfAFileHandle) {
  vnode_id file = MakeFile(root, "file");
  Reply found = handler::Lookup(*session, kUser, file, ".");
  auto* entry = Answer<EntryReply>(found);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entry.vnid, file);
  EXPECT_EQ(entry->entry.attr.st_mode, S_IFREG | 0644u);
  Deliver(found);
  EXPECT_EQ(Lookups(file), 1u);
  EXPECT_EQ(ErrnoOf(handler::Lookup(*session, kUser, file + 8 * 4096, ".")), ESTALE) << "never handed out";
  EXPECT_EQ(ErrnoOf(handler::Lookup(*session, kUser, file | VIEW_FAKE_SYMBOLIC_LINK, ".")), ESTALE) << "a view";
  vnode_id gone = MakeFile(root, "gone");
  ASSERT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, root, "gone")), 0);
  EXPECT_EQ(ErrnoOf(handler::Lookup(*session, kUser, gone, ".")), ESTALE) << "removed";
}

TEST_F(HandlerTest, LookupOfAMissingNameAnswersANegativeEntryThatCountsNothing) {
  size_t known = session->nodes->size();
  Reply missing = handler::Lookup(*session, kUser, root, "missing");
  auto* negative = Answer<EntryReply>(missing);
  ASSERT_NE(negative, nullptr);
  EXPECT_EQ(negative->entry.node, 0u);
  EXPECT_EQ(negative->entry.vnid, 0);
  EXPECT_EQ(negative->entry.entryTimeout, session->entryTimeout);
  // Lost or not, a negative entry leaves the counts alone.
  FinishReply(*session, missing, false);
  EXPECT_EQ(session->nodes->size(), known);

  vnode_id file = MakeFile(root, "file");
  Reply inFile = handler::Lookup(*session, kUser, file, "name");
  EXPECT_EQ(ErrnoOf(inFile), ENOTDIR);
  EXPECT_EQ(session->nodes->size(), known);
  // A name longer than any entry's is too long, not missing (as Linux tells it).
  EXPECT_EQ(ErrnoOf(handler::Lookup(*session, kUser, root, std::string(256, 'n').c_str())), ENAMETOOLONG);
  Reply longest = handler::Lookup(*session, kUser, root, std::string(255, 'n').c_str());
  ASSERT_NE(Answer<EntryReply>(longest), nullptr);
  EXPECT_EQ(Answer<EntryReply>(longest)->entry.node, 0u) << "the longest name is only missing";
}

TEST_F(HandlerTest, ALookupTheKernelNeverGotIsForgotten) {
  vnode_id file = MakeFile(root, "file");
  Reply first = handler::Lookup(*session, kUser, root, "file");
  Deliver(first);
  Reply lost = handler::Lookup(*session, kUser, root, "file");
  ASSERT_EQ(Lookups(file), 2u);
  FinishReply(*session, lost, false);
  EXPECT_EQ(Lookups(file), 1u);
  EXPECT_EQ(References(file), 1);

  Reply lastLost = handler::Lookup(*session, kUser, root, "file");
  const handler::Forgotten forgotten{file, 1};
  handler::Forget(*session, {&forgotten, 1});
  FinishReply(*session, lastLost, false);
  EXPECT_FALSE(session->nodes->Known(file));
  EXPECT_EQ(References(file), 0);
}

// ---- create ---------------------------------------------------------------------------

TEST_F(HandlerTest, CreateAnswersTheEntryAndAFileThatClosesAfterTheAnswerWhenTheKernelOpensFiles) {
  Reply created = handler::Create(*session, kUser, root, "new", S_IFREG | 0640, O_CREAT | O_WRONLY);
  auto* answer = Answer<CreateReply>(created);
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(answer->handle, nullptr);
  vnode_id vnid = answer->entry.vnid;
  EXPECT_EQ(answer->handle->file.vnid, vnid);
  EXPECT_FALSE(answer->daemonHandle) << "no release ever comes while the kernel opens files";
  EXPECT_EQ(answer->entry.node, vnid);
  EXPECT_EQ(answer->entry.attr.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(answer->entry.attr.st_uid, kUser.uid);
  EXPECT_EQ(answer->entry.attr.st_gid, kUser.gid);
  EXPECT_EQ(session->openFiles.size(), 0u);
  EXPECT_EQ(Lookups(vnid), 1u);
  EXPECT_EQ(References(vnid), 2) << "the entry's and the open file's";

  Deliver(created);
  EXPECT_EQ(answer->handle, nullptr);
  EXPECT_EQ(Lookups(vnid), 1u);
  EXPECT_EQ(References(vnid), 1) << "the file closed after the answer";
}

TEST_F(FsPermissionsHandlerTest, CreateHandsTheKernelAnOpenHandleWithTheModeAsked) {
  // The creator may write what it made even where the new mode forbids it.
  struct Case {
    const char* name;
    mode_t mode;
    int flags;
  };
  const Case cases[] = {
      {"rw", 0644, O_CREAT | O_RDWR},
      {"read-only", 0444, O_CREAT | O_WRONLY},
      {"none", 0000, O_CREAT | O_RDWR | O_EXCL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply created = handler::Create(*session, kUser, root, c.name, S_IFREG | c.mode, c.flags);
    auto* answer = Answer<CreateReply>(created);
    ASSERT_NE(answer, nullptr);
    FileHandle* handle = answer->handle;
    vnode_id vnid = answer->entry.vnid;
    EXPECT_TRUE(answer->daemonHandle);
    EXPECT_EQ(session->openFiles.size(), 1u);
    Deliver(created);
    EXPECT_EQ(Lookups(vnid), 1u);

    Reply written = handler::Write(*session, kUser, vnid, handle, "data", 4, 0, c.flags);
    auto* count = Answer<WriteReply>(written);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->count, 4u);
    Deliver(written);

    Reply released = handler::Release(*session, kUser, handle);
    EXPECT_EQ(ErrnoOf(released), 0);
    Deliver(released);
    EXPECT_EQ(session->openFiles.size(), 0u);
    EXPECT_EQ(References(vnid), 1) << "only the entry's";

    Reply attributes = handler::GetAttr(*session, kUser, vnid);
    auto* attr = Answer<AttrReply>(attributes);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->attr.st_mode, S_IFREG | c.mode);
    EXPECT_EQ(attr->attr.st_size, 4);
  }
}

TEST_F(FsPermissionsHandlerTest, ARefusedCreateLeavesNothing) {
  vnode_id closed = MakeDirectory(root, "closed", 0755);  // the superuser's
  vnode_id existing = MakeFile(root, "existing");
  struct Case {
    const char* what;
    vnode_id dir;
    const char* name;
    int flags;
    int expected;
  };
  const Case cases[] = {
      {"in .Indices", session->indicesVnid, "file", O_CREAT | O_RDWR, EPERM},
      {"an existing name, exclusively", root, "existing", O_CREAT | O_EXCL | O_RDWR, EEXIST},
      {"where the caller may not write", closed, "file", O_CREAT | O_RDWR, EACCES},
      {"in a file", existing, "file", O_CREAT | O_RDWR, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t known = session->nodes->size();
    int64_t held = kernel::VnodeReferencesHeld(session->volume.nsid());
    Reply refused = handler::Create(*session, kUser, c.dir, c.name, S_IFREG | 0644, c.flags);
    EXPECT_EQ(ErrnoOf(refused), c.expected);
    Deliver(refused);
    EXPECT_EQ(session->nodes->size(), known);
    EXPECT_EQ(session->openFiles.size(), 0u);
    EXPECT_EQ(kernel::VnodeReferencesHeld(session->volume.nsid()), held);
    if (c.expected != EEXIST && c.expected != ENOTDIR) {
      Reply lookup = handler::Lookup(*session, kSuperuser, c.dir, c.name);
      auto* entry = Answer<EntryReply>(lookup);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->entry.node, 0u) << "nothing was made";
    }
  }
}

TEST_F(FsPermissionsHandlerTest, ACreateTheKernelNeverGotIsClosedAndForgotten) {
  Reply created = handler::Create(*session, kUser, root, "lost", S_IFREG | 0644, O_CREAT | O_RDWR);
  auto* answer = Answer<CreateReply>(created);
  ASSERT_NE(answer, nullptr);
  vnode_id vnid = answer->entry.vnid;
  FinishReply(*session, created, false);
  EXPECT_EQ(session->openFiles.size(), 0u);
  EXPECT_FALSE(session->nodes->Known(vnid));
  EXPECT_EQ(References(vnid), 0);
  // The file stays: only what the answer handed over is undone.
  Reply lookup = handler::Lookup(*session, kUser, root, "lost");
  auto* entry = Answer<EntryReply>(lookup);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entry.vnid, vnid);
  Deliver(lookup);
}

TEST_F(HandlerTest, AWriteThroughAKernelHandleClosesItsFileAfterTheAnswer) {
  Reply created = handler::Create(*session, kUser, root, "file", S_IFREG | 0644, O_CREAT | O_WRONLY);
  auto* answer = Answer<CreateReply>(created);
  ASSERT_NE(answer, nullptr);
  vnode_id vnid = answer->entry.vnid;
  Deliver(created);
  ASSERT_EQ(References(vnid), 1);

  Reply written = handler::Write(*session, kUser, vnid, nullptr, "abc", 3, 0, O_WRONLY);
  auto* count = Answer<WriteReply>(written);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->count, 3u);
  EXPECT_EQ(References(vnid), 2) << "the file the write opened waits for the answer";
  Deliver(written);
  EXPECT_EQ(References(vnid), 1);

  // A read through a kernel handle closes before its answer and then has
  // the kernel drop the access date it cached.
  Reply read = handler::Read(*session, kUser, vnid, nullptr, 16, 0);
  auto* data = Answer<DataReply>(read);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bytes(), data->length()), "abc");
  EXPECT_EQ(References(vnid), 1);
  Deliver(read);
  std::vector<std::string> invalidated = Sent();
  EXPECT_NE(std::find(invalidated.begin(), invalidated.end(), "attr " + std::to_string(vnid)), invalidated.end());
}

// ---- rename ---------------------------------------------------------------------------

// The VFS serializes renames into one directory, so only the handlers show
// it: of two RENAME_NOREPLACE renames onto one free name at once, exactly
// one passes, and the other file keeps its name.
using HandlerConcurrency = HandlerTest;

TEST_F(HandlerConcurrency, OfTwoNoReplaceRenamesOntoOneNameOnePasses) {
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    vnode_id a = MakeFile(root, "a");
    vnode_id b = MakeFile(root, "b");
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    int errors[2] = {-1, -1};
    auto renameOnto = [&](int which, const char* name) {
      errors[which] = ErrnoOf(handler::Rename(*session, kSuperuser, root, name, root, "t", RENAME_NOREPLACE));
    };
    std::thread first(renameOnto, 0, "a");
    std::thread second(renameOnto, 1, "b");
    first.join();
    second.join();
    ASSERT_EQ((errors[0] == 0) + (errors[1] == 0), 1) << errors[0] << " " << errors[1];
    ASSERT_EQ(errors[0] + errors[1], EEXIST);
    const char* left = errors[0] == 0 ? "b" : "a";
    ASSERT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, root, left)), 0);
    ASSERT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, root, "t")), 0);
  }
  // Flags the volume does not know, or an exchange with another flag, are
  // refused before anything is looked up; the others find no "missing".
  struct FlagCase {
    unsigned flags;
    int error;
  };
  for (FlagCase c : {FlagCase{1u << 3, EINVAL}, FlagCase{RENAME_EXCHANGE | RENAME_NOREPLACE, EINVAL},
                     FlagCase{RENAME_EXCHANGE | RENAME_WHITEOUT, EINVAL}, FlagCase{RENAME_EXCHANGE, ENOENT},
                     FlagCase{RENAME_WHITEOUT, ENOENT}, FlagCase{RENAME_WHITEOUT | RENAME_NOREPLACE, ENOENT}}) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(ErrnoOf(handler::Rename(*session, kSuperuser, root, "missing", root, "t", c.flags)), c.error);
  }
}

std::vector<std::string> ListedXattrs(Session& session, const Caller& caller, vnode_id vnid);

// ---- POSIX ACLs -------------------------------------------------------------------------

// An ACL value: owner, user 2002, owning group, mask, others.
std::string AclWithUser(uint16_t owner, uint16_t user, uint16_t group, uint16_t mask, uint16_t others) {
  std::string value("\x02\0\0\0", 4);
  auto entry = [&](uint16_t tag, uint16_t permissions, uint32_t id) {
    const unsigned char bytes[8] = {static_cast<unsigned char>(tag), 0, static_cast<unsigned char>(permissions), 0,
                                    static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
    value.append(reinterpret_cast<const char*>(bytes), 8);
  };
  entry(0x01, owner, 0xFFFFFFFF);
  if (mask != 0xFF) entry(0x02, user, 2002);
  entry(0x04, group, 0xFFFFFFFF);
  if (mask != 0xFF) entry(0x10, mask, 0xFFFFFFFF);
  entry(0x20, others, 0xFFFFFFFF);
  return value;
}

// Where the kernel enforces ACLs it leaves their upkeep to the daemon: the
// mode follows a set ACL, the mask a chmod, and new objects inherit.
TEST_F(HandlerTest, AclsKeepTheModeInStepAndAreInherited) {
  session->posixAcls = true;
  vnode_id dir = MakeDirectory(root, "dir", 0755);
  vnode_id file = MakeFile(dir, "file", S_IFREG | 0600);
  auto modeOf = [&](vnode_id vnid) {
    komuhost::Volume::StatInfo info;
    EXPECT_EQ(session->volume.Stat(vnid, &info), B_OK);
    return info.mode & 07777;
  };
  const std::string acl = AclWithUser(6, 7, 4, 5, 0);
  ASSERT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, file, "system.posix_acl_access", acl.data(), acl.size(),
                                      0)),
            0);
  EXPECT_EQ(modeOf(file), 0650u) << "the group bits are the mask's";
  struct stat attr {};
  attr.st_mode = S_IFREG | 0640;
  Reply chmod = handler::SetAttr(*session, kSuperuser, file, attr, FUSE_SET_ATTR_MODE);
  ASSERT_NE(Answer<AttrReply>(chmod), nullptr);
  Reply stored = handler::GetXattr(*session, kSuperuser, file, "system.posix_acl_access", 64);
  auto* value = Answer<DataReply>(stored);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value->bytes(), value->length()), AclWithUser(6, 7, 4, 4, 0)) << "chmod set the mask";
  // An ACL the mode says all of is not kept.
  const std::string plain = AclWithUser(7, 0, 5, 0xFF, 1);
  ASSERT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, file, "system.posix_acl_access", plain.data(),
                                      plain.size(), 0)),
            0);
  EXPECT_EQ(modeOf(file), 0751u);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kSuperuser, file, "system.posix_acl_access", 0)), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, file, "system.posix_acl_access", "bad", 3, 0)), EINVAL);

  // A default ACL: a new file gets it narrowed by its mode, the umask aside.
  const std::string defaults = AclWithUser(7, 7, 5, 7, 0);
  ASSERT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, dir, "system.posix_acl_default", defaults.data(),
                                      defaults.size(), 0)),
            0);
  Caller masked = kSuperuser;
  masked.umask = 077;
  vnode_id inherited = Made(handler::Mknod(*session, masked, dir, "new", S_IFREG | 0666));
  EXPECT_EQ(modeOf(inherited), 0660u);
  Reply got = handler::GetXattr(*session, kSuperuser, inherited, "system.posix_acl_access", 64);
  value = Answer<DataReply>(got);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value->bytes(), value->length()), AclWithUser(6, 7, 5, 6, 0));
  vnode_id sub = Made(handler::Mkdir(*session, masked, dir, "sub", 0777));
  Reply kept = handler::GetXattr(*session, kSuperuser, sub, "system.posix_acl_default", 64);
  value = Answer<DataReply>(kept);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value->bytes(), value->length()), defaults) << "a new directory keeps the default";
  // Without a default ACL the umask applies.
  EXPECT_EQ(modeOf(Made(handler::Mknod(*session, masked, root, "plain", S_IFREG | 0666))), 0600u);
}

// ---- chattr flags ----------------------------------------------------------------------

// What FS_IOC_GETFLAGS answers for vnid; -1 when it fails.
int64_t FlagsOf(Session& session, const Caller& caller, vnode_id vnid) {
  Reply got = handler::Ioctl(session, caller, vnid, FS_IOC_GETFLAGS, nullptr, 0, 4);
  auto* answer = std::get_if<IoctlReply>(&got);
  if (answer == nullptr || answer->bytes.size() != 4) return -1;
  uint32_t flags = 0;
  std::memcpy(&flags, answer->bytes.data(), 4);
  return flags;
}

int SetFlags(Session& session, const Caller& caller, vnode_id vnid, uint32_t flags) {
  Reply set = handler::Ioctl(session, caller, vnid, FS_IOC_SETFLAGS, &flags, sizeof flags, 4);
  return std::holds_alternative<IoctlReply>(set) ? 0 : ErrnoOf(set);
}

// Where the kernel cannot refuse at the open (FUSE has no way to tell it of
// the flags), the writes themselves are refused: anything but an append to
// an append-only file, anything at all to an immutable one.
TEST_F(HandlerTest, ChattrFlagsRefuseWritesAndTruncation) {
  vnode_id file = MakeFile(root, "file", S_IFREG | 0666);
  EXPECT_EQ(FlagsOf(*session, kUser, file), 0);
  EXPECT_EQ(SetFlags(*session, kUser, file, FS_APPEND_FL), EPERM) << "only root sets append-only";
  EXPECT_EQ(SetFlags(*session, kSuperuser, file, FS_COMPR_FL), EOPNOTSUPP);
  ASSERT_EQ(SetFlags(*session, kSuperuser, file, FS_APPEND_FL | FS_NOATIME_FL), 0);
  EXPECT_EQ(FlagsOf(*session, kUser, file), FS_APPEND_FL | FS_NOATIME_FL);
  EXPECT_EQ(ErrnoOf(handler::Write(*session, kUser, file, nullptr, "x", 1, 0, O_WRONLY)), EPERM);
  Reply appended = handler::Write(*session, kUser, file, nullptr, "ab", 2, 0, O_WRONLY | O_APPEND);
  ASSERT_NE(Answer<WriteReply>(appended), nullptr);
  Deliver(appended);
  struct stat attr {};
  attr.st_size = 0;
  EXPECT_EQ(ErrnoOf(handler::SetAttr(*session, kSuperuser, file, attr, FUSE_SET_ATTR_SIZE)), EPERM);
  attr.st_mode = 0600;
  EXPECT_EQ(ErrnoOf(handler::SetAttr(*session, kSuperuser, file, attr, FUSE_SET_ATTR_MODE)), EPERM);
  EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, root, "file")), EPERM);
  ASSERT_EQ(SetFlags(*session, kSuperuser, file, FS_IMMUTABLE_FL), 0);
  EXPECT_EQ(ErrnoOf(handler::Write(*session, kSuperuser, file, nullptr, "x", 1, 2, O_WRONLY | O_APPEND)), EPERM);
  EXPECT_EQ(ErrnoOf(handler::SetAttr(*session, kSuperuser, file, attr, FUSE_SET_ATTR_ATIME_NOW |
                                                                          FUSE_SET_ATTR_ATIME)), EPERM);
  EXPECT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, file, "user.a", "x", 1, 0)), EPERM);
  // The flags are no attribute any listing shows.
  EXPECT_EQ(ListedXattrs(*session, kSuperuser, file), std::vector<std::string>{});
  ASSERT_EQ(SetFlags(*session, kSuperuser, file, 0), 0);
  EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, root, "file")), 0);
}

// ---- setxattr -------------------------------------------------------------------------

TEST_F(HandlerTest, SetxattrHonoursCreateAndReplaceAndGivesNewValuesTheirType) {
  vnode_id file = MakeFile(root, "file");
  const std::string raw("\xff\xfe\0x", 4);  // no UTF-8
  struct Step {
    const char* what;
    const char* name;
    std::string value;
    int flags;
    int expected;
    // What the attribute then holds; no type: it does not exist.
    std::string after;
    uint32_t type;
  };
  const Step steps[] = {
      {"a new text", "user.a", "text", XATTR_CREATE, 0, "text", B_STRING_TYPE},
      {"create over an existing one", "user.a", "other", XATTR_CREATE, EEXIST, "text", B_STRING_TYPE},
      {"replace a missing one", "user.b", "x", XATTR_REPLACE, ENODATA, "", 0},
      {"replace an existing one", "user.a", "longer text", XATTR_REPLACE, 0, "longer text", B_STRING_TYPE},
      {"a shorter value replaces it whole", "user.a", "short", 0, 0, "short", B_STRING_TYPE},
      {"new bytes that are no text", "user.raw", raw, 0, 0, raw, B_RAW_TYPE},
      {"an existing type stays (raw)", "user.raw", "now text", 0, 0, "now text", B_RAW_TYPE},
      {"an existing type stays (text)", "user.a", raw, 0, 0, raw, B_STRING_TYPE},
      {"an empty value", "user.empty", "", 0, 0, "", B_STRING_TYPE},
      {"a namespace the volume does not keep", "other.a", "x", 0, ENOTSUP, "", 0},
      {"no name", "user.", "x", 0, EINVAL, "", 0},
      {"a reserved name", "user.name", "x", 0, EPERM, "", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Reply set = handler::SetXattr(*session, kUser, file, step.name, step.value.data(), step.value.size(), step.flags);
    EXPECT_EQ(ErrnoOf(set), step.expected);
    Reply length = handler::GetXattr(*session, kUser, file, step.name, 0);
    if (step.type == 0) {
      EXPECT_EQ(ErrnoOf(length), std::strncmp(step.name, "user.", 5) == 0 ? ENODATA : ENOTSUP);
      continue;
    }
    auto* size = Answer<XattrSizeReply>(length);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->size, step.after.size());
    Reply value = handler::GetXattr(*session, kUser, file, step.name, step.after.size() + 1);
    auto* data = Answer<DataReply>(value);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bytes(), data->length()), step.after);
    komuhost::Volume::AttributeInfo info;
    ASSERT_EQ(session->volume.StatAttr(file, step.name + 5, &info), B_OK);
    EXPECT_EQ(info.type, step.type);
  }
}

// The listxattr names a caller gets, sorted.
std::vector<std::string> ListedXattrs(Session& session, const Caller& caller, vnode_id vnid) {
  Reply list = handler::ListXattr(session, caller, vnid, 65536);
  auto* names = Answer<DataReply>(list);
  if (names == nullptr) return {};
  std::vector<std::string> listed;
  std::string all(names->bytes(), names->length());
  for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) listed.push_back(all.c_str() + at);
  std::sort(listed.begin(), listed.end());
  return listed;
}

// user.a, trusted.a and security.a are three attributes of the volume, and
// only the superuser sees or touches trusted ones; user.posix:X cannot reach them.
TEST_F(HandlerTest, XattrNamespacesAreKeptApartAndGuarded) {
  vnode_id file = MakeFile(root, "file", S_IFREG | 0666);
  struct Step {
    const char* what;
    const Caller& caller;
    const char* name;
    const char* value;
    int expected;
  };
  const Step steps[] = {
      {"a user attribute", kUser, "user.a", "U", 0},
      {"a trusted one of the same name", kSuperuser, "trusted.a", "T", 0},
      {"a security one by a user", kUser, "security.a", "S", EPERM},
      {"a security one", kSuperuser, "security.a", "S", 0},
      {"a trusted one by a user", kUser, "trusted.b", "x", EPERM},
      {"the reserved prefix through user.*", kUser, "user.posix:trusted.a", "x", EPERM},
      {"the reserved prefix through user.* by root", kSuperuser, "user.posix:flags", "x", EPERM},
      {"an empty trusted name", kSuperuser, "trusted.", "x", EINVAL},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(ErrnoOf(handler::SetXattr(*session, step.caller, file, step.name, step.value, 1, 0)), step.expected);
  }
  struct Stored {
    const char* volumeName;
    const char* value;
  };
  for (const Stored& stored : {Stored{"a", "U"}, Stored{"posix:trusted.a", "T"}, Stored{"posix:security.a", "S"}}) {
    SCOPED_TRACE(stored.volumeName);
    char value[8] = {};
    size_t length = sizeof value;
    ASSERT_EQ(session->volume.ReadAttr(file, stored.volumeName, 0, value, &length, 0), B_OK);
    EXPECT_EQ(std::string(value, length), stored.value);
  }
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kUser, file, "trusted.a", 0)), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kUser, file, "user.posix:trusted.a", 0)), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::RemoveXattr(*session, kUser, file, "trusted.a")), EPERM);
  Reply trusted = handler::GetXattr(*session, kSuperuser, file, "trusted.a", 8);
  auto* data = Answer<DataReply>(trusted);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data->bytes(), data->length()), "T");
  EXPECT_EQ(ListedXattrs(*session, kUser, file), (std::vector<std::string>{"security.a", "user.a"}));
  EXPECT_EQ(ListedXattrs(*session, kSuperuser, file),
            (std::vector<std::string>{"security.a", "trusted.a", "user.a"}));
  // What the inode flags keep is no xattr at all.
  size_t four = 4;
  const uint32_t flags = 0x40;  // nodump, which refuses nothing
  ASSERT_EQ(session->volume.WriteAttr(file, "posix:flags", B_RAW_TYPE, &flags, &four, 0), B_OK);
  EXPECT_EQ(ListedXattrs(*session, kSuperuser, file),
            (std::vector<std::string>{"security.a", "trusted.a", "user.a"}));
  EXPECT_EQ(ErrnoOf(handler::RemoveXattr(*session, kSuperuser, file, "trusted.a")), 0);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kSuperuser, file, "trusted.a", 0)), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kUser, file, "user.a", 0)), -1) << "user.a stays";
}

// Linux keeps user attributes off symbolic links (and every kind but files
// and directories); trusted ones go anywhere.
TEST_F(HandlerTest, UserXattrsOnlyOnFilesAndDirectories) {
  Reply made = handler::Symlink(*session, kSuperuser, "target", root, "link");
  auto* entry = Answer<EntryReply>(made);
  ASSERT_NE(entry, nullptr);
  vnode_id link = entry->entry.vnid;
  Deliver(made);
  EXPECT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, link, "user.a", "x", 1, 0)), EPERM);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kSuperuser, link, "user.a", 0)), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::SetXattr(*session, kSuperuser, link, "trusted.a", "x", 1, 0)), 0);
  EXPECT_EQ(ListedXattrs(*session, kSuperuser, link), (std::vector<std::string>{"trusted.a"}));
  const handler::Forgotten forgotten{link, 1};
  handler::Forget(*session, {&forgotten, 1});
}

TEST_F(HandlerTest, GetxattrAndListxattrAnswerSizesAndRefuseSmallBuffers) {
  vnode_id file = MakeFile(root, "file");
  ASSERT_EQ(ErrnoOf(handler::SetXattr(*session, kUser, file, "user.one", "12345", 5, 0)), 0);
  ASSERT_EQ(ErrnoOf(handler::SetXattr(*session, kUser, file, "user.two", "x", 1, 0)), 0);

  Reply small = handler::GetXattr(*session, kUser, file, "user.one", 4);
  EXPECT_EQ(ErrnoOf(small), ERANGE);
  Reply exact = handler::GetXattr(*session, kUser, file, "user.one", 5);
  auto* value = Answer<DataReply>(exact);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value->bytes(), value->length()), "12345");

  Reply length = handler::ListXattr(*session, kUser, file, 0);
  auto* size = Answer<XattrSizeReply>(length);
  ASSERT_NE(size, nullptr);
  const std::string expected("user.one\0user.two\0", 18);
  Reply list = handler::ListXattr(*session, kUser, file, size->size);
  auto* names = Answer<DataReply>(list);
  ASSERT_NE(names, nullptr);
  std::string listed(names->bytes(), names->length());
  EXPECT_EQ(size->size, listed.size());
  // Either order: the volume lists attributes as it keeps them.
  EXPECT_TRUE(listed == expected || listed == std::string("user.two\0user.one\0", 18)) << listed;
  EXPECT_EQ(ErrnoOf(handler::ListXattr(*session, kUser, file, size->size - 1)), ERANGE);

  EXPECT_EQ(ErrnoOf(handler::RemoveXattr(*session, kUser, file, "user.one")), 0);
  EXPECT_EQ(ErrnoOf(handler::RemoveXattr(*session, kUser, file, "user.one")), ENODATA);
  EXPECT_EQ(ErrnoOf(handler::GetXattr(*session, kUser, file, "user.one", 0)), ENODATA);
}

// ---- readdir --------------------------------------------------------------------------

class ReaddirTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    dir = MakeDirectory(root, "dir");
    for (const char* name : {"f0", "f1", "f2", "f3", "f4"}) files.push_back(MakeFile(dir, name));
    Reply opened = handler::OpenDir(*session, kUser, dir);
    auto* answer = Answer<DirectoryOpenReply>(opened);
    ASSERT_NE(answer, nullptr);
    handle = answer->handle;
    Deliver(opened);
  }
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(ErrnoOf(handler::ReleaseDir(*session, kUser, handle)), 0);
    }
    HandlerTest::TearDown();
  }
  // One readdir (readdirplus when plus) of size bytes from offset.
  std::vector<Listed> ReadAt(off_t offset, size_t size, bool plus = false) {
    Reply reply = handler::ReadDir(*session, kUser, dir, handle, size, offset, plus);
    auto* listing = Answer<ListingReply>(reply);
    if (listing == nullptr) return {};
    EXPECT_LE(listing->bytes.size(), size);
    std::vector<Listed> entries = Decode(*listing, plus);
    Deliver(reply);
    return entries;
  }
  // The whole listing from offset on, read size bytes at a time.
  std::vector<Listed> ReadAll(off_t offset, size_t size, bool plus = false) {
    std::vector<Listed> all;
    for (int calls = 0; calls < 100; ++calls) {
      std::vector<Listed> piece = ReadAt(offset, size, plus);
      if (piece.empty()) return all;
      all.insert(all.end(), piece.begin(), piece.end());
      offset = static_cast<off_t>(piece.back().next);
    }
    ADD_FAILURE() << "the listing never ended";
    return all;
  }

  vnode_id dir = 0;
  std::vector<vnode_id> files;
  DirectoryHandle* handle = nullptr;
};

TEST_F(ReaddirTest, OffsetsResumeWhereTheBufferFilledAndZeroStartsAgain) {
  std::vector<Listed> whole = ReadAll(0, 4096);
  ASSERT_EQ(whole.size(), 7u);
  std::vector<std::string> names = NamesOf(whole);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".", "..", "f0", "f1", "f2", "f3", "f4"}));
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].next, i + 1) << whole[i].name;
    uint64_t expected = whole[i].name == "."    ? dir
                        : whole[i].name == ".." ? static_cast<uint64_t>(FUSE_ROOT_ID)
                                                : files[static_cast<size_t>(whole[i].name[1] - '0')];
    EXPECT_EQ(whole[i].ino, expected) << whole[i].name;
  }

  // Every entry here takes 32 bytes: a buffer of 80 holds two of them.
  for (size_t size : {size_t{80}, size_t{32}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(NamesOf(ReadAll(0, size)), names);
  }
  // An offset handed out resumes there; one past the end lists nothing.
  EXPECT_EQ(NamesOf(ReadAll(3, 4096)), std::vector<std::string>(names.begin() + 3, names.end()));
  EXPECT_TRUE(ReadAt(7, 4096).empty());
  EXPECT_TRUE(ReadAt(70, 4096).empty());

  // A listing read to its end does not see a new name until offset 0 starts anew.
  MakeFile(dir, "f5");
  EXPECT_TRUE(ReadAt(7, 4096).empty());
  std::vector<std::string> fresh = NamesOf(ReadAll(0, 4096));
  EXPECT_EQ(fresh.size(), 8u);
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "f5"), fresh.end());

  // A buffer too small for one entry answers an empty listing, not an error.
  EXPECT_TRUE(ReadAt(0, 16).empty());
  EXPECT_EQ(ErrnoOf(handler::ReadDir(*session, kUser, dir, handle, 4096, -1, false)), EINVAL);
}

TEST_F(ReaddirTest, ReaddirplusCountsTheEntriesItHandsOverAndSkipsOnesThatWentAway) {
  // The listing is read from the volume at the first call; f2 goes after that.
  std::vector<Listed> first = ReadAt(0, 80);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(ErrnoOf(handler::Unlink(*session, kSuperuser, dir, "f2")), 0);

  std::vector<Listed> rest = ReadAll(static_cast<off_t>(first.back().next), 4096, true);
  std::vector<std::string> names = NamesOf(first);
  for (const Listed& entry : rest) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f0", "f1", "f3", "f4"}));
  for (const Listed& entry : rest) {
    SCOPED_TRACE(entry.name);
    if (entry.name == "." || entry.name == "..") {
      EXPECT_EQ(entry.nodeid, 0u) << "no lookup counted for dot entries";
      continue;
    }
    EXPECT_EQ(entry.nodeid, entry.ino);
    EXPECT_EQ(Lookups(entry.ino), 1u);
    EXPECT_EQ(References(entry.ino), 1);
  }
  EXPECT_EQ(Lookups(files[2]), 0u);
  EXPECT_EQ(Lookups(dir), 0u);

  // An entry that does not fit is not counted: it waits for the next call.
  session->nodes->ForgetAll();
  const size_t onePlusEntry = 160;  // fuse_entry_out, the dirent and "fN", aligned
  std::vector<Listed> fitted;
  for (off_t offset = 0;;) {
    std::vector<Listed> piece = ReadAt(offset, onePlusEntry + 100, true);
    if (piece.empty()) break;
    ASSERT_EQ(piece.size(), 1u);
    fitted.push_back(piece[0]);
    offset = static_cast<off_t>(piece[0].next);
    size_t counted = session->nodes->size();
    size_t handed = static_cast<size_t>(std::count_if(fitted.begin(), fitted.end(), [](const Listed& e) {
      return e.nodeid != 0;
    }));
    EXPECT_EQ(counted, handed) << "after " << piece[0].name;
  }
  EXPECT_EQ(fitted.size(), 6u);
}

TEST_F(ReaddirTest, AnOpenDirTheKernelNeverGotIsClosedAndFreed) {
  Reply opened = handler::OpenDir(*session, kUser, dir);
  ASSERT_NE(Answer<DirectoryOpenReply>(opened), nullptr);
  EXPECT_EQ(session->openDirectories.size(), 2u);
  FinishReply(*session, opened, false);
  EXPECT_EQ(session->openDirectories.size(), 1u);

  Reply released = handler::ReleaseDir(*session, kUser, handle);
  handle = nullptr;
  EXPECT_EQ(ErrnoOf(released), 0);
  EXPECT_EQ(session->openDirectories.size(), 0u);
  EXPECT_EQ(References(dir), 0);
}

// ---- hard links --------------------------------------------------------------------------

// A QELT link to a file or symbolic link answers for its target: lookup,
// link and both listings hand the kernel the target's node, counted on the
// target, with no reference left on the link. A link to a directory (which
// only the tools make) stays a symbolic link of its own.
class HardLinkHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    dir = MakeDirectory(root, "dir");
    file = MakeFile(root, "file");
    subdirectory = MakeDirectory(root, "sub");
    kernel::ScopedIdentity superuser(0, 0);
    ASSERT_EQ(session->volume.Symlink(root, "symlink", "file"), B_OK);
    ASSERT_EQ(session->volume.Walk(root, "symlink", &symlink), B_OK);
    session->volume.Put(symlink);
    ASSERT_EQ(session->volume.Link(dir, "to-file", file), B_OK);
    ASSERT_EQ(session->volume.Link(dir, "to-symlink", symlink), B_OK);
    ASSERT_EQ(session->volume.Link(dir, "to-dir", subdirectory), B_OK);
    ASSERT_EQ(session->volume.Walk(dir, "to-dir", &directoryLink), B_OK);
    session->volume.Put(directoryLink);
  }
  // What a lookup of name in dir hands the kernel: node, mode and link count.
  struct Shown {
    vnode_id vnid;
    mode_t mode;
    nlink_t nlink;
  };
  Shown LookUp(const char* name) {
    Reply reply = handler::Lookup(*session, kUser, dir, name);
    auto* entry = Answer<EntryReply>(reply);
    if (entry == nullptr) return {0, 0, 0};
    Shown shown{entry->entry.vnid, entry->entry.attr.st_mode, entry->entry.attr.st_nlink};
    EXPECT_EQ(entry->entry.attr.st_ino, session->InoOf(shown.vnid));
    Deliver(reply);
    return shown;
  }
  // The node each name of dir's listing shows.
  std::map<std::string, uint64_t> Listing(bool plus) {
    Reply opened = handler::OpenDir(*session, kUser, dir);
    auto* answer = Answer<DirectoryOpenReply>(opened);
    if (answer == nullptr) return {};
    DirectoryHandle* handle = answer->handle;
    Deliver(opened);
    Reply reply = handler::ReadDir(*session, kUser, dir, handle, 4096, 0, plus);
    std::map<std::string, uint64_t> shown;
    if (auto* listing = Answer<ListingReply>(reply)) {
      for (const Listed& entry : Decode(*listing, plus)) {
        shown[entry.name] = entry.ino;
        if (plus && entry.name != "." && entry.name != "..") {
          EXPECT_EQ(entry.nodeid, entry.ino) << entry.name;
        }
      }
    }
    Deliver(reply);
    EXPECT_EQ(ErrnoOf(handler::ReleaseDir(*session, kUser, handle)), 0);
    return shown;
  }

  vnode_id dir = 0, file = 0, subdirectory = 0, symlink = 0, directoryLink = 0;
};

TEST_F(HardLinkHandlerTest, LookupAnswersTheTargetOfALinkToAFileOrSymbolicLink) {
  struct Case {
    const char* name;
    vnode_id shown;
    mode_t type;
    nlink_t nlink;
  };
  const Case cases[] = {
      {"to-file", file, S_IFREG, 2},
      {"to-symlink", symlink, S_IFLNK, 2},
      {"to-dir", directoryLink, S_IFLNK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shown shown = LookUp(c.name);
    EXPECT_EQ(shown.vnid, c.shown);
    EXPECT_EQ(shown.mode & S_IFMT, c.type);
    EXPECT_EQ(shown.nlink, c.nlink);
    EXPECT_EQ(Lookups(c.shown), 1u);
    EXPECT_EQ(References(c.shown), 1) << "the NodeTable's alone";
  }
  // The links to the file and the symbolic link are no nodes of the kernel's.
  vnode_id fileLink = 0;
  ASSERT_EQ(session->volume.Walk(dir, "to-file", &fileLink), B_OK);
  session->volume.Put(fileLink);
  EXPECT_FALSE(session->nodes->Known(fileLink));
  EXPECT_EQ(References(fileLink), 0);
  // The link view of a directory link still reads as its target's path.
  Reply text = handler::ReadLink(*session, kUser, directoryLink);
  auto* link = Answer<LinkReply>(text);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text, std::string(kMountPoint) + "/sub");
}

TEST_F(HardLinkHandlerTest, BothListingsShowTheTargetsNode) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "readdirplus" : "readdir");
    std::map<std::string, uint64_t> shown = Listing(plus);
    EXPECT_EQ(shown["to-file"], file);
    EXPECT_EQ(shown["to-symlink"], symlink);
    EXPECT_EQ(shown["to-dir"], directoryLink);
    EXPECT_EQ(shown.size(), 5u);
  }
  EXPECT_EQ(Lookups(file), 1u) << "counted once, by readdirplus";
}

TEST_F(HardLinkHandlerTest, LinkAnswersTheTargetWithItsNewLinkCount) {
  Reply linked = handler::Link(*session, kUser, file, root, "another");
  auto* entry = Answer<EntryReply>(linked);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->entry.vnid, file);
  EXPECT_EQ(entry->entry.attr.st_nlink, 3u);
  EXPECT_EQ(entry->entry.entryTimeout, session->entryTimeout) << "the name keeps showing the target";
  Deliver(linked);
  EXPECT_EQ(Lookups(file), 1u);
  EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kUser, root, "another")), 0);
  Reply attributes = handler::GetAttr(*session, kUser, file);
  auto* now = Answer<AttrReply>(attributes);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->attr.st_nlink, 2u);
}

// The kernel counts the names it removes itself; a link removed by anybody
// else (a tool) makes the target's attributes stale, which the Invalidator
// then tells the kernel. A target the kernel does not know needs nothing.
TEST_F(HardLinkHandlerTest, ALinkRemovedBehindTheKernelsBackRefreshesItsTarget) {
  ASSERT_EQ(LookUp("to-file").vnid, file);
  vnode_id fileLink = 0;
  ASSERT_EQ(session->volume.Walk(dir, "to-file", &fileLink), B_OK);
  session->volume.Put(fileLink);
  ASSERT_EQ(session->linkTargets.TargetOf(fileLink), file);
  Sent();
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  {
    kernel::ScopedIdentity superuser(0, 0);
    ASSERT_EQ(session->volume.Unlink(dir, "to-file"), B_OK);
    ASSERT_EQ(session->volume.Unlink(dir, "to-symlink"), B_OK);
  }
  std::vector<std::string> invalidated = Sent();
  auto sentOnce = [&](const std::string& what) { return std::count(invalidated.begin(), invalidated.end(), what); };
  // Told by the link table and by the volume's own B_STAT_CHANGED of the
  // target; once would do, twice costs the kernel nothing but a refetch.
  EXPECT_GE(sentOnce("attr " + std::to_string(file)), 1) << ::testing::PrintToString(invalidated) << file;
  EXPECT_EQ(sentOnce("attr " + std::to_string(symlink)), 0) << "the kernel never saw the symbolic link";
  EXPECT_EQ(session->linkTargets.TargetOf(fileLink), 0) << "forgotten with the link";
}

// With fs_permissions the volume tests the caller's rights itself; a hard
// link still reaches its target through directories the caller may not search.
class FsPermissionsHardLinkTest : public HardLinkHandlerTest {
 protected:
  Options MountOptions() const override { return FsPermissionsOptions(); }
};

TEST_F(FsPermissionsHardLinkTest, ALinkReachesATargetInADirectoryTheCallerMayNotSearch) {
  vnode_id closed = MakeDirectory(root, "closed", 0700);
  vnode_id secret = MakeFile(closed, "secret", S_IFREG | 0644);
  {
    kernel::ScopedIdentity superuser(0, 0);
    ASSERT_EQ(session->volume.Link(dir, "open-name", secret), B_OK);
  }
  EXPECT_EQ(ErrnoOf(handler::Lookup(*session, kUser, closed, "secret")), EACCES);
  Shown shown = LookUp("open-name");
  EXPECT_EQ(shown.vnid, secret);
  EXPECT_EQ(shown.mode, S_IFREG | 0644u);
}

// A link's name shows its target while the target is renamed on another
// thread: the text read before and after the target was found must agree, or
// the daemon reads it again. (Runs under TSan too.)
using HardLinkConcurrencyTest = HardLinkHandlerTest;

TEST_F(HardLinkConcurrencyTest, ALinkShowsItsTargetWhileTheTargetIsRenamed) {
  vnode_id away = MakeDirectory(root, "away");
  std::atomic<bool> stop{false};
  std::atomic<int> renames{0};
  std::thread renamer([&] {
    kernel::ScopedIdentity superuser(0, 0);
    for (int i = 0; i < 1000000 && !stop.load(); ++i) {
      bool there = i % 2 == 0;
      status_t status = there ? session->volume.Rename(root, "file", away, "moved")
                              : session->volume.Rename(away, "moved", root, "file");
      renames.fetch_add(1);
      if (status != B_OK) {
        ADD_FAILURE() << "rename " << i << ": " << status;
        break;
      }
    }
  });
  int wrong = 0;
  int lookups = 0;
  while (renames.load() == 0) std::this_thread::yield();
  // Until both sides did enough: the renamer may get few turns while lookups are quick.
  for (; (lookups < 2000 || renames.load() < 2000) && lookups < 1000000; ++lookups) {
    Reply reply = handler::Lookup(*session, kUser, dir, "to-file");
    auto* entry = Answer<EntryReply>(reply);
    if (entry == nullptr) break;
    if (entry->entry.vnid != file) ++wrong;
    Deliver(reply);
  }
  stop.store(true);
  renamer.join();
  EXPECT_GE(renames.load(), 2000) << "the renames ran beside the lookups";
  EXPECT_EQ(wrong, 0) << "of " << lookups << " lookups during " << renames.load() << " renames";
}

}  // namespace
}  // namespace komudaemon

// ---- removed files' memory --------------------------------------------------------------

namespace komudaemon {
namespace {

class RemovedFileHandlerTest : public FsPermissionsHandlerTest {
 protected:
  int64_t FreeBytes() {
    komuhost::Volume::FSInfo info;
    EXPECT_EQ(session->volume.FSStat(&info), B_OK);
    return info.freeBlocks * info.blockSize;
  }
  // A file of `bytes` bytes the kernel knows (one lookup) and holds open
  // through *handle.
  vnode_id MakeOpenFile(const char* name, size_t bytes, FileHandle** handle) {
    Reply created = handler::Create(*session, kUser, root, name, S_IFREG | 0644, O_CREAT | O_RDWR);
    auto* answer = Answer<CreateReply>(created);
    if (answer == nullptr) return 0;
    *handle = answer->handle;
    const vnode_id vnid = answer->entry.vnid;
    Deliver(created);
    const std::string data(bytes, 'd');
    Reply written = handler::Write(*session, kUser, vnid, *handle, data.data(), data.size(), 0, O_RDWR);
    EXPECT_NE(Answer<WriteReply>(written), nullptr);
    Deliver(written);
    return vnid;
  }
  void Close(FileHandle* handle) {
    Reply released = handler::Release(*session, kUser, handle);
    EXPECT_EQ(ErrnoOf(released), 0);
    Deliver(released);
  }
  void ForgetOnce(vnode_id vnid) {
    const handler::Forgotten forgotten{vnid, 1};
    handler::Forget(*session, {&forgotten, 1});
  }
};

// The memory of a removed file that no handle holds is back at the unlink;
// the record stays (a husk) for the kernel's lookup, refuses opens, and goes
// at the forget. A handle keeps the data until its release.
TEST_F(RemovedFileHandlerTest, AnUnheldFileGivesItsMemoryBackAtTheUnlink) {
  constexpr size_t kBytes = 1 << 20;
  struct Case {
    const char* name;
    bool heldAtUnlink;
  } cases[] = {{"unheld", false}, {"held", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t freeBefore = FreeBytes();
    FileHandle* handle = nullptr;
    const vnode_id vnid = MakeOpenFile(c.name, kBytes, &handle);
    ASSERT_NE(vnid, 0u);
    if (!c.heldAtUnlink) Close(handle);
    const int64_t freeWithFile = FreeBytes();
    EXPECT_LE(freeWithFile, freeBefore - static_cast<int64_t>(kBytes));

    EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kUser, root, c.name)), 0);
    EXPECT_TRUE(session->volume.IsRemoved(vnid));
    EXPECT_EQ(Lookups(vnid), 1u) << "the kernel still knows the node";
    if (c.heldAtUnlink) {
      EXPECT_EQ(FreeBytes(), freeWithFile) << "an open file keeps its data";
      Reply read = handler::Read(*session, kUser, vnid, handle, 4, kBytes - 4);
      auto* data = Answer<DataReply>(read);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(std::string(data->data, data->size), "dddd");
      Deliver(read);
      Close(handle);
    } else {
      EXPECT_GE(FreeBytes(), freeBefore - OBJECT_ALLOWANCE_BYTES) << "only the husk's allowance is still held";
      EXPECT_EQ(References(vnid), 2) << "the lookup's and the husk's";
      EXPECT_EQ(ErrnoOf(handler::Open(*session, kUser, vnid, O_RDONLY)), ENOENT);
      EXPECT_EQ(session->openFiles.size(), 0u);
    }
    ForgetOnce(vnid);
    EXPECT_EQ(References(vnid), 0) << "the forget let go of everything";
    EXPECT_EQ(FreeBytes(), freeBefore);
  }
}

// When the kernel opens files itself the daemon cannot know that a removed
// file is unopened: it keeps the data and notes the file as awaiting the
// kernel's forget, which gives the data back. A file the kernel does not
// know goes at once.
TEST_F(HandlerTest, ARemovedFileTheKernelKnowsAwaitsItsForget) {
  const vnode_id known = MakeFile(root, "known");
  Reply lookup = handler::Lookup(*session, kUser, root, "known");
  ASSERT_NE(Answer<EntryReply>(lookup), nullptr);
  Deliver(lookup);
  MakeFile(root, "unknown");  // looked up and forgotten again
  EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kUser, root, "unknown")), 0);
  EXPECT_FALSE(session->openCounts.AnyAwaitingForget());
  EXPECT_EQ(ErrnoOf(handler::Unlink(*session, kUser, root, "known")), 0);
  EXPECT_TRUE(session->openCounts.AnyAwaitingForget());
  EXPECT_EQ(References(known), 1) << "only the kernel's lookup holds it";
  const handler::Forgotten forgotten{known, 1};
  handler::Forget(*session, {&forgotten, 1});
  EXPECT_FALSE(session->openCounts.AnyAwaitingForget());
  EXPECT_EQ(References(known), 0);
}

// A create that opens an existing file which turns out to be a husk (it was
// removed before its handle was counted) makes the file afresh; when the
// file it finds is a husk every time, it gives up after a few attempts with
// nothing held.
TEST_F(RemovedFileHandlerTest, ACreateThatKeepsFindingAHuskGivesUpHoldingNothing) {
  const vnode_id vnid = MakeFile(root, "stubborn");
  ASSERT_EQ(session->volume.Get(vnid), B_OK);  // the husk's own reference
  ASSERT_TRUE(session->openCounts.MarkHuskIfUnheld(vnid));
  const int64_t held = kernel::VnodeReferencesHeld(session->volume.nsid());
  EXPECT_EQ(ErrnoOf(handler::Create(*session, kSuperuser, root, "stubborn", S_IFREG | 0644, O_CREAT | O_RDWR)), ENOENT);
  EXPECT_EQ(kernel::VnodeReferencesHeld(session->volume.nsid()), held);
  EXPECT_EQ(session->openFiles.size(), 0u);
  ForgetHusk(*session, vnid);  // as the kernel's forget does
  EXPECT_EQ(References(vnid), 0);
  FileHandle* handle = nullptr;
  Reply created = handler::Create(*session, kSuperuser, root, "stubborn", S_IFREG | 0644, O_CREAT | O_RDWR);
  auto* answer = Answer<CreateReply>(created);
  ASSERT_NE(answer, nullptr);
  handle = answer->handle;
  const vnode_id opened = answer->entry.vnid;
  Deliver(created);
  Close(handle);
  ForgetOnce(opened);
}

}  // namespace
}  // namespace komudaemon
