// KOMU_rstat: the record field by field for every kind of object and both
// views, read-only masking, link counts, the size catch-up and the refusals.
#include <memory>
#include <cstring>

#include "support/LockHolder.h"
#include "namespace/StatFixture.h"
#include "namespace/VnodeOperations.h"
#include "volume/Locks.h"

namespace {

// Every test starts from the small tree that SetUp builds, and the counts expected further down
// rest on it. The root ends up with five entries (dir, file, symlink, qelt and .Indices), two of
// them directories, and dir holds three directories. Adding an object to SetUp therefore changes
// the sizes and link counts in the table of kinds.
class StatReadTest : public StatFixture {
 protected:
  void SetUp() override {
    StatFixture::SetUp();
    ASSERT_EQ(host.Mkdir(host.rootVnid(), "dir", 0750), B_OK);
    for (const char* name : {"x", "y", "z"}) {
      ASSERT_EQ(host.Mkdir(VnidOf("dir"), name, 0755), B_OK);
    }
    fileVnid = MakeFileWith("file", "hello");
    ASSERT_EQ(host.Symlink(host.rootVnid(), "symlink", "/somewhere/else"), B_OK);
    // The link is an object of its own with its own vnode id. It raises the file's link count to 2
    // while its own stays 1.
    ASSERT_EQ(host.Link(host.rootVnid(), "qelt", fileVnid), B_OK);
    // Dates that differ from one another and from the clock, and a negative one.
    FSO* file = FSOOf(fileVnid);
    // These assignments go straight into the record and move no index key, so the tests that look
    // at the last-modified index work on a file of their own.
    file->accessDate = 1000000LL * 1000 + 999999;
    file->modificationDate = 1000000LL * 2000 + 1;
    // This is -1.5 seconds: truncation gives -1 where rounding down would give -2, so the two can
    // be told apart.
    file->statusChangeDate = -1500000;
    file->creationDate = 1000000LL * 4000;
    file->uid = 1234;
    file->gid = 5678;
    // Drops whatever the setup posted, so that a test can expect a count of zero from here on.
    kernel::ClearNotifications();
  }
  // Integer division in C++ truncates towards zero, which is the rounding expected of the record
  // for negative dates too.
  static int32_t Seconds(int64_t microseconds) { return static_cast<int32_t>(microseconds / 1000000); }
  // The fields every object shows from its own record.
  void ExpectOwnFields(const StatInfo& st, FSO* fso) {
    // Callers pass the viewed object's FSO for a view as well, since a view shows that object's
    // owner, group and dates. The inode number, mode, link count and size differ between the two
    // and are checked by the caller.
    EXPECT_EQ(st.dev, volume->nsid);
    EXPECT_EQ(st.uid, fso->uid);
    EXPECT_EQ(st.gid, fso->gid);
    EXPECT_EQ(st.rdev, 0);
    EXPECT_EQ(st.blksize, 0x40000);
    EXPECT_EQ(st.atime, Seconds(fso->accessDate));
    EXPECT_EQ(st.mtime, Seconds(fso->modificationDate));
    EXPECT_EQ(st.ctime, Seconds(fso->statusChangeDate));
    EXPECT_EQ(st.crtime, Seconds(fso->creationDate));
  }

  vnode_id fileVnid = 0;
};

struct KindCase {
  const char* path;        // "" is the root
  uint32_t mode;           // type and permission bits
  int32_t nlink;
  int64_t size;
};

TEST_F(StatReadTest, EveryKindShowsItsFieldsInItsObjectAndViewRecords) {
  FSO* nameIndex = StandardIndex(STANDARD_INDEX_NAME);
  FSO* userIndex = nullptr;
  {
    userIndex = AllocateIndexFSO(volume, "counter", B_INT32_TYPE, false);
    ASSERT_NE(userIndex, nullptr);
    // The bits are added rather than assigned, which keeps the directory type bits that the table
    // expects beside 0755.
    userIndex->mode |= 0755;
    // Entering the index in .Indices lets the loop below find it by path like the other kinds.
    ASSERT_EQ(AddFreshFSOToDirectory(volume, userIndex, FSOOf(VnidOf(".Indices"))), B_OK);
    // Ten different keys share one value, the root's address. The size shown counts the keys,
    // hence 10.
    for (int32_t key = 0; key < 10; key++) {
      ThingRecord thing{};
      thing.int32Value = key;
      ASSERT_EQ(AVLDupAdd(userIndex->index.keyTree, &thing, reinterpret_cast<uintptr_t>(root)), 0);
    }
  }
  // Directories show 2 plus their subdirectories as links and their entries as size: the root has
  // 2 + 2 links and size 5. A symlink shows size 0 although its target here has 15 characters.
  const KindCase cases[] = {
      {"file", S_IFREG_BITS | 0644, 2, 5},              // its directory and one QELT link
      {"dir", S_IFDIR_BITS | 0750, 5, 3},               // three entries, all directories: 2 + 3 links
      {"symlink", S_IFLNK_BITS | 0777, 1, 0},
      {"qelt", S_IFLNK_BITS | 0777, 1, 1},
      {".Indices/counter", S_IFDIR_BITS | 0755, 2, 10},  // ten keys, no subdirectories
      {"", S_IFDIR_BITS | 0777, 4, 5},                  // held by its mount point; dir and .Indices
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.path);
    vnode_id vnid = VnidOf(c.path);
    FSO* fso = FSOOf(vnid);
    StatInfo st = StatOf(vnid);
    EXPECT_EQ(st.ino, vnid);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.nlink, c.nlink);
    EXPECT_EQ(st.size, c.size);
    ExpectOwnFields(st, fso);

    // The view code sits in the low bits of the vnode id, so the view and its object share one FSO
    // but have different ids.
    vnode_id view = VnodeIDOf(fso, VIEW_FAKE_SYMBOLIC_LINK);
    StatInfo viewed = StatOf(view);
    EXPECT_EQ(viewed.ino, view);
    EXPECT_EQ(viewed.ino & 1, 1);
    // 0xA1FF is the symbolic link type with permissions 0777, whatever the object's own mode is.
    EXPECT_EQ(viewed.mode, 0xA1FFu);
    EXPECT_EQ(viewed.nlink, 0);
    EXPECT_EQ(viewed.size, 2);
    ExpectOwnFields(viewed, fso);
  }
  // The file's dates: truncated towards zero, the negative one included.
  StatInfo st = StatOf(fileVnid);
  EXPECT_EQ(st.atime, 1000);
  EXPECT_EQ(st.mtime, 2000);
  EXPECT_EQ(st.ctime, -1);
  EXPECT_EQ(st.crtime, 4000);
  EXPECT_EQ(st.uid, 1234u);
  EXPECT_EQ(st.gid, 5678u);
  // An index's size is the key count of its tree, so it is compared with the tree itself and not
  // with a fixed number.
  EXPECT_EQ(StatOf(volume->standardIndexVnids[STANDARD_INDEX_NAME]).size,
            AVLDupGetTreeCount(nameIndex->index.keyTree));
  EXPECT_EQ(kernel::Notifications().size(), 0u) << "a published size needs no notification";
}

TEST_F(StatReadTest, AllSixtyBytesAreWrittenAtTheirOffsets) {
  FSO* file = FSOOf(fileVnid);
  komu_stat record;
  // A nonzero fill makes a byte that the call leaves untouched show up as a difference.
  memset(&record, 0xAB, sizeof(record));
  ASSERT_EQ(host.ops().rstat(volume, file, &record), B_OK);
  // Bytes 36 to 39, between the size and the block size, are not put below and stay zero: that is
  // the device number, which must be written as 0.
  uint8_t expected[60] = {};
  // The argument's type decides how many bytes are copied, hence the explicitly typed values
  // below.
  auto put = [&](size_t offset, auto value) { memcpy(expected + offset, &value, sizeof(value)); };
  put(0, volume->nsid);
  put(4, static_cast<int64_t>(fileVnid));
  put(12, static_cast<uint32_t>(S_IFREG_BITS | 0644));
  put(16, int32_t{2});
  put(20, uint32_t{1234});
  put(24, uint32_t{5678});
  put(28, int64_t{5});
  put(40, int32_t{0x40000});
  put(44, int32_t{1000});
  put(48, int32_t{2000});
  put(52, int32_t{-1});
  put(56, int32_t{4000});
  EXPECT_EQ(memcmp(&record, expected, sizeof(expected)), 0);
}

// The bits cleared are 0222, so 07777 becomes 07555.
TEST_F(StatReadTest, ReadOnlyVolumesClearTheThreeWriteBitsAndNothingElse) {
  struct Case {
    uint32_t mode;
    uint32_t shown;
  } cases[] = {
      {S_IFREG_BITS | 0666, S_IFREG_BITS | 0444},
      {S_IFREG_BITS | 07777, S_IFREG_BITS | 07555},  // set-id and sticky bits stay
      {S_IFREG_BITS | 0200, S_IFREG_BITS | 0000},
      {S_IFREG_BITS | 0555, S_IFREG_BITS | 0555},
  };
  FSO* file = FSOOf(fileVnid);
  SetReadOnly(true);
  for (const Case& c : cases) {
    file->mode = c.mode;
    EXPECT_EQ(StatOf(fileVnid).mode, c.shown) << std::oct << c.mode;
  }
  // 0xA16D is the view's 0xA1FF without the write bits: 0777 becomes 0555.
  EXPECT_EQ(StatOf(VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK)).mode, 0xA16Du);
  EXPECT_EQ(StatOf(host.rootVnid()).mode, S_IFDIR_BITS | 0555);
  SetReadOnly(false);
  // 0555 is the mode stored by the last case, not a remnant of the masking. The root, whose stored
  // mode was never touched, shows 0777 again, so the masking applies to the record shown and not
  // to the object.
  EXPECT_EQ(StatOf(fileVnid).mode, S_IFREG_BITS | 0555);
  EXPECT_EQ(StatOf(host.rootVnid()).mode, S_IFDIR_BITS | 0777);
}

TEST_F(StatReadTest, LinkCountsFollowQELTLinks) {
  vnode_id other = MakeFileWith("other", "");
  EXPECT_EQ(StatOf(other).nlink, 1);
  ASSERT_EQ(host.Link(host.rootVnid(), "l1", other), B_OK);
  EXPECT_EQ(StatOf(other).nlink, 2);
  ASSERT_EQ(host.Link(VnidOf("dir"), "l2", other), B_OK);
  EXPECT_EQ(StatOf(other).nlink, 3);
  EXPECT_EQ(StatOf(VnidOf("l1")).nlink, 1) << "a link counts only its own directory";
  ASSERT_EQ(host.Link(host.rootVnid(), "dirlink", VnidOf("dir")), B_OK);
  // Still 2 + 3: neither the link l2 inside dir nor the link to dir is a subdirectory.
  EXPECT_EQ(StatOf(VnidOf("dir")).nlink, 5) << "a directory counts its subdirectories, not its QELT links";
  // An object that has lost its main parent and has no links shows 0.
  FSO* file = FSOOf(other);
  // Both parent fields are saved because the object is still listed in its directories. They must
  // be put back before anything else uses it.
  FSO* parent = file->mainParent;
  FSO** links = file->extraParents;
  file->mainParent = nullptr;
  file->extraParents = nullptr;
  EXPECT_EQ(StatOf(other).nlink, 0);
  file->mainParent = parent;
  file->extraParents = links;
}

TEST_F(StatReadTest, ADeletedFileStillOpenShowsNoLinks) {
  OpenFile file = CreateFile("doomed");
  ASSERT_EQ(WriteText(file, 0, "still here"), B_OK);
  // The open handle keeps the object loaded, so its vnode id can still be used after the name is
  // gone.
  ASSERT_EQ(host.Unlink(host.rootVnid(), "doomed"), B_OK) << LogText();
  StatInfo st = StatOf(file.vnid);
  EXPECT_EQ(st.nlink, 0);
  EXPECT_EQ(st.size, 10);
  EXPECT_EQ(st.mode, S_IFREG_BITS | 0644);
  // A file with a QELT link is not deleted by losing its name.
  vnode_id kept = MakeFileWith("kept", "");
  ASSERT_EQ(host.Link(VnidOf("dir"), "keeper", kept), B_OK);
  EXPECT_EQ(StatOf(kept).nlink, 2);
  ASSERT_EQ(host.Unlink(host.rootVnid(), "kept"), B_OK) << LogText();
  // The link took the file's place: one name again, in the link's directory.
  EXPECT_EQ(VnidOf("dir/keeper"), kept);
  EXPECT_EQ(StatOf(kept).nlink, 1);
  EXPECT_EQ(host.Close(&file), B_OK);
}

// Same tree and helpers under a separate suite name, for stats that meet a size written but not
// yet published.
class StatCatchUpTest : public StatReadTest {};

TEST_F(StatCatchUpTest, AStatPublishesAPendingSizeOnceWithItsIndexMove) {
  OpenFile file = CreateFile("growing");
  FSO* fso = FileOf(file);
  WritePending(file, std::string(100, 'a'));
  // The pending write has left the size index at the old key, 0. The stat has to remove that key
  // as well as add 100, which the count of one key confirms below.
  ASSERT_TRUE(SizeIndexHolds(fso, 0));
  int64_t oldModification = fso->modificationDate;
  kernel::ClearNotifications();

  StatInfo st = StatOf(file.vnid);
  EXPECT_EQ(st.size, 100);
  EXPECT_EQ(fso->file.publishedSize, 100u);
  EXPECT_EQ(fso->file.sizeChangePending, 0);
  EXPECT_TRUE(SizeIndexHolds(fso, 100));
  EXPECT_FALSE(SizeIndexHolds(fso, 0));
  EXPECT_EQ(KeysFor(STANDARD_INDEX_SIZE, fso), 1);
  EXPECT_EQ(StatChangedCount(file.vnid), 1);
  // Equality is allowed because the clock need not have advanced since the write.
  EXPECT_GE(fso->modificationDate, oldModification);
  EXPECT_TRUE(LastModifiedIndexHolds(fso, fso->modificationDate));
  EXPECT_EQ(KeysFor(STANDARD_INDEX_LAST_MODIFIED, fso), 1);
  // The record must carry the date set by the catch-up, so the dates have to be read after the
  // size is published.
  EXPECT_EQ(st.mtime, Seconds(fso->modificationDate));
  // WritePending put this time an hour ahead to hold the notification back. A value no later than
  // now shows that the catch-up reset it.
  EXPECT_LE(fso->file.lastSizeNotifyTime, kernel::system_time());

  StatOf(file.vnid);
  EXPECT_EQ(StatChangedCount(file.vnid), 1) << "a second stat has nothing to publish";
  // The view shows the size 2 and publishes nothing.
  WritePending(file, "more", 100);
  EXPECT_EQ(StatOf(VnodeIDOf(fso, VIEW_FAKE_SYMBOLIC_LINK)).size, 2);
  EXPECT_EQ(fso->file.publishedSize, 100u);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(StatCatchUpTest, AFailedNotificationIsReportedAndTheStatStands) {
  OpenFile file = CreateFile("growing");
  WritePending(file, "abc");
  kernel::FailNotifications(B_NO_MEMORY);
  StatInfo st = StatOf(file.vnid);
  // Switched back at once, so that only the stat above meets the failure.
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(st.size, 3);
  EXPECT_TRUE(LogContains("KOMU_rstat: B_STAT_CHANGED notification for")) << LogText();
  // The index move stands even though nobody could be notified.
  EXPECT_TRUE(SizeIndexHolds(FileOf(file), 3));
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(StatCatchUpTest, WithoutTheWriteLockTheOldSizeIsShownUnderTheReadLock) {
  OpenFile file = CreateFile("growing");
  FSO* fso = FileOf(file);
  WritePending(file, "abcdef");
  // A held read lock keeps the stat from getting the write lock it needs to publish. It must then
  // answer with the published size, 0, instead of failing or waiting for the reader to leave.
  auto reader = std::make_unique<LockHolder>([fso] { return ReadLock(fso); },
                                             [fso] { return ReadUnlock(fso); });  // another reader that stays
  ASSERT_EQ(reader->status(), B_OK);
  kernel::ClearNotifications();
  StatInfo st = StatOf(file.vnid);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(StatChangedCount(file.vnid), 0);
  // One missing unit also proves that the stat gave back its own read lock.
  EXPECT_EQ(kernel::SemaphoreFreeUnits(fso->semaphoreID), LOCK_CAPACITY - 1) << "only our reader is left";
  // With the reader gone the next stat can take the write lock, and it publishes the 6 bytes.
  reader.reset();
  EXPECT_EQ(StatOf(file.vnid).size, 6);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(fso->semaphoreID), LOCK_CAPACITY);
  EXPECT_EQ(host.Close(&file), B_OK);
}

TEST_F(StatReadTest, BadArgumentsAreRefusedWithTheirMessages) {
  FSO* file = FSOOf(fileVnid);
  komu_stat record;
  komu_precise_stat precise;
  // Messages are matched as parts of the log, so those ending in $ leave open what follows. The
  // root passed as a volume is a valid pointer to the wrong kind of object, which a check for null
  // alone would let through.
  ExpectRefusals({
      {"no record", [&] { return KOMU_rstat(volume, file, nullptr); }, B_ERROR,
       "KOMU_rstat: NULL stat pointer provided by caller."},
      {"bad volume", [&] { return KOMU_rstat(root, file, &record); }, B_ERROR,
       "KOMU_rstat: invalid input disk volume pointer $"},
      {"bad node", [&] { return KOMU_rstat(volume, reinterpret_cast<char*>(file) + 8, &record); }, B_ERROR,
       "KOMU_rstat: invalid input FSO pointer $"},
      {"view code 2", [&] { return KOMU_rstat(volume, reinterpret_cast<char*>(file) + 2, &record); }, B_ERROR,
       "KOMU_rstat: invalid input FSO pointer $"},
      {"no precise record", [&] { return KOMU_rstat_precise(volume, file, &record, nullptr); }, B_ERROR,
       "KOMU_rstat_precise: NULL precise stat pointer"},
      {"precise, bad volume", [&] { return KOMU_rstat_precise(nullptr, file, nullptr, &precise); }, B_ERROR,
       "KOMU_rstat_precise: invalid input disk volume pointer $"},
  });
}

TEST_F(StatReadTest, AnInactiveObjectAnswersTheLocksStatus) {
  // A record that was never activated has no semaphore to lock.
  FSO* loose = AllocateFileFSO(volume, "loose");
  ASSERT_NE(loose, nullptr);
  komu_stat record;
  // The arguments pass the pointer checks, so the answer is the lock's own status and not B_ERROR.
  EXPECT_EQ(KOMU_rstat(volume, loose, &record), B_BAD_SEM_ID);
  EXPECT_TRUE(LogContains("KOMU_rstat unable to get read lock for")) << LogText();
  // The record was never entered in a directory, so the test has to free it itself.
  EXPECT_EQ(DeallocateAnyFSO(volume, loose), B_OK);
}

}  // namespace
