// KOMU_create: what a new file gets, existing names, permissions, and
// failures that must leave nothing behind (not in the directory, the pool,
// the semaphores, the vnode layer or the notifications).
#include <atomic>
#include <thread>
#include <vector>

#include "filedata/FileFixture.h"

namespace {

// Creates files through the host volume, or through KOMU_create directly where a test must pass
// its own pointers, and checks the outcome in the directory, the name and size indices, the pool,
// the semaphores, the vnode references and the notifications. Failure tests call Take before the
// attempt and ExpectUnchanged after it. The notification list has to be empty when the attempt
// starts, because ExpectUnchanged demands an empty list instead of comparing with an earlier one.
class CreateFileTest : public FileFixture {
 protected:
  // Looks for the exact pair of name and object. The tree accepts duplicate keys, so finding the
  // name alone would not prove that this object was indexed; its address is the value that tells
  // equal names apart.
  bool NameIndexHolds(FSO* fso, const char* name) {
    // The stored vnode id is the index's address as a number, hence the cast straight to FSO*.
    FSO* index = reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[STANDARD_INDEX_NAME]));
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name);
    return AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(fso));
  }
  // B_ENTRY_CREATED for entries of the root (the indices send their own for keys).
  std::vector<kernel::Notification> EntryCreatedNotifications() {
    std::vector<kernel::Notification> found;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kListener && n.op == B_ENTRY_CREATED && n.vnidA == host.rootVnid())
        found.push_back(n);
    }
    return found;
  }
  // What must not change when a creation fails.
  struct Snapshot {
    // Shows a leaked record, name or cookie even when no tree refers to it any more.
    size_t poolBytes;
    int semaphores;
    int32_t entries;
    int64_t rootModified;
  };
  Snapshot Take() {
    // Filled by position, so the order here must follow the order of the members of Snapshot.
    return {kernel::PoolBytesInUse(volume->poolHandle), kernel::LiveSemaphoreCount(),
            AVLDupGetTreeCount(root->directory.entries), root->modificationDate};
  }
  // Compares field by field, so that a failing test names the resource that was not given back.
  void ExpectUnchanged(const Snapshot& before) {
    Snapshot now = Take();
    EXPECT_EQ(now.poolBytes, before.poolBytes);
    EXPECT_EQ(now.semaphores, before.semaphores);
    EXPECT_EQ(now.entries, before.entries);
    EXPECT_EQ(now.rootModified, before.rootModified);
    EXPECT_TRUE(kernel::Notifications().empty());  // not even index keys came and went
  }
};

TEST_F(CreateFileTest, ANewFileGetsItsModeGroupEntryIndicesAndOneNotification) {
  // Differs from the caller's group 9 set below, so the gid check can tell a group inherited from
  // the directory from the caller's own.
  root->gid = 7;
  // An ancient date makes the later greater-than check independent of clock resolution; two close
  // readings of the real clock could be equal.
  root->modificationDate = 1;
  host.SetIdentity(0, 9);
  OpenFile handle;
  // 0xF000 sets all four file type bits, while 04755 is set-user-id plus 0755. Just the second
  // part may survive, joined with the type of a regular file.
  ASSERT_EQ(host.Create(host.rootVnid(), "new", KOMU_O_RDWR, 0xF000 | 04755, &handle), B_OK) << LogText();
  FSO* file = FileOf(handle);
  ASSERT_EQ(Entry("new"), file);
  EXPECT_EQ(file->mode, S_IFREG_BITS | 04755u);  // set-user-id kept, stray type bits dropped
  EXPECT_EQ(file->gid, 9u);                        // the caller's group, the directory is not setgid
  EXPECT_EQ(file->mainParent, root);
  EXPECT_GE(file->semaphoreID, 0);
  // The open handle holds this one reference.
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), handle.vnid), 1);
  EXPECT_GT(root->modificationDate, 1);
  EXPECT_TRUE(NameIndexHolds(file, "new"));
  EXPECT_TRUE(SizeIndexHolds(file, 0));

  std::vector<kernel::Notification> created = EntryCreatedNotifications();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].nsid, host.nsid());
  EXPECT_EQ(created[0].vnidA, host.rootVnid());
  EXPECT_EQ(created[0].vnidB, 0);
  EXPECT_EQ(created[0].vnidC, handle.vnid);
  EXPECT_EQ(created[0].name, "new");
  // Copied first, because Close gets the handle by pointer and its fields should not be relied on
  // afterwards.
  vnode_id vnid = handle.vnid;
  EXPECT_EQ(host.Close(&handle), B_OK);
  // Zero means that the vnode is still known but unreferenced; a forgotten one would give -1, as
  // the delete tests show.
  EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), vnid), 0);
}

TEST_F(CreateFileTest, ExistingNamesAreOpenedOrRefused) {
  vnode_id fileVnid = MakeFileWith("file", "contents");
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "dir", 0755), B_OK);
  ASSERT_EQ(host.Symlink(host.rootVnid(), "sym", "file"), B_OK);
  // Set after the setup, whose own new entries move the date.
  root->modificationDate = 1;
  // O_EXCL decides before the kind of object does: "dir" gives B_IS_A_DIRECTORY without it and
  // B_FILE_EXISTS with it. A symbolic link is not followed to "file" but refused like a directory.
  // The O_TRUNC row must stay last, since it empties the file whose contents the earlier rows
  // expect.
  const struct {
    const char* name;
    int openMode;
    status_t expected;
    // Compared in the rows that expect B_OK, through the handle just opened.
    const char* contentsAfter;  // of "file"
  } cases[] = {
      {"file", KOMU_O_RDWR, B_OK, "contents"},
      {"file", KOMU_O_RDONLY, B_OK, "contents"},
      {"file", KOMU_O_RDWR | KOMU_O_EXCL, B_FILE_EXISTS, "contents"},
      {"dir", KOMU_O_RDONLY, B_IS_A_DIRECTORY, "contents"},
      {"dir", KOMU_O_RDONLY | KOMU_O_EXCL, B_FILE_EXISTS, "contents"},
      {"sym", KOMU_O_RDONLY, B_IS_A_DIRECTORY, "contents"},
      {"file", KOMU_O_RDWR | KOMU_O_TRUNC, B_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode $" + std::to_string(c.openMode));
    kernel::ClearNotifications();
    // Read anew for each row, so the checks hold whatever number of references the setup left.
    int references = kernel::VnodeReferenceCount(host.nsid(), fileVnid);
    OpenFile handle;
    EXPECT_EQ(host.Create(host.rootVnid(), c.name, c.openMode, 0600, &handle), c.expected);
    EXPECT_TRUE(EntryCreatedNotifications().empty());
    if (c.expected == B_OK) {
      EXPECT_EQ(handle.vnid, fileVnid);
      EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), fileVnid), references + 1);
      EXPECT_EQ(ReadText(handle, 0, 100), c.contentsAfter);
      EXPECT_EQ(host.Close(&handle), B_OK);
    }
    // Runs for refused rows too: a refusal may not keep a reference it took while examining the
    // entry.
    EXPECT_EQ(kernel::VnodeReferenceCount(host.nsid(), fileVnid), references);
  }
  EXPECT_EQ(root->modificationDate, 1);  // opening what exists changes no date
  EXPECT_TRUE(LogContains("KOMU_create: O_EXCL specified and "));
  EXPECT_TRUE(LogContains(" exists and is not a file."));
}

TEST_F(CreateFileTest, TheDirectoryMustBeWritableOnlyForNewNames) {
  MakeFileWith("shared", "abc");
  // User 100 is admitted by this 0666 but refused by the directory's 0755, so the two different
  // answers below show that an existing name is not tested against the directory's write
  // permission.
  Entry("shared")->mode = S_IFREG_BITS | 0666;
  root->mode = S_IFDIR_BITS | 0755;
  host.SetIdentity(100, 100);
  OpenFile handle;
  EXPECT_EQ(host.Create(host.rootVnid(), "mine", KOMU_O_RDWR, 0644, &handle), B_PERMISSION_DENIED);
  EXPECT_TRUE(LogContains("KOMU_create: " + std::string(FSOAsString(root)) +
                          " doesn't have write access permission for contents (need the w flag)."));
  EXPECT_EQ(Entry("mine"), nullptr);
  ASSERT_EQ(host.Create(host.rootVnid(), "shared", KOMU_O_RDWR, 0644, &handle), B_OK);
  EXPECT_EQ(host.Close(&handle), B_OK);
}

TEST_F(CreateFileTest, PermissionsThatRefuseTheCreatorLeaveNoEntry) {
  root->mode = S_IFDIR_BITS | 0777;
  host.SetIdentity(100, 100);
  Snapshot before = Take();
  OpenFile handle;
  // The directory's 0777 lets user 100 create, but the file's own 0400 forbids the writing that
  // O_RDWR asks for. The refusal therefore comes late, when the new file is opened, and
  // KOMU_create has to take back what it already made.
  EXPECT_EQ(host.Create(host.rootVnid(), "locked", KOMU_O_RDWR, 0400, &handle), B_PERMISSION_DENIED);
  EXPECT_TRUE(LogContains("KOMU_create: unable to re-entrantly open file "));
  EXPECT_EQ(Entry("locked"), nullptr);
  ExpectUnchanged(before);
  // The name is free again, and a vnode at the reused address is welcome.
  EXPECT_EQ(host.Create(host.rootVnid(), "locked", KOMU_O_RDONLY, 0400, &handle), B_OK) << LogText();
  EXPECT_EQ(host.Close(&handle), B_OK);
}

// Made for its creator, a new file opens with the access asked whatever its
// mode; an existing one is still opened under the permission test.
TEST_F(CreateFileTest, ANewFileOpensForItsCreatorWhateverItsMode) {
  root->mode = S_IFDIR_BITS | 0777;
  host.SetIdentity(100, 100);
  OpenFile handle;
  // The trailing true is what differs from the refused call in the previous test. It gives the
  // behaviour POSIX describes for open with O_CREAT: the mode governs later opens, not the one
  // that creates the file.
  ASSERT_EQ(host.Create(host.rootVnid(), "locked", KOMU_O_RDWR, 0400, &handle, true), B_OK) << LogText();
  EXPECT_EQ(FileOf(handle)->mode, S_IFREG_BITS | 0400u);
  // Writing shows that the handle really carries write access, not merely that the open succeeded.
  size_t length = 5;
  EXPECT_EQ(host.Write(handle, 0, "hello", &length), B_OK);
  EXPECT_EQ(host.Close(&handle), B_OK);
  EXPECT_EQ(host.Create(host.rootVnid(), "locked", KOMU_O_RDWR, 0400, &handle, true), B_PERMISSION_DENIED)
      << "the file exists now";
  // Reading is within 0400, so the existing file opens for its owner.
  ASSERT_EQ(host.Create(host.rootVnid(), "locked", KOMU_O_RDONLY, 0400, &handle, true), B_OK);
  EXPECT_EQ(host.Close(&handle), B_OK);
}

TEST_F(CreateFileTest, EveryFailedAllocationLeavesNothingBehind) {
  OpenFile handle;
  Snapshot before{};
  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kErrorOrTolerated;  // index upkeep keeps the entry
  runs.prepare = [&] {
    kernel::ClearNotifications();
    // Taken before each run instead of once, because a run that succeeds creates and unlinks the
    // file and so moves the root's modification date.
    before = Take();
  };
  runs.operation = [&] { return host.Create(host.rootVnid(), "fragile", KOMU_O_RDWR, 0644, &handle); };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(Entry("fragile"), nullptr);
    ExpectUnchanged(before);
  };
  // A tolerated fault must still leave a working file, hence the write. The unlink frees the name,
  // so that the next run creates it again instead of opening it.
  runs.afterSuccess = [&](const Fault*) {
    // A fatal assertion returns from this lambda alone; it keeps the write and the close from
    // using a null cookie.
    ASSERT_NE(handle.cookie, nullptr);
    EXPECT_EQ(WriteText(handle, 0, "works"), B_OK);
    EXPECT_EQ(host.Close(&handle), B_OK);
    EXPECT_EQ(host.Unlink(host.rootVnid(), "fragile"), B_OK) << LogText();
  };
  FaultTally tally = runs.Run();
  // Lower bounds let the code gain allocations without breaking the test, yet fail it if the
  // faults stop reaching the creation.
  EXPECT_GE(tally.errors[kAllocationFault], 3);  // the record, its name and the cookie at least
  EXPECT_GE(tally.errors[kSemaphoreFault], 1);   // the new file's lock
  EXPECT_GE(tally.tolerated[kNotificationFault], 1);
}

TEST_F(CreateFileTest, KernelRefusalsLeaveNothingBehind) {
  OpenFile handle;
  // The first two cases both surface as a failed ActivateFSO, but the second strikes once the
  // semaphore exists, so it must be deleted again; the semaphore count in the snapshot checks
  // that.
  struct {
    const char* what;
    std::function<void()> inject;
    const char* line;
  } cases[] = {
      {"activation", [] { kernel::FailNextCreateSem(B_NO_MORE_SEMS); }, "KOMU_create: ActivateFSO failed, error code "},
      {"semaphore owner", [] { kernel::FailNextSetSemOwner(B_BAD_VALUE); }, "KOMU_create: ActivateFSO failed"},
      {"new_vnode", [] { kernel::FailNextNewVnode(B_NO_MEMORY); },
       "KOMU_create: new_vnode failed, the OS doesn't want to know about refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearNotifications();
    Snapshot before = Take();
    // Armed right before the call, so that the next kernel call of that kind is the one made by
    // the creation.
    c.inject();
    // Error codes are negative; the log line, not the exact code, identifies the step that failed.
    EXPECT_LT(host.Create(host.rootVnid(), "refused", KOMU_O_RDWR, 0644, &handle), 0);
    EXPECT_TRUE(LogContains(c.line)) << LogText();
    EXPECT_EQ(Entry("refused"), nullptr);
    ExpectUnchanged(before);
  }
  ASSERT_EQ(host.Create(host.rootVnid(), "refused", KOMU_O_RDWR, 0644, &handle), B_OK) << LogText();
  EXPECT_EQ(host.Close(&handle), B_OK);
}

TEST_F(CreateFileTest, BadArgumentsAreRefusedBeforeAnyLock) {
  OpenFile file = CreateFile("plain");
  vnode_id vnid = 0;
  void* cookie = nullptr;
  DiskVolume notAVolume{};
  // Called directly, since host.Create takes a vnode id and would not let the test choose the
  // volume and node pointers.
  EXPECT_EQ(KOMU_create(&notAVolume, root, "x", KOMU_O_RDWR, 0644, &vnid, &cookie), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_create: invalid input disk volume pointer $"));
  // One byte past the root's node: close to a real object, but not acceptable as a base directory.
  void* view = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(host.rootNode()) + 1);
  EXPECT_EQ(KOMU_create(volume, view, "x", KOMU_O_RDWR, 0644, &vnid, &cookie), B_ERROR);
  EXPECT_TRUE(LogContains("KOMU_create: invalid input base directory $"));
  EXPECT_EQ(KOMU_create(volume, file.node, "x", KOMU_O_RDWR, 0644, &vnid, &cookie), B_NOT_A_DIRECTORY);
  EXPECT_TRUE(LogContains("KOMU_create: base directory (" + std::string(FSOAsString(file.node)) +
                          ") isn't a directory object!"));
  EXPECT_EQ(host.Close(&file), B_OK);
}

// Many threads create the same names with O_EXCL: each name is made once.
TEST(CreateConcurrency, EachNameIsCreatedExactlyOnce) {
  const double previousSpeed = kernel::ClockSpeed();
  kernel::SetClockSpeed(1);  // real time: no lock may time out here
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/RAM"), B_OK);
  constexpr int kThreads = 8;
  constexpr int kNames = 60;
  std::atomic<int> made{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      // The threads walk the names in the same order, so they compete for the same name at nearly
      // the same time.
      for (int i = 0; i < kNames; i++) {
        komuhost::Volume::OpenFile file;
        std::string name = "n" + std::to_string(i);
        status_t status = host.Create(host.rootVnid(), name.c_str(), KOMU_O_RDWR | KOMU_O_EXCL, 0644, &file);
        if (status == B_OK) {
          made++;
          host.Close(&file);
        } else if (status == B_FILE_EXISTS) {
          refused++;
        }
      }
    });
  }
  // The threads use the host and the counters by reference, so they must end before the totals are
  // read and the volume is unmounted.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), kNames);
  // (8 - 1) * 60 = 420 refusals and 60 creations account for the 480 attempts. Another status,
  // such as a lock timeout, is counted in neither total and shows up as a shortfall.
  EXPECT_EQ(refused.load(), (kThreads - 1) * kNames);
  EXPECT_EQ(host.Unmount(), B_OK);
  kernel::SetClockSpeed(previousSpeed);
}

}  // namespace
