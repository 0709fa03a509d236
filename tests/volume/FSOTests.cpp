// The life of an FSO: allocation by kind (and out of memory at every step),
// activation, deallocation, extra parents, entering and leaving a directory,
// attributes release and the size users see.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/VolumeFixture.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeLimits.h"

namespace {

// Drives the FSO functions directly on a mounted test volume and checks result codes, log text,
// pool bytes and live semaphores after success and after refusal. An object is allocated, may be
// activated, listed as a link or put into a directory, and must be taken out of these again before
// it is deallocated, so tests end by undoing their steps in that order. Failures are forced
// through the simulated kernel's switches, which affect calls made after them, so the order of
// setup and switch matters. The volume, its root and the log come from the fixture and are shared
// by the helpers here.
class FSOLife : public VolumeFixture {
 protected:
  // Counts bytes for the whole volume pool, so a test takes the figure before its first allocation
  // and compares it after the last release; names, trees and link paths are covered along with the
  // records.
  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }
  // A null result is recorded with EXPECT and still returned, because the fatal ASSERT macros
  // can't be used in a function that returns a value.
  FSO* NewFile(const char* name) {
    FSO* file = AllocateFileFSO(volume, name);
    EXPECT_NE(file, nullptr);
    return file;
  }
  FSO* NewDirectory(const char* name) {
    FSO* directory = AllocateDirectoryFSO(volume, name);
    EXPECT_NE(directory, nullptr);
    return directory;
  }
  // Success is 0 and trouble is a negative number. The log is added to the failure because it says
  // which part of the object was found wrong.
  void Free(FSO* fso) { EXPECT_EQ(DeallocateAnyFSO(volume, fso), 0) << LogText(); }
};

TEST_F(FSOLife, FreshFileHasTypeBitsOnlyNoSemaphoreAndEqualDates) {
  // The new file takes its owner from the calling identity, so uid 501 and gid 20 are set before
  // the allocation and expected in the record below.
  kernel::ScopedIdentity identity(501, 20);
  bigtime_t before = kernel::real_time_clock_usecs();
  FSO* file = NewFile("a file");
  EXPECT_EQ(file->kind, FSO_KIND_FILE);
  // 0x8000 is the type bits of a regular file. No permission bits are set yet, so whoever creates
  // a file for a user has to add them.
  EXPECT_EQ(file->mode, 0x8000u);
  // -1 marks an inactive object; the access semaphore comes with ActivateFSO, not with allocation.
  EXPECT_EQ(file->semaphoreID, -1);
  EXPECT_STREQ(file->trueName, "a file");
  EXPECT_EQ(file->uid, 501u);
  EXPECT_EQ(file->gid, 20u);
  EXPECT_GE(file->accessDate, before);
  EXPECT_EQ(file->accessDate, file->modificationDate);
  EXPECT_EQ(file->accessDate, file->statusChangeDate);
  EXPECT_EQ(file->accessDate, file->creationDate);
  EXPECT_EQ(file->mainParent, nullptr);
  EXPECT_EQ(file->extraParents, nullptr);
  EXPECT_EQ(file->attributes, nullptr);
  EXPECT_EQ(file->file.dataSize, 0u);
  EXPECT_EQ(file->file.publishedSize, 0u);
  EXPECT_EQ(file->file.allocatedSize, 0u);
  EXPECT_EQ(file->file.singleBlock, nullptr);
  EXPECT_EQ(file->file.blockCollection, nullptr);
  EXPECT_EQ(file->file.sizeChangePending, 0);
  EXPECT_EQ(file->file.accessDatePending, 0);
  EXPECT_GT(file->file.lastSizeNotifyTime, 0);
  // A view code is added to the object's address, as UserFileSizeByKind does, so the bits under
  // the mask must be zero or the sum would no longer split back into address and code.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(file) & VIEW_CODE_MASK, 0u) << "room for the view code";
  EXPECT_TRUE(IsValidFSO(file));
  Free(file);
}

TEST_F(FSOLife, EveryKindGetsItsTypeBitsAndExtension) {
  FSO* target = NewFile("target");
  // The position in this array is the expected kind number, file 0 up to index 4, because the loop
  // below compares kind with the array position. Reordering the entries breaks both that check and
  // the matching typeBits table.
  FSO* kinds[] = {
      NewFile("f"),
      NewDirectory("d"),
      AllocateSymbolicLinkFSO(volume, "s", "/some/where"),
      AllocateQELTLinkFSO(volume, "q", target),
      AllocateIndexFSO(volume, "i", B_INT32_TYPE, true),
  };
  // A QELT link carries the same type bits as a symbolic link (0xA000), and an index the same as a
  // directory (0x4000), so mode alone can't tell these kinds apart; kind can.
  const uint32_t typeBits[] = {0x8000, 0x4000, 0xA000, 0xA000, 0x4000};
  for (int kind = 0; kind < 5; kind++) {
    SCOPED_TRACE(kind);
    ASSERT_NE(kinds[kind], nullptr);
    EXPECT_EQ(kinds[kind]->kind, kind);
    EXPECT_EQ(kinds[kind]->mode, typeBits[kind]);
  }
  EXPECT_EQ(AVLDupGetTreeCount(kinds[1]->directory.entries), 0);
  EXPECT_EQ(kinds[1]->directory.entries->typeCode, B_STRING_TYPE);
  EXPECT_STREQ(kinds[2]->symlink.linkPath, "/some/where");
  EXPECT_EQ(kinds[3]->qelt.target, target);
  EXPECT_EQ(target->extraParents, nullptr) << "the creator lists the link, not the allocation";
  EXPECT_EQ(kinds[4]->index.indexType, B_INT32_TYPE);
  EXPECT_EQ(kinds[4]->index.elementSize, 4);
  EXPECT_EQ(kinds[4]->index.multipleKeywords, 1);
  EXPECT_EQ(kinds[4]->index.keyTree->typeCode, B_INT32_TYPE);
  // The QELT link points at target, so target outlives it and is freed after the loop.
  for (FSO* fso : kinds) Free(fso);
  Free(target);
}

// Every allocation of every allocator fails once in turn: no object, a
// message, and not a byte left behind.
TEST_F(FSOLife, OutOfMemoryAtEveryStepLeavesNothingAllocated) {
  // Made before any fault is set, so that the failed allocations are those of the allocator under
  // test.
  FSO* target = NewFile("target");
  struct Case {
    const char* name;
    std::function<FSO*()> allocate;
  } cases[] = {
      {"directory", [&] { return AllocateDirectoryFSO(volume, "dir"); }},
      {"file", [&] { return AllocateFileFSO(volume, "file"); }},
      {"symbolic link", [&] { return AllocateSymbolicLinkFSO(volume, "link", "/a/b/c"); }},
      {"QELT link", [&] { return AllocateQELTLinkFSO(volume, "qelt", target); }},
      {"index", [&] { return AllocateIndexFSO(volume, "index", B_STRING_TYPE, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FSO* fso = nullptr;
    FaultRuns runs = Faults();
    // The harness judges a run by its status, so the returned pointer is turned into one. The
    // pointer is also kept in fso, which afterSuccess needs in order to free the object.
    runs.operation = [&] {
      fso = c.allocate();
      return fso != nullptr ? B_OK : B_NO_MEMORY;
    };
    runs.afterError = [&](const Fault&) { EXPECT_FALSE(kernel::LogLines().empty()) << "a failure says why"; };
    runs.afterSuccess = [&](const Fault*) { Free(fso); };
    // Also compares the pool after afterSuccess has freed the object, which catches a block that a
    // successful allocation took but deallocation doesn't give back.
    runs.balancedAfterUndo = true;
    FaultTally tally = runs.Run();
    EXPECT_GE(tally.errors[kAllocationFault], 2);  // the record and the TrueName at least
  }
  Free(target);
}

TEST_F(FSOLife, AllocationMessagesOnOutOfMemory) {
  // The argument counts from the next allocation: 1 fails the first one, the record itself. Below,
  // 2 lets the record through and fails inside InitialiseFSO, and 3 lets record and name through
  // and fails the copy of the link path. Adding an allocation earlier in an allocator shifts these
  // numbers.
  kernel::PoolFailAllocation(1);
  EXPECT_EQ(AllocateDirectoryFSO(volume, "d"), nullptr);
  EXPECT_EQ(kernel::LogLines().back(), "KOMU:AllocateDirectoryFSO while doing \"d\", ran out of memory!");
  kernel::PoolFailAllocation(2);
  EXPECT_EQ(AllocateIndexFSO(volume, "i", B_STRING_TYPE, false), nullptr);
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:AllocateIndexFSO: While doing \"i\", unable to initialise the generic file system object!");
  kernel::PoolFailAllocation(3);
  EXPECT_EQ(AllocateSymbolicLinkFSO(volume, "s", "/t"), nullptr);
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:AllocateSymbolicLinkFSO while doing \"s\", unable to allocate space for symbolic path \"/t\"!");
}

TEST_F(FSOLife, RefusedArgumentsAllocateNothing) {
  size_t before = PoolBytes();
  EXPECT_EQ(AllocateSymbolicLinkFSO(volume, "s", nullptr), nullptr);
  EXPECT_EQ(kernel::LogLines().back(), "KOMU:AllocateSymbolicLinkFSO NULL string for symbolic name!");
  EXPECT_EQ(AllocateQELTLinkFSO(volume, "q", nullptr), nullptr);
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:AllocateQELTLinkFSO while making \"q\", found out that target NULL-FSO is invalid.");
  // The message shows the type code as text and in hex: $52, $41, $57 and $54 are the letters R,
  // A, W and T.
  EXPECT_EQ(AllocateIndexFSO(volume, "raw", B_RAW_TYPE, false), nullptr);
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:AllocateIndexFSO: Type code of RAWT ($52415754) isn't a recognized data type.  Can't make index "
            "\"raw\".");
  EXPECT_EQ(AllocateFileFSO(volume, nullptr), nullptr);
  EXPECT_EQ(PoolBytes(), before);

  // A record on the stack is enough here because every call that gets it is refused. Kinds run
  // from 0 to 4, so 5 and -1 are the nearest values outside on either side, and neither may leave
  // a name allocated.
  FSO record;
  EXPECT_FALSE(InitialiseFSO(volume, &record, 5, "x"));
  EXPECT_EQ(kernel::LogLines().back(), "KOMU:InitialiseFSO unknown object type of 5!");
  EXPECT_FALSE(InitialiseFSO(volume, &record, -1, "x"));
  EXPECT_FALSE(InitialiseFSO(volume, nullptr, 0, "x"));
  EXPECT_EQ(kernel::LogLines().back(), "KOMU:InitialiseFSO Unexpected NULL arguments!");
  EXPECT_EQ(PoolBytes(), before);
}

TEST_F(FSOLife, ActivationTwiceAndDeactivationTwice) {
  // The fixture fails a test in TearDown for a "Bug!" line that was not announced, and both the
  // second activation and the second deactivation are logged as suspicious although they return
  // B_OK.
  ExpectBugLines("Potential Bug!");
  FSO* file = NewFile("f");
  int semaphores = kernel::LiveSemaphoreCount();
  ASSERT_EQ(ActivateFSO(file), B_OK);
  sem_id semaphore = file->semaphoreID;
  EXPECT_GE(semaphore, 0);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphores + 1);

  kernel::ClearLog();
  EXPECT_EQ(ActivateFSO(file), B_OK);
  EXPECT_EQ(file->semaphoreID, semaphore) << "the existing semaphore stays";
  EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphores + 1);
  EXPECT_NE(kernel::LogLines().back().find("KOMU:ActivateFSO Potential Bug!  File system object file $"),
            std::string::npos);
  EXPECT_NE(kernel::LogLines().back().find("is already active, the semaphore #" + std::to_string(semaphore) +
                                           " already exists!"),
            std::string::npos);

  EXPECT_EQ(DeactivateFSO(file), B_OK);
  EXPECT_EQ(file->semaphoreID, -1);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphores);
  // The old id is tried directly: B_BAD_SEM_ID shows that the semaphore was deleted and not merely
  // forgotten by the object.
  EXPECT_EQ(kernel::release_sem(semaphore), B_BAD_SEM_ID);

  kernel::ClearLog();
  EXPECT_EQ(DeactivateFSO(file), B_OK);
  EXPECT_NE(kernel::LogLines().back().find("is already inactive, semaphore #-1 (should be -1)."), std::string::npos);
  Free(file);
}

TEST_F(FSOLife, ActivationFailuresLeaveTheObjectInactive) {
  FSO* file = NewFile("f");
  int semaphores = kernel::LiveSemaphoreCount();
  kernel::FailNextCreateSem(B_NO_MORE_SEMS);
  EXPECT_EQ(ActivateFSO(file), B_NO_MORE_SEMS);
  EXPECT_EQ(file->semaphoreID, -1);
  EXPECT_NE(kernel::LogLines().back().find("KOMU:ActivateFSO Unable to create access semaphore for file $"),
            std::string::npos);

  // Activation has two steps, creating the semaphore and handing it to the kernel. Here the first
  // succeeds and the second fails, so there is something to undo, unlike in the case above.
  kernel::FailNextSetSemOwner(B_BAD_VALUE);
  EXPECT_EQ(ActivateFSO(file), B_BAD_VALUE);
  EXPECT_EQ(file->semaphoreID, -1);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphores) << "the semaphore made is deleted again";
  EXPECT_NE(kernel::LogLines().back().find("KOMU:ActivateFSO Unable to kernelize ownership of semaphore for"),
            std::string::npos);
  Free(file);
}

TEST_F(FSOLife, UninitialiseReportsLeftoverSemaphoreAndMissingName) {
  // The record is taken from the pool by hand because UninitialiseFSO releases what the record
  // holds but not the record. The same block can therefore be initialised a second time below and
  // is freed at the end.
  FSO* record = static_cast<FSO*>(volume->poolAllocate(volume->poolHandle, FSOSizeForKind(FSO_KIND_FILE)));
  ASSERT_TRUE(InitialiseFSO(volume, record, FSO_KIND_FILE, "r"));
  int semaphores = kernel::LiveSemaphoreCount();
  ASSERT_EQ(ActivateFSO(record), B_OK);
  // The negative results tell the cases apart: -3 for a semaphore still there, -2 for a missing
  // name and -1 for no record at all.
  EXPECT_EQ(UninitialiseFSO(volume, record), -3);
  EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphores) << "deleted all the same";
  EXPECT_FALSE(IsValidFSO(record));

  ASSERT_TRUE(InitialiseFSO(volume, record, FSO_KIND_FILE, "r"));
  // The name is freed before the pointer is cleared, since UninitialiseFSO can't release a name it
  // no longer finds.
  volume->poolFree(volume->poolHandle, record->trueName);
  record->trueName = nullptr;
  EXPECT_EQ(UninitialiseFSO(volume, record), -2);
  EXPECT_NE(kernel::LogLines().back().find("potential bug, True Name is NULL!"), std::string::npos);
  EXPECT_EQ(UninitialiseFSO(volume, nullptr), -1);
  volume->poolFree(volume->poolHandle, record);
}

TEST_F(FSOLife, DeallocationGivesBackEveryByte) {
  size_t before = PoolBytes();
  FSO* directory = NewDirectory("d");
  // The 5000 character path makes the link's own text by far its largest part, so a path left
  // behind would show clearly in the byte count.
  FSO* link = AllocateSymbolicLinkFSO(volume, "s", std::string(5000, 'x').c_str());
  FSO* index = AllocateIndexFSO(volume, "i", B_STRING_TYPE, false);
  Free(directory);
  Free(link);
  Free(index);
  EXPECT_EQ(PoolBytes(), before);
}

TEST_F(FSOLife, DeallocationOfUnknownKindOrInvalidRecord) {
  ExpectBugLines("KOMU:DeallocateAnyFSO Bug!");
  size_t before = PoolBytes();
  FSO* file = NewFile("odd");
  // 9 lies outside the kinds 0 to 4, so deallocation can't tell which extension the record has.
  file->kind = 9;
  EXPECT_EQ(DeallocateAnyFSO(volume, file), -1);
  EXPECT_EQ(PoolBytes(), before) << "the record is gone even on a negative result";

  // A record that already failed the stamp test is not freed a second time.
  FSO* record = static_cast<FSO*>(volume->poolAllocate(volume->poolHandle, FSOSizeForKind(FSO_KIND_FILE)));
  ASSERT_TRUE(InitialiseFSO(volume, record, FSO_KIND_FILE, "r"));
  ASSERT_EQ(UninitialiseFSO(volume, record), 0);
  kernel::ClearLog();
  EXPECT_EQ(DeallocateAnyFSO(volume, record), -1);
  EXPECT_NE(LogText().find("Bug!"), std::string::npos);
  // DeallocateAnyFSO left this record alone, so the test still owns the block and must return it
  // for the byte count below to match.
  volume->poolFree(volume->poolHandle, record);
  EXPECT_EQ(DeallocateAnyFSO(volume, nullptr), -1);
  EXPECT_EQ(PoolBytes(), before);
}

// ---- Extra parents -------------------------------------------------------------------

class ExtraParents : public FSOLife {
 protected:
  // The base SetUp comes first because it provides the volume. The links already point at target,
  // but none is listed in its extraParents; each test does that itself.
  void SetUp() override {
    FSOLife::SetUp();
    target = NewFile("target");
    for (int i = 0; i < 3; i++) links.push_back(AllocateQELTLinkFSO(volume, ("link" + std::to_string(i)).c_str(), target));
  }
  // Links are unlisted before anything is freed, so target never lists a freed link. The first
  // entry is read afresh on each turn because a removal may replace the array, and the loop ends
  // when removing the last link sets the pointer to null.
  void TearDown() override {
    while (target->extraParents != nullptr) RemoveQELTLinkReferenceFromFSO(volume, target, target->extraParents[0]);
    for (FSO* link : links) Free(link);
    Free(target);
    FSOLife::TearDown();
  }
  // The array has no stored count and ends with a null entry. A target without links has no array
  // at all, which gives an empty vector.
  std::vector<FSO*> Listed() const {
    std::vector<FSO*> listed;
    for (FSO** p = target->extraParents; p != nullptr && *p != nullptr; p++) listed.push_back(*p);
    return listed;
  }
  FSO* target = nullptr;
  std::vector<FSO*> links;
};

TEST_F(ExtraParents, AddKeepsOrderAndRefusesDuplicates) {
  ExpectBugLines("KOMU:AddQELTLinkReferenceToFSO Bug!");
  for (FSO* link : links) EXPECT_TRUE(AddQELTLinkReferenceToFSO(volume, target, link));
  EXPECT_EQ(Listed(), links);
  kernel::ClearLog();
  // The middle link is repeated, so the check has to look past the first entry to find it.
  EXPECT_FALSE(AddQELTLinkReferenceToFSO(volume, target, links[1]));
  EXPECT_EQ(Listed(), links);
  EXPECT_NE(kernel::LogLines().back().find("is already listed as a parent link of"), std::string::npos);
  EXPECT_FALSE(AddQELTLinkReferenceToFSO(volume, target, nullptr));
  EXPECT_EQ(Listed(), links);
}

TEST_F(ExtraParents, EveryChangeReallocatesOneArray) {
  size_t base = PoolBytes();
  // From N allocations, the first add makes N + 1. The second add and the first removal each swap
  // one array for another and stay at N + 1, and the last removal returns to N.
  size_t allocations = kernel::PoolAllocationsInUse(volume->poolHandle);
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[0]));
  FSO** first = target->extraParents;
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[1]));
  EXPECT_NE(target->extraParents, first) << "no spare room: a new array";
  EXPECT_EQ(kernel::PoolAllocationsInUse(volume->poolHandle), allocations + 1) << "the old one is released";
  EXPECT_EQ(target->extraParents[2], nullptr);
  ASSERT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, links[0]));
  EXPECT_EQ(kernel::PoolAllocationsInUse(volume->poolHandle), allocations + 1);
  ASSERT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, links[1]));
  EXPECT_EQ(target->extraParents, nullptr) << "the last one removed releases the array";
  EXPECT_EQ(PoolBytes(), base);
}

TEST_F(ExtraParents, RemoveKeepsOrderAndIgnoresUnlistedLinksSilently) {
  ExpectBugLines("KOMU:RemoveQELTLinkReferenceFromFSO Bug!");
  for (FSO* link : links) ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, link));
  EXPECT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, links[1]));
  EXPECT_EQ(Listed(), (std::vector<FSO*>{links[0], links[2]}));
  kernel::ClearLog();
  // A link that isn't listed is an ordinary false without a message, while a null link further
  // down is logged as a bug. The log is cleared first so that its emptiness proves the silence.
  EXPECT_FALSE(RemoveQELTLinkReferenceFromFSO(volume, target, links[1]));
  EXPECT_TRUE(kernel::LogLines().empty());
  EXPECT_FALSE(RemoveQELTLinkReferenceFromFSO(volume, target, nullptr));
  EXPECT_NE(kernel::LogLines().back().find("Bug!  Can't remove NULL from"), std::string::npos);

  FSO* other = NewFile("other");
  EXPECT_FALSE(RemoveQELTLinkReferenceFromFSO(volume, other, links[0])) << "no array at all";
  Free(other);
}

TEST_F(ExtraParents, OutOfMemory) {
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[0]));
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[1]));
  FSO** oldArray = target->extraParents;
  size_t before = PoolBytes();

  // Going from two links to three needs a new array. It is obtained before the old one is given
  // up, so the failure leaves pointer, order and byte count as they were.
  kernel::PoolFailAllocation(1);
  EXPECT_FALSE(AddQELTLinkReferenceToFSO(volume, target, links[2]));
  EXPECT_EQ(target->extraParents, oldArray);
  EXPECT_EQ(Listed(), (std::vector<FSO*>{links[0], links[1]}));
  EXPECT_NE(kernel::LogLines().back().find("out of memory for link array with 3 entries."), std::string::npos);
  EXPECT_EQ(PoolBytes(), before);

  // Removal reuses the old array when no new one can be had, and still succeeds.
  kernel::PoolFailAllocation(1);
  // Removing link 0 moves link 1 to the front of the same array and ends the list after it. A
  // removal thus can't fail for lack of memory, which callers that are tearing down rely on being
  // able to finish.
  EXPECT_TRUE(RemoveQELTLinkReferenceFromFSO(volume, target, links[0]));
  EXPECT_EQ(target->extraParents, oldArray);
  EXPECT_EQ(Listed(), (std::vector<FSO*>{links[1]}));
  EXPECT_NE(kernel::LogLines().back().find(
                "ran out of memory for link array with 1 links.  Will reuse existing link array, wasting a few bytes."),
            std::string::npos);
  kernel::PoolResetFaults();
  // The reused array still grows and shrinks correctly.
  EXPECT_TRUE(AddQELTLinkReferenceToFSO(volume, target, links[2]));
  EXPECT_EQ(Listed(), (std::vector<FSO*>{links[1], links[2]}));
}

// ---- Directories ---------------------------------------------------------------------

TEST_F(FSOLife, AddFreshFSOToDirectoryResults) {
  ExpectBugLines("KOMU:AddFreshFSOToDirectory Bug!");
  FSO* directory = NewDirectory("dir");
  FSO* file = NewFile("name");
  // A second object with the same name, to provoke the clash; nothing prevents this until both are
  // to enter one directory.
  FSO* sameName = NewFile("name");

  EXPECT_EQ(AddFreshFSOToDirectory(volume, root, directory), B_FILE_ERROR) << "the root has no parent";
  EXPECT_NE(kernel::LogLines().back().find("already has a main parent of NULL-FSO, need to have none."),
            std::string::npos);

  ASSERT_EQ(AddFreshFSOToDirectory(volume, file, directory), B_OK);
  EXPECT_EQ(file->mainParent, directory);
  EXPECT_EQ(AVLDupGetTreeCount(directory->directory.entries), 1);
  EXPECT_EQ(AddFreshFSOToDirectory(volume, file, directory), B_FILE_ERROR) << "already has a main parent";

  EXPECT_EQ(AddFreshFSOToDirectory(volume, sameName, directory), B_FILE_EXISTS);
  EXPECT_NE(kernel::LogLines().back().find("KOMU:AddFreshFSOToDirectory name \"name\" is already in use in directory $"),
            std::string::npos);
  EXPECT_EQ(sameName->mainParent, nullptr);

  // Out of memory for the tree node: -1, nothing changed.
  ASSERT_EQ(RemoveFSOFromDirectory(volume, file, directory), B_OK);
  // With file taken out, the name is free again and the add gets as far as allocating a tree node.
  // Were file still listed, the answer would be B_FILE_EXISTS.
  size_t before = PoolBytes();
  kernel::PoolFailAllocation(1);
  EXPECT_EQ(AddFreshFSOToDirectory(volume, sameName, directory), -1);
  kernel::PoolResetFaults();
  EXPECT_EQ(sameName->mainParent, nullptr);
  EXPECT_EQ(AVLDupGetTreeCount(directory->directory.entries), 0);
  EXPECT_EQ(PoolBytes(), before);
  EXPECT_NE(kernel::LogLines().back().find("out of memory for tree nodes."), std::string::npos);

  // sameName has no main parent at this point, so the refusal is due to the object given as the
  // directory.
  EXPECT_EQ(AddFreshFSOToDirectory(volume, sameName, file), B_BAD_VALUE) << "a file is no directory";
  Free(file);
  Free(sameName);
  Free(directory);
}

TEST_F(FSOLife, RemoveFSOFromDirectoryResults) {
  FSO* directory = NewDirectory("dir");
  FSO* other = NewDirectory("other");
  FSO* file = NewFile("f");
  ASSERT_EQ(AddFreshFSOToDirectory(volume, file, directory), B_OK);

  // The main parent is compared with the directory given, so a wrong directory is B_BAD_VALUE,
  // distinct from the B_ENTRY_NOT_FOUND below, where the parent matches but the tree lacks the
  // name.
  EXPECT_EQ(RemoveFSOFromDirectory(volume, file, other), B_BAD_VALUE);
  EXPECT_EQ(file->mainParent, directory);
  EXPECT_NE(kernel::LogLines().back().find("as its main parent directory."), std::string::npos);

  // The entry has gone behind our back (name changed): not found, nothing changed.
  char* realName = file->trueName;
  char changedName[] = "g";
  file->trueName = changedName;
  EXPECT_EQ(RemoveFSOFromDirectory(volume, file, directory), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(kernel::LogLines().back().rfind("KOMU:RemoveFSOFromDirectory name \"g\" is not in directory $", 0), 0u);
  EXPECT_EQ(file->mainParent, directory);
  // The real name must be back before the removal, which looks the entry up by name, and before
  // Free, which would otherwise hand a stack array to the pool.
  file->trueName = realName;

  EXPECT_EQ(RemoveFSOFromDirectory(volume, file, directory), B_OK);
  EXPECT_EQ(file->mainParent, nullptr);
  EXPECT_EQ(AVLDupGetTreeCount(directory->directory.entries), 0);
  Free(file);
  Free(other);
  Free(directory);
}

// ---- Attributes and size -----------------------------------------------------------------

TEST_F(FSOLife, DeallocateAllAttributesReleasesRecordsTreeAndCharges) {
  FSO* file = NewFile("f");
  size_t before = PoolBytes();
  const int32_t totalBefore = volume->totalFileSize;
  file->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
  ASSERT_NE(file->attributes, nullptr);
  int64_t charged = 0;
  // An empty, a short and a long value. With the 8 byte header the records take 8, 13 and 308
  // bytes.
  const uint32_t valueSizes[] = {0, 5, 300};
  const char* const names[] = {"alpha", "a much longer attribute name", "b"};
  for (int i = 0; i < 3; i++) {
    // An attribute record as the attribute code lays it out: the value's size first.
    uint32_t header[2] = {valueSizes[i], B_RAW_TYPE};
    void* record = volume->poolAllocate(volume->poolHandle, sizeof(header) + valueSizes[i]);
    ASSERT_NE(record, nullptr);
    memcpy(record, header, sizeof(header));
    // The charge depends on the name's length without its terminator (5, 28 and 1) and on the
    // value's size. Release works it out again from the tree key and the record's first word, so
    // both must agree with what is reserved here.
    int64_t charge = AttributeChargeBytes(strlen(names[i]), valueSizes[i]);
    ASSERT_TRUE(ReserveTotalFileSizeExactly(volume, charge));
    charged += charge;
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, names[i]);
    // The tree stores the record's address as an integer; DeallocateAllAttributes turns it back
    // into a pointer to free the record.
    ASSERT_EQ(AVLDupAdd(file->attributes, &key, reinterpret_cast<uintptr_t>(record)), 0);
  }
  EXPECT_GT(PoolBytes(), before);
  EXPECT_EQ(volume->totalFileSize, totalBefore + charged);
  DeallocateAllAttributes(volume, file);
  EXPECT_EQ(file->attributes, nullptr);
  EXPECT_EQ(PoolBytes(), before);
  EXPECT_EQ(volume->totalFileSize, totalBefore) << "every name's and value's bytes come back";
  DeallocateAllAttributes(volume, file);  // none: nothing to do
  EXPECT_EQ(volume->totalFileSize, totalBefore);
  Free(file);
}

TEST_F(FSOLife, UserFileSizeByKind) {
  ExpectBugLines("KOMU:GetUserFileSize: Bug!");
  FSO* target = NewFile("t");
  FSO* directory = NewDirectory("d");
  FSO* symlink = AllocateSymbolicLinkFSO(volume, "s", "/x/y");
  FSO* qelt = AllocateQELTLinkFSO(volume, "q", target);
  FSO* index = AllocateIndexFSO(volume, "i", B_INT32_TYPE, false);
  target->file.publishedSize = 12345;
  target->file.dataSize = 999;  // not what users see until it is published
  ASSERT_EQ(AddFreshFSOToDirectory(volume, target, directory), B_OK);
  // Both entries have key 7 and differ in their values, 1 and 2. The index size of 2 expected
  // below therefore counts entries, not distinct keys.
  ThingRecord key{};
  key.int32Value = 7;
  ASSERT_EQ(AVLDupAdd(index->index.keyTree, &key, 1), 0);
  ASSERT_EQ(AVLDupAdd(index->index.keyTree, &key, 2), 0);

  EXPECT_EQ(GetUserFileSize(target), 12345u);
  EXPECT_EQ(GetUserFileSize(directory), 1u);
  EXPECT_EQ(GetUserFileSize(symlink), 0u);
  EXPECT_EQ(GetUserFileSize(qelt), 1u);
  EXPECT_EQ(GetUserFileSize(index), 2u);
  // The same file seen through another view: the code in the low bits of the address changes the
  // answer from 12345 to 2.
  EXPECT_EQ(GetUserFileSize(reinterpret_cast<char*>(target) + VIEW_FAKE_SYMBOLIC_LINK), 2u);
  EXPECT_EQ(GetUserFileSize(root), 1u) << ".Indices";

  kernel::ClearLog();
  symlink->kind = 7;
  EXPECT_EQ(GetUserFileSize(symlink), 0u);
  EXPECT_NE(kernel::LogLines().back().find("KOMU:GetUserFileSize: Bug!  Don't know how to find the size of "
                                           "Invalid-Thing-Type $"),
            std::string::npos);
  // The true kind is restored because deallocation chooses what to release by it and returns -1
  // for an unknown one.
  symlink->kind = FSO_KIND_SYMBOLIC_LINK;
  EXPECT_EQ(GetUserFileSize(nullptr), 0u);

  // The values 1 and 2 are plain numbers, not objects, so the test deletes them itself. Key and
  // value are both given, since the key alone would fit either entry.
  AVLDupDelete(index->index.keyTree, &key, 1);
  AVLDupDelete(index->index.keyTree, &key, 2);
  ASSERT_EQ(RemoveFSOFromDirectory(volume, target, directory), B_OK);
  for (FSO* fso : {qelt, symlink, index, directory, target}) Free(fso);
}

}  // namespace
