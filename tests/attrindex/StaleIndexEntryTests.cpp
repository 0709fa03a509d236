// Index entries left behind by a failed key removal: the object is marked,
// swept out of every index when it is destroyed, and kept as a dead record
// when even the sweep cannot reach every index.
#include <functional>
#include <memory>
#include <string>

#include "IndexFixture.h"
#include "support/LockHolder.h"
#include "kernel/Kernel.h"
#include "namespace/VnodeOperations.h"

namespace {

class StaleIndexEntries : public IndexFixture {
 protected:
  // Failed write locks give up after four timeouts and three pauses of kernel
  // time; this fast a clock makes each failure take milliseconds.
  double KernelClockSpeed() const override { return 100000; }

  // Makes an object unlockable for index upkeep (loading it first): either
  // write-locked by another thread, so a writer ends in B_EDEADLK, or with
  // its semaphore hidden, so every lock call answers B_BAD_SEM_ID (readers
  // would wait for ever on a held write lock).
  class Held {
   public:
    enum How { kWriteLocked, kSemaphoreHidden };
    Held(DiskVolume* volume, FSO* fso, How how) : volume_(volume), fso_(fso), how_(how) {
      void* node = nullptr;
      EXPECT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(fso), &node), B_OK);
      if (how == kWriteLocked) {
        holder_ = std::make_unique<LockHolder>([fso] { return WriteLock(fso); }, [fso] { return WriteUnlock(fso); });
        EXPECT_EQ(holder_->status(), B_OK);
      } else {
        hidden_ = fso->semaphoreID;
        fso->semaphoreID = -1;
      }
    }
    ~Held() {
      if (how_ == kWriteLocked) {
        holder_.reset();
      } else {
        fso_->semaphoreID = hidden_;
      }
      kernel::put_vnode(volume_->nsid, VnodeIDOf(fso_));
    }
   private:
    DiskVolume* volume_;
    FSO* fso_;
    How how_;
    std::unique_ptr<LockHolder> holder_;
    sem_id hidden_ = -1;
  };

  // A file entered in the root and the standard indices, loaded by the kernel
  // (one reference held) and already taken out of the root again, as deleting
  // it does before the last reference goes.
  FSO* LoadedDetachedFile(const char* name) {
    FSO* file = NewFile(name);
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(file), &node), B_OK);
    EXPECT_EQ(RemoveFSOFromDirectory(volume, file, root), B_OK);
    return file;
  }
  // Marks the file removed and lets go of the last reference: remove_vnode.
  void Destroy(FSO* file) {
    vnode_id vnid = VnodeIDOf(file);
    ASSERT_EQ(kernel::remove_vnode(volume->nsid, vnid), B_OK);
    ASSERT_EQ(kernel::put_vnode(volume->nsid, vnid), B_OK);
    EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, vnid), -1);
    EXPECT_FALSE(kernel::VnodeWasHandedOut(volume->nsid, vnid));
  }

  // Entries naming fso in index (reads values only, never the record).
  static int EntriesNaming(FSO* index, const FSO* fso) {
    struct Count {
      uintptr_t value;
      int found;
    } count = {reinterpret_cast<uintptr_t>(fso), 0};
    AVLDupIterate(index->index.keyTree, true, nullptr, 0, 0, false, nullptr, 0, 0, false,
                  [](ThingRecord*, uintptr_t* value, void* data) {
                    Count* c = static_cast<Count*>(data);
                    c->found += *value == c->value;
                    return true;
                  },
                  &count);
    return count.found;
  }
  int EntriesInStandardIndices(const FSO* fso) const {
    return EntriesNaming(NameIndex(), fso) + EntriesNaming(SizeIndex(), fso) + EntriesNaming(DateIndex(), fso);
  }
  // B_ENTRY_REMOVED notifications of index carrying name.
  static int Removals(FSO* index, const std::string& name) {
    int count = 0;
    for (const kernel::Notification& n : IndexNotifications(index)) {
      count += n.op == B_ENTRY_REMOVED && n.name == name;
    }
    return count;
  }

  // Gives the object a new trueName (a pool copy), as renaming does.
  void SetTrueName(FSO* fso, const char* name) {
    char* copy = static_cast<char*>(volume->poolAllocate(volume->poolHandle, strlen(name) + 1));
    ASSERT_NE(copy, nullptr);
    strcpy(copy, name);
    volume->poolFree(volume->poolHandle, fso->trueName);
    fso->trueName = copy;
  }

  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }
  size_t PoolAllocations() const { return kernel::PoolAllocationsInUse(volume->poolHandle); }
};

// Each change moves the object's key in one standard index three times: once
// freely, once while that index is held (the old key stays, the new one is
// missing), once freely again. Only the key of the held step is stale; the
// destruction's own removals take the current key, the sweep the stale one.
TEST_F(StaleIndexEntries, DestructionSweepsWhatFailedRemovalsLeftBehind) {
  struct Case {
    const char* what;
    int heldSlot;  // -1: no index is held, nothing fails
    std::function<void(FSO*, int step)> change;
    std::string staleKey;  // key text of the entry the held step leaves
  };
  const Case cases[] = {
      {"date", STANDARD_INDEX_LAST_MODIFIED,
       [this](FSO* f, int step) {
         ChangeFSODates(volume, f, DATE_MASK_MODIFICATION, 1000 * (step + 1));
       },
       "1000"},
      {"name", STANDARD_INDEX_NAME,
       [this](FSO* f, int step) {
         std::string newName = "name " + std::to_string(step + 1);
         ChangeNameIndexForFSO(volume, f, f->trueName, newName.c_str());
         SetTrueName(f, newName.c_str());
       },
       "name 1"},
      {"size", STANDARD_INDEX_SIZE,
       [this](FSO* f, int step) {
         f->file.dataSize = 10 * static_cast<uint32_t>(step + 1);
         UpdateSizeIndexWithNewFileSize(volume, f);
         f->file.dataSize = 0;  // no data was reserved; publishedSize keeps the indexed size
       },
       "10"},
      {"nothing fails", -1,
       [this](FSO* f, int step) {
         ChangeFSODates(volume, f, DATE_MASK_MODIFICATION, 1000 * (step + 1));
       },
       ""},
  };
  NewFile("warm-up");  // the first object's keys grow the key trees' first nodes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t bytesBefore = PoolBytes();
    FSO* file = LoadedDetachedFile("victim");
    FSO* heldIndex = c.heldSlot >= 0 ? StandardIndex(c.heldSlot) : nullptr;
    for (int step = 0; step < 3; step++) {
      if (step == 1 && heldIndex != nullptr) {
        Held held(volume, heldIndex, Held::kWriteLocked);
        c.change(file, step);
      } else {
        c.change(file, step);
      }
    }
    EXPECT_EQ(file->indexUpkeepIncomplete, heldIndex != nullptr ? 1 : 0);
    EXPECT_EQ(EntriesInStandardIndices(file), heldIndex != nullptr ? 4 : 3) << "one entry each, plus the stale one";

    kernel::ClearLog();
    kernel::ClearNotifications();
    Destroy(file);
    EXPECT_EQ(EntriesInStandardIndices(file), 0);
    EXPECT_EQ(PoolBytes(), bytesBefore) << "the record and all its keys are gone";
    if (heldIndex != nullptr) {
      EXPECT_EQ(LogCount("KOMU:RemoveStaleIndexEntriesOfFSO: Swept 1 stale index entries of"), 1) << LogText();
      EXPECT_EQ(Removals(heldIndex, KeyText(c.staleKey, file)), 1);
    } else {
      EXPECT_EQ(LogCount("Swept"), 0) << LogText();
    }
    EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
  }
}

// More stale entries than one walk collects, among the same keys of another
// object, which keeps all of its own.
TEST_F(StaleIndexEntries, SweepTakesEveryStaleEntryAndNothingElse) {
  FSO* tags = NewIndex("tags", B_STRING_TYPE, true);
  std::string words;
  for (int i = 0; i < 20; i++) words += "word" + std::to_string(i) + " ";
  Record value = TextRecord(words);
  FSO* other = NewFile("other");
  ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "tags", value.get(), other), B_OK);
  FSO* file = LoadedDetachedFile("victim");
  ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), "tags", value.get(), file), B_OK);
  {
    Held held(volume, tags, Held::kWriteLocked);
    EXPECT_EQ(AddOrRemoveAttributeInIndex(volume, false, IndicesDirectory(), "tags", value.get(), file), B_EDEADLK);
  }
  EXPECT_EQ(file->indexUpkeepIncomplete, 1);
  EXPECT_EQ(EntriesNaming(tags, file), 20);

  kernel::ClearLog();
  kernel::ClearNotifications();
  tags->modificationDate = 0;
  Destroy(file);
  EXPECT_EQ(EntriesNaming(tags, file), 0);
  EXPECT_EQ(EntriesNaming(tags, other), 20);
  EXPECT_EQ(KeyCount(tags), 20);
  EXPECT_NE(tags->modificationDate, 0);
  EXPECT_EQ(Removals(tags, KeyText("word7", file)), 1);
  EXPECT_EQ(static_cast<int>(IndexNotifications(tags).size()), 20);
  EXPECT_EQ(LogCount("Swept 20 stale index entries of"), 1) << LogText();
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(tags)), 0);
}

// When an index or the indices directory cannot be had during destruction,
// the attribute's keys stay and the sweep cannot reach them either: the
// record's contents go, its memory stays, stamped dead, and lookups through
// the stale entries find nothing.
TEST_F(StaleIndexEntries, RecordThatTheSweepCannotClearIsKeptDead) {
  struct Case {
    const char* what;
    bool holdDirectory;  // else the index
  } cases[] = {{"index held", false}, {"indices directory held", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string indexName = std::string("colour ") + c.what;
    FSO* colours = NewIndex(indexName.c_str(), B_STRING_TYPE, true);
    FSO* other = NewFile(c.what);
    StoreIndexedText(other, indexName.c_str(), "red");
    size_t allocationsBefore = PoolAllocations();
    FSO* file = LoadedDetachedFile("victim");
    StoreIndexedText(file, indexName.c_str(), "red green");

    kernel::ClearLog();
    {
      Held held(volume, c.holdDirectory ? IndicesDirectory() : colours,
                c.holdDirectory ? Held::kSemaphoreHidden : Held::kWriteLocked);
      Destroy(file);
    }
    EXPECT_TRUE(LogContains("KOMU_remove_vnode: Keeping the memory of")) << LogText();
    EXPECT_EQ(LogCount("Bug!"), 0) << LogText();
    EXPECT_FALSE(IsValidFSO(file));  // its memory is still ours: the stamp can be read
    EXPECT_EQ(file->trueName, nullptr);
    EXPECT_EQ(file->attributes, nullptr);
    EXPECT_EQ(EntriesInStandardIndices(file), 0);
    EXPECT_EQ(EntriesNaming(colours, file), 2);

    // Lookups by key text, with and without the selector of the dead record.
    void* node = nullptr;
    ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(colours), &node), B_OK);
    vnode_id found = 0;
    EXPECT_EQ(KOMU_walk(volume, colours, "green", nullptr, &found), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(KOMU_walk(volume, colours, KeyText("red", file).c_str(), nullptr, &found), B_ENTRY_NOT_FOUND);
    ASSERT_EQ(KOMU_walk(volume, colours, "red", nullptr, &found), B_OK);
    EXPECT_EQ(found, VnodeIDOf(other, VIEW_FAKE_SYMBOLIC_LINK));
    kernel::put_vnode(volume->nsid, found);
    kernel::put_vnode(volume->nsid, VnodeIDOf(colours));

    // Only the record itself and the nodes of the two stale keys are left.
    EXPECT_EQ(PoolAllocations(), allocationsBefore + 1 + 2);
  }
}

}  // namespace
