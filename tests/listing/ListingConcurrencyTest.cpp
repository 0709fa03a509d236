// Readers listing a directory and the attributes of its files in small
// pieces while writers create files, write and remove attributes and delete
// files: every listing comes out sorted, without repeats, and with every
// entry that existed throughout.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ListingFixture.h"

namespace {

class ListingConcurrency : public ListingFixture {
 protected:
  double KernelClockSpeed() const override { return 1; }  // no lock may time out here

  static constexpr int kStable = 60;
  static std::string StableName(int i) {
    char text[16];
    snprintf(text, sizeof(text), "s%03d", i);
    return text;
  }
};

// Reads a whole listing in pieces; false (with a message) when it is not
// sorted, repeats an entry, or misses one of `required`.
::testing::AssertionResult ConsistentListing(komuhost::Volume& host, komuhost::Volume::OpenListing listing,
                                             bool withDots, const std::vector<std::string>& required) {
  std::vector<komuhost::Volume::DirEntry> entries;
  status_t status = host.ReadRestOfListing(listing, &entries, 3, 200, 100000);
  status_t closed = host.CloseListing(&listing);
  if (status != B_OK || closed != B_OK) {
    return ::testing::AssertionFailure() << "read " << status << ", close " << closed;
  }
  size_t skip = withDots ? 2 : 0;
  if (entries.size() < skip) return ::testing::AssertionFailure() << "no dot entries";
  std::vector<std::string> names;
  for (size_t i = skip; i < entries.size(); i++) names.push_back(entries[i].name);
  for (size_t i = 1; i < names.size(); i++) {
    if (!(names[i - 1] < names[i])) {
      return ::testing::AssertionFailure() << "\"" << names[i - 1] << "\" then \"" << names[i] << "\"";
    }
  }
  for (const std::string& name : required) {
    if (!std::binary_search(names.begin(), names.end(), name)) {
      return ::testing::AssertionFailure() << "missed \"" << name << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ListingConcurrency, ReadersSeeConsistentListingsWhileWritersChangeThem) {
  MakeDirectory("/", "d");
  std::vector<std::string> stable;
  std::vector<vnode_id> stableFiles;
  for (int i = 0; i < kStable; i++) {
    stable.push_back(StableName(i));
    FSO* file = MakeFile("/d", stable.back().c_str());
    stableFiles.push_back(VnodeIDOf(file));
    PutTextAttribute(file, "fixed", "kept");
  }
  const vnode_id directory = VnidOf("/d");
  constexpr int kReaders = 2;
  std::atomic<bool> stop{false};
  std::atomic<int> listings{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  // Two writers create files, give them an attribute and delete every
  // other one, each under names of its own; one writes and removes
  // attributes of the stable files.
  for (const char* prefix : {"w", "x"}) {
    threads.emplace_back([&, prefix] {
      for (int round = 0; !stop.load(); round++) {
        std::string name = prefix + std::to_string(round);
        OpenFile file;
        if (host.Create(directory, name.c_str(), KOMU_O_RDWR, 0644, &file) != B_OK) failures++;
        vnode_id created = file.vnid;
        if (host.Close(&file) != B_OK) failures++;
        size_t length = 4;
        if (host.WriteAttr(created, "fresh", B_STRING_TYPE, "xyz", &length, 0) != B_OK) failures++;
        if (round % 2 == 1 && host.Unlink(directory, name.c_str()) != B_OK) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; !stop.load(); round++) {
      vnode_id target = stableFiles[static_cast<size_t>(round % kStable)];
      std::string tag = "tag" + std::to_string(round % 5);
      size_t length = 4;
      if (host.WriteAttr(target, tag.c_str(), B_STRING_TYPE, "abc", &length, 0) != B_OK) failures++;
      if (round % 3 != 0 && host.RemoveAttr(target, tag.c_str()) != B_OK) failures++;
    }
  });
  for (int t = 0; t < kReaders; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load(); round++) {
        komuhost::Volume::OpenListing listing;
        if (host.OpenDirectory(directory, &listing) != B_OK) {
          failures++;
          continue;
        }
        EXPECT_TRUE(ConsistentListing(host, listing, true, stable));
        vnode_id file = stableFiles[static_cast<size_t>((round * 7 + t) % kStable)];
        if (host.OpenAttributes(file, &listing) != B_OK) {
          failures++;
          continue;
        }
        EXPECT_TRUE(ConsistentListing(host, listing, false, {"fixed"}));
        char value[8] = {};
        size_t length = sizeof(value);
        if (host.ReadAttr(file, "fixed", B_STRING_TYPE, value, &length, 0) != B_OK || length != 5 ||
            std::string(value) != "kept") {
          failures++;
        }
        listings++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << LogText();
  EXPECT_GT(listings.load(), 0);
  // Once all is quiet a listing is whole too.
  EXPECT_TRUE(ConsistentListing(host, OpenDirectory("/d"), true, stable));
}

// Threads reading one cookie at once, one record per call: the cookie's
// semaphore admits one call at a time, so together they read the listing
// exactly once.
TEST_F(ListingConcurrency, ThreadsSharingOneCookieReadEachEntryOnce) {
  MakeDirectory("/", "d");
  std::vector<std::string> expected = {".", ".."};
  for (int i = 0; i < 300; i++) {
    expected.push_back(StableName(i));
    MakeFile("/d", expected.back().c_str());
  }
  OpenListing listing = OpenDirectory("/d");
  constexpr int kThreads = 4;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (size_t calls = 0; calls < expected.size() + 1; calls++) {
        std::vector<DirEntry> piece;
        if (host.ReadListing(listing, 1, 64, &piece) != B_OK || piece.empty()) break;
        seen[t].push_back(piece[0].name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(host.CloseListing(&listing), B_OK);
  std::vector<std::string> all;
  for (const std::vector<std::string>& names : seen) {
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));  // each thread's calls come in order
    all.insert(all.end(), names.begin(), names.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
