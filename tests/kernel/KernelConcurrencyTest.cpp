// Many threads at once on the pool, the semaphores and the vnode layer. These
// suites also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "FakeVolume.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"

namespace {

// Stresses the pool, semaphores, vnode layer, log and ports from several threads at once. Most
// tests hand a body to RunThreads, let the threads count anything unexpected in atomics, and check
// those counters and the kernel's own totals once the threads have been joined. Tests that need a
// certain interleaving start their own threads and steer them with atomic flags. The clock speed
// and the vnode cache limit are shared by the whole process, so a test that changes one sets it
// back at its end.
constexpr int kThreads = 8;

// Runs body once per thread with the indexes 0 to count - 1 and returns only after all have been
// joined. Bodies may therefore capture the caller's locals by reference, and the checks after the
// call see final values.
void RunThreads(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; i++)
    threads.emplace_back(body, i);
  for (std::thread& thread : threads)
    thread.join();
}

TEST(PoolConcurrency, ManyThreadsShareOnePoolWithoutMixingBlocks) {
  module_info* info = nullptr;
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_OK);
  auto* module = reinterpret_cast<area_malloc_module_info*>(info);
  void* pool = module->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> corrupted{0};
  RunThreads(kThreads, [&](int id) {
    // Seeding with the thread's index gives each thread its own sequence of sizes and choices, the
    // same in every run; only the interleaving varies.
    std::mt19937 random(static_cast<unsigned>(id));
    std::vector<std::pair<unsigned char*, size_t>> live;
    for (int step = 0; step < 20000; step++) {
      // With no live blocks a step must allocate, and at 200 it must free; in between about two
      // steps in three allocate, so the set tends to stay near its limit.
      if (live.size() < 200 && (live.empty() || random() % 3 != 0)) {
        size_t size = 1 + random() % (random() % 16 == 0 ? 70000 : 300);
        auto* p = static_cast<unsigned char*>(module->malloc(pool, size));
        if (!p) {
          // A failed allocation goes into the same counter, so the final zero also says that no
          // allocation was refused.
          corrupted++;
          continue;
        }
        // Marks up to the first 64 bytes with the thread's index. If another thread were given the
        // same memory, its mark would be found when the block is freed.
        std::memset(p, id, size < 64 ? size : 64);
        live.emplace_back(p, size);
      } else {
        size_t victim = random() % live.size();
        auto [p, size] = live[victim];
        for (size_t i = 0; i < (size < 64 ? size : 64); i++)
          if (p[i] != static_cast<unsigned char>(id))
            corrupted++;
        module->free(pool, p);
        // Fills the gap with the last entry instead of shifting the rest. p and size are copies,
        // so overwriting the entry does not affect them.
        live[victim] = live.back();
        live.pop_back();
      }
    }
    for (auto& [p, size] : live)
      module->free(pool, p);
  });
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(kernel::PoolBytesInUse(pool), 0u);
  EXPECT_EQ(kernel::PoolAllocationsInUse(pool), 0u);
  EXPECT_EQ(module->delete_pool(pool), B_OK);
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
}

TEST(PoolConcurrency, PoolsComeAndGoWhileOthersAllocate) {
  module_info* info = nullptr;
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_OK);
  auto* module = reinterpret_cast<area_malloc_module_info*>(info);
  int livePools = kernel::LivePoolCount();
  std::atomic<int> failures{0};
  RunThreads(kThreads, [&](int) {
    for (int round = 0; round < 40; round++) {
      void* pool = module->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
      if (!pool) {
        failures++;
        continue;
      }
      // Sizes run from 8 to 8 + 299 * 7 = 2101 bytes, 316350 bytes in all, which is well below the
      // 1048576 asked for the pool.
      for (int i = 0; i < 300; i++)
        if (!module->malloc(pool, static_cast<size_t>(8 + i * 7)))
          failures++;
      // The blocks are not freed one by one; deleting the pool has to dispose of them while other
      // threads are busy in their own pools.
      module->delete_pool(pool);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kernel::LivePoolCount(), livePools);
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
}

// A thread keeps cached blocks of a pool that another thread deletes; the
// thread must never hand those out again, even to a new pool at the same
// address.
TEST(PoolConcurrency, CachesOfDeletedPoolsAreNeverUsedAgain) {
  module_info* info = nullptr;
  ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_OK);
  auto* module = reinterpret_cast<area_malloc_module_info*>(info);
  // Passes the turn between the two threads: odd means the user thread works, even means this
  // thread does. In round 0 the pool is made and phase becomes 1, the user allocates and sets 2,
  // and then the pool is deleted.
  std::atomic<int> phase{0};
  std::atomic<void*> pool{nullptr};
  std::atomic<int> wrong{0};
  std::thread user([&] {
    for (int round = 0; round < 20; round++) {
      while (phase.load() != 2 * round + 1)
        std::this_thread::yield();
      void* current = pool.load();
      std::vector<void*> blocks;
      for (int i = 0; i < 100; i++)
        blocks.push_back(module->malloc(current, 48));
      for (size_t i = 0; i < blocks.size(); i += 2)
        module->free(current, blocks[i]);  // half stay cached in this thread
      // Of 100 blocks those at even indexes were freed, which leaves 50. Blocks kept in the
      // thread's cache must not count as in use.
      if (kernel::PoolAllocationsInUse(current) != 50)
        wrong++;
      phase++;
    }
  });
  for (int round = 0; round < 20; round++) {
    pool = module->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
    ASSERT_NE(pool.load(), nullptr);
    // Must come after the new pool is stored, because the user thread reads the pointer as soon as
    // it sees the odd phase.
    phase++;
    while (phase.load() != 2 * round + 2)
      std::this_thread::yield();
    EXPECT_EQ(module->delete_pool(pool.load()), B_OK);
  }
  user.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
}

// Readers take 1 unit, writers all 1000: a writer must be alone, and every
// timed-out attempt must have taken nothing.
TEST(SemaphoreConcurrency, ReadersAndWritersExcludeEachOther) {
  // At this speed the three-second timeout below lasts about three real milliseconds, so attempts
  // can time out without slowing the test.
  kernel::SetClockSpeed(1000);
  sem_id id = kernel::create_sem(1000, "rw");
  ASSERT_GE(id, 0);
  std::atomic<int> readers{0}, writers{0}, violations{0}, timeouts{0};
  RunThreads(kThreads, [&](int thread) {
    for (int i = 0; i < 2000; i++) {
      // One step in five writes, shifted by the thread's index: thread 0 writes at steps 0 and 5,
      // thread 1 at 4 and 9.
      bool writer = (i + thread) % 5 == 0;
      int32_t units = writer ? 1000 : 1;
      status_t result = kernel::acquire_sem_etc(id, units, B_CAN_INTERRUPT | B_RELATIVE_TIMEOUT,
                                                3000000);
      if (result == B_TIMED_OUT) {
        timeouts++;
        // Nothing is released here, since a timed-out attempt holds nothing. Had it kept units,
        // the semaphore would not be back at 1000 in the end.
        continue;
      }
      if (result != B_OK) {
        violations++;
        continue;
      }
      if (writer) {
        // fetch_add answers the earlier value, so anything but 0 means another writer is inside.
        // Both sides announce themselves before looking at the other's counter, so in an overlap
        // of reader and writer at least one of them notices.
        if (writers.fetch_add(1) != 0 || readers.load() != 0)
          violations++;
        writers.fetch_sub(1);
      } else {
        readers.fetch_add(1);
        if (writers.load() != 0)
          violations++;
        readers.fetch_sub(1);
      }
      kernel::release_sem_etc(id, units, 0);
    }
  });
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(kernel::SemaphoreFreeUnits(id), 1000);
  EXPECT_EQ(kernel::SemaphoreWaiterCount(id), 0);
  EXPECT_EQ(kernel::delete_sem(id), B_OK);
  kernel::SetClockSpeed(1);
}

TEST(SemaphoreConcurrency, DeletingUnderContentionWakesEveryone) {
  for (int round = 0; round < 20; round++) {
    sem_id id = kernel::create_sem(1, "cookie");
    ASSERT_GE(id, 0);
    std::atomic<int> unexpected{0};
    std::thread deleter([&] {
      // Deletes only once two threads are blocked, so that there is someone to wake. A negative
      // count ends the wait as well.
      while (kernel::SemaphoreWaiterCount(id) < 2 && kernel::SemaphoreWaiterCount(id) >= 0)
        std::this_thread::yield();
      kernel::delete_sem(id);
    });
    RunThreads(4, [&](int) {
      for (;;) {
        status_t result = kernel::acquire_sem(id);
        // The expected way out for a waiter. The acquire has no timeout, so a waiter that the
        // deletion failed to wake would keep RunThreads from returning.
        if (result == B_BAD_SEM_ID)
          return;
        if (result != B_OK) {
          unexpected++;
          return;
        }
        // Gives up the processor while holding the only unit, which lets the other threads queue
        // up behind it.
        std::this_thread::yield();
        status_t released = kernel::release_sem(id);
        // The semaphore may be deleted while this thread holds its unit; the release then reports
        // that, and it is no error.
        if (released == B_BAD_SEM_ID)
          return;
      }
    });
    deleter.join();
    EXPECT_EQ(unexpected.load(), 0);
  }
}

// Threads load, use and drop the same few objects through a cache of two:
// every load is answered by exactly one write-back, and two threads asking
// for an object at once load it once.
TEST(VnodeConcurrency, LoadsAndWriteBacksPairUp) {
  komutest::FakeVolume volume(komutest::NextNsid());
  // Six objects share a cache of two, so objects are pushed out and loaded again throughout the
  // run.
  kernel::SetVnodeCacheLimit(2);
  constexpr int kObjects = 6;
  for (int i = 1; i <= kObjects; i++)
    volume.Create(8 * i);
  std::atomic<int> wrong{0};
  RunThreads(kThreads, [&](int thread) {
    std::mt19937 random(static_cast<unsigned>(thread));
    for (int step = 0; step < 3000; step++) {
      vnode_id vnid = 8 * (1 + static_cast<int>(random() % kObjects));
      void* node = nullptr;
      if (kernel::get_vnode(volume.nsid(), vnid, &node) != B_OK ||
          static_cast<komutest::FakeNode*>(node)->vnid != vnid)
        wrong++;
      else if (kernel::put_vnode(volume.nsid(), vnid) != B_OK)
        wrong++;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // Objects still cached have been read but not yet written back, so reads and writes can be
  // compared only after the flush.
  EXPECT_EQ(kernel::FlushVolume(volume.nsid()), 0);
  for (int i = 1; i <= kObjects; i++) {
    komutest::FakeNode* node = volume.Find(8 * i);
    EXPECT_EQ(node->reads, node->writes) << "vnid " << 8 * i;
  }
  EXPECT_EQ(volume.readCalls(), volume.writeCalls());
  kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit);
}

// A cache large enough to be split into several LRU lists: every load is
// still answered by one write-back, and once all references are given back
// no more objects stay loaded than the limit allows.
TEST(VnodeConcurrency, ShardedCacheKeepsItsLimit) {
  komutest::FakeVolume volume(komutest::NextNsid());
  constexpr size_t kLimit = 20000;  // several lists of the cache
  // This makes 30000 objects. The 48000 random gets below touch about 24000 different ones, which
  // is more than the limit of 20000 and forces write-backs.
  constexpr int kObjects = 3 * static_cast<int>(kLimit) / 2;
  kernel::SetVnodeCacheLimit(kLimit);
  for (int i = 1; i <= kObjects; i++)
    volume.Create(8 * i);
  std::atomic<int> wrong{0};
  RunThreads(kThreads, [&](int thread) {
    std::mt19937 random(static_cast<unsigned>(thread) + 77);
    for (int step = 0; step < 6000; step++) {
      vnode_id vnid = 8 * (1 + static_cast<int>(random() % kObjects));
      void* node = nullptr;
      if (kernel::get_vnode(volume.nsid(), vnid, &node) != B_OK ||
          static_cast<komutest::FakeNode*>(node)->vnid != vnid ||
          kernel::put_vnode(volume.nsid(), vnid) != B_OK)
        wrong++;
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // Each load adds a read and each eviction a write, so the difference is the number of objects
  // still loaded.
  EXPECT_LE(volume.readCalls() - volume.writeCalls(), static_cast<int>(kLimit));
  EXPECT_GT(volume.writeCalls(), 0);  // the limit was reached
  EXPECT_EQ(kernel::FlushVolume(volume.nsid()), 0);
  EXPECT_EQ(volume.readCalls(), volume.writeCalls());
  kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit);
}

// Threads take and give back an object while one of them marks it removed:
// it is removed exactly once, never written back, and cannot be had again.
TEST(VnodeConcurrency, RemovalRacesWithGets) {
  komutest::FakeVolume volume(komutest::NextNsid());
  for (int round = 1; round <= 100; round++) {
    // A fresh id in every round, so no round meets an object that an earlier one removed.
    vnode_id vnid = 8 * round;
    komutest::FakeNode* file = volume.Create(vnid);
    // Hands the object to the layer without a read_vnode call and leaves the creator holding a
    // reference, which thread 0 gives back below.
    ASSERT_EQ(kernel::new_vnode(volume.nsid(), vnid, file), B_OK);
    std::atomic<int> unexpected{0};
    RunThreads(4, [&](int thread) {
      if (thread == 0) {
        // The creator's reference becomes a remover's.
        if (kernel::remove_vnode(volume.nsid(), vnid) != B_OK) unexpected++;
        std::this_thread::yield();
        if (kernel::put_vnode(volume.nsid(), vnid) != B_OK) unexpected++;
        return;
      }
      for (int i = 0; i < 50; i++) {
        void* node = nullptr;
        status_t status = kernel::get_vnode(volume.nsid(), vnid, &node);
        if (status == B_ENTRY_NOT_FOUND)
          return;  // gone: read_vnode no longer finds it
        // The order matters: the put runs only after a get that succeeded with the right node, so
        // a failed get gives nothing back.
        if (status != B_OK || node != file || kernel::put_vnode(volume.nsid(), vnid) != B_OK) {
          unexpected++;
          return;
        }
      }
    });
    EXPECT_EQ(unexpected.load(), 0) << "round " << round;
    EXPECT_EQ(file->removes, 1) << "round " << round;
    EXPECT_EQ(file->writes, 0) << "round " << round;
    EXPECT_EQ(kernel::VnodeReferenceCount(volume.nsid(), vnid), -1);
    EXPECT_FALSE(kernel::VnodeWasHandedOut(volume.nsid(), vnid));
  }
  EXPECT_EQ(kernel::FlushVolume(volume.nsid()), 0);
}

// A held object (as a directory is during lookups) is taken and given back
// by many threads while objects around it are loaded, written back and
// forgotten, which reuses entries and grows the tables: its count comes back
// to exactly the one held, and it is never loaded again or written back.
TEST(VnodeConcurrency, HeldObjectIsSharedWhileOthersComeAndGo) {
  komutest::FakeVolume volume(komutest::NextNsid());
  kernel::SetVnodeCacheLimit(4);
  komutest::FakeNode* held = volume.Create(8);
  void* node = nullptr;
  // This reference is kept for the whole run, so the cache limit of 4 must never push object 8
  // out.
  ASSERT_EQ(kernel::get_vnode(volume.nsid(), 8, &node), B_OK);
  constexpr int kOthers = 3000;
  for (int i = 1; i <= kOthers; i++)
    volume.Create(8 * (i + 1));
  std::atomic<int> wrong{0};
  RunThreads(kThreads, [&](int thread) {
    std::mt19937 random(static_cast<unsigned>(thread) + 5);
    for (int step = 0; step < 3000; step++) {
      void* got = nullptr;
      // Odd steps take the held object, even steps one of the others, whose ids run from 8 * 2 =
      // 16 to 8 * 3001 = 24008.
      vnode_id vnid = step % 2 ? 8 : 8 * (2 + static_cast<int>(random() % kOthers));
      status_t status = kernel::get_vnode(volume.nsid(), vnid, &got);
      // Only the others may be missing; for object 8 the same answer falls through and counts as
      // wrong.
      if (status == B_ENTRY_NOT_FOUND && vnid != 8)
        continue;  // removed below
      if (status != B_OK || static_cast<komutest::FakeNode*>(got)->vnid != vnid ||
          kernel::put_vnode(volume.nsid(), vnid) != B_OK)
        wrong++;
      // Removing some of the others makes their entries free for reuse.
      if (thread == 0 && step % 7 == 0) {
        vnode_id doomed = 8 * (2 + static_cast<int>(random() % kOthers));
        // The object is marked while this thread has a reference to it, and it goes away when the
        // last holder puts it back.
        if (kernel::get_vnode(volume.nsid(), doomed, &got) == B_OK) {
          kernel::remove_vnode(volume.nsid(), doomed);
          kernel::put_vnode(volume.nsid(), doomed);
        }
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kernel::VnodeReferenceCount(volume.nsid(), 8), 1);
  EXPECT_EQ(held->reads, 1);
  EXPECT_EQ(held->writes, 0);
  EXPECT_EQ(kernel::put_vnode(volume.nsid(), 8), B_OK);
  EXPECT_EQ(kernel::FlushVolume(volume.nsid()), 0);
  EXPECT_EQ(kernel::VnodeReferencesHeld(volume.nsid()), 0);
  kernel::SetVnodeCacheLimit(kernel::kDefaultVnodeCacheLimit);
}

TEST(VnodeConcurrency, SimultaneousGetsOfOneObjectLoadItOnce) {
  komutest::FakeVolume volume(komutest::NextNsid());
  komutest::FakeNode* file = volume.Create(8);
  std::atomic<bool> readStarted{false}, mayFinish{false};
  // Holds the loader inside read_vnode until mayFinish is set, so that other gets can arrive in
  // the middle of the load. It is installed before any thread starts.
  volume.duringRead = [&](vnode_id) {
    readStarted = true;
    while (!mayFinish)
      std::this_thread::yield();
  };
  std::thread loader([&] {
    void* node = nullptr;
    EXPECT_EQ(kernel::get_vnode(volume.nsid(), 8, &node), B_OK);
  });
  // Waiters start only after the loader has entered read_vnode, so the load under way is the
  // loader's. The counts expected below hold whether a waiter arrives during the load or after it.
  while (!readStarted)
    std::this_thread::yield();
  std::vector<std::thread> waiters;
  std::atomic<int> gotIt{0};
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      void* node = nullptr;
      if (kernel::get_vnode(volume.nsid(), 8, &node) == B_OK && node == file)
        gotIt++;
    });
  }
  std::this_thread::yield();
  mayFinish = true;
  loader.join();
  for (std::thread& waiter : waiters)
    waiter.join();
  EXPECT_EQ(gotIt.load(), 3);
  EXPECT_EQ(file->reads, 1);
  // One reference for the loader and one for each of the three waiters, although the object was
  // read once.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume.nsid(), 8), 4);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(kernel::put_vnode(volume.nsid(), 8), B_OK);
  EXPECT_EQ(kernel::FlushVolume(volume.nsid()), 0);
  EXPECT_EQ(file->writes, 1);
}

TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
  kernel::ClearLog();
  RunThreads(kThreads, [](int thread) {
    for (int i = 0; i < 500; i++)
      kernel::dprintf("thread %d line %d end\n", thread, i);
  });
  std::vector<std::string> lines = kernel::LogLines();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * 500));
  for (const std::string& line : lines)
    ASSERT_EQ(line.rfind(" end"), line.size() - 4) << line;
  kernel::ClearLog();
}

}  // namespace

namespace {

// Senders on many threads and one reader: every update arrives once, and
// each sender's updates arrive in the order it sent them.
TEST(PortConcurrency, ManySendersOneReaderKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  port_id port = kernel::CreatePort(kSenders * kEach);
  ASSERT_GT(port, 0);
  std::vector<int> nextExpected(kSenders, 0);
  std::atomic<bool> outOfOrder{false};
  std::thread reader([&] {
    for (int received = 0; received < kSenders * kEach; received++) {
      kernel::Notification update{};
      if (kernel::ReadPort(port, &update, -1) != B_OK) {
        outOfOrder = true;
        return;
      }
      int sender = static_cast<int>(update.vnidA);
      if (sender < 0 || sender >= kSenders || update.token != nextExpected[sender]++) outOfOrder = true;
    }
  });
  RunThreads(kSenders, [&](int id) {
    for (int i = 0; i < kEach; i++)
      kernel::send_notification(port, i, B_QUERY_UPDATE, B_ENTRY_CREATED, 1, 0, id, 0, 0, "n");
  });
  reader.join();
  EXPECT_FALSE(outOfOrder.load());
  EXPECT_EQ(kernel::PortOverflowCount(port), 0);
  EXPECT_EQ(kernel::DeletePort(port), B_OK);
  kernel::ClearNotifications();
}

}  // namespace
