// Lookups in a standard index while the objects it names are created and
// destroyed. A lookup holds the index's read lock while it loads the object
// it found, and a destroyed object leaves the index under its write lock: the
// two must never wait for each other (a wait ends only in write lock
// timeouts, which fail index upkeep).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceFixture.h"

namespace {

class IndexWalkConcurrencyTest : public NamespaceFixture {};

bool LogHas(const char* text) {
  for (const std::string& line : kernel::LogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(IndexWalkConcurrencyTest, LookupsInAnIndexBesideObjectsBeingDestroyed) {
  constexpr int kMakers = 3;
  constexpr int kLookers = 2;
  constexpr int kRounds = 300;  // listings of the index per looker
  constexpr int kKept = 8;      // files that stay, so that every listing finds some
  for (int i = 0; i < kKept; i++) MakeFile("", ("kept" + std::to_string(i)).c_str());
  const vnode_id index = VnidOf(".Indices/last_modified");
  const vnode_id rootVnid = VnodeIDOf(root);

  std::atomic<int> lookersLeft{kLookers};
  std::atomic<int> failures{0};
  std::atomic<int> lookups{0};
  std::atomic<int> destroyed{0};
  std::vector<std::thread> threads;
  for (int m = 0; m < kMakers; m++) {
    threads.emplace_back([&, m] {
      for (int i = 0; lookersLeft.load() > 0; i++) {
        std::string name = "m" + std::to_string(m) + "_" + std::to_string(i);
        OpenFile file;
        if (host.Create(rootVnid, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK || host.Close(&file) != B_OK ||
            host.Unlink(rootVnid, name.c_str()) != B_OK) {
          failures++;
          return;
        }
        destroyed++;
      }
    });
  }
  for (int l = 0; l < kLookers; l++) {
    threads.emplace_back([&] {
      while (destroyed.load() < kMakers * 10 && failures.load() == 0) std::this_thread::yield();  // makers at work
      for (int round = 0; round < kRounds; round++) {
        komuhost::Volume::OpenListing listing;
        if (host.OpenDirectory(index, &listing) != B_OK) {
          failures++;
          break;
        }
        std::vector<komuhost::Volume::DirEntry> entries;
        host.ReadRestOfListing(listing, &entries);
        host.CloseListing(&listing);
        for (const komuhost::Volume::DirEntry& entry : entries) {
          vnode_id found = 0;
          status_t status = host.Walk(index, entry.name.c_str(), &found);
          if (status == B_OK) {
            host.Put(found);
            lookups++;
          } else if (status != B_ENTRY_NOT_FOUND) {  // gone since it was listed
            failures++;
          }
        }
      }
      lookersLeft--;
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_GE(lookups.load(), kLookers * kRounds * kKept);
  EXPECT_GT(destroyed.load(), 0);
  EXPECT_FALSE(LogHas("timed out")) << LogText();
  EXPECT_FALSE(LogHas("unable to get a write lock")) << LogText();
}

}  // namespace
