// A mounted volume driven through fs_entry as programs drive it, for the
// query operation and live query tests: files and attributes made by path,
// files grown and shrunk, queries run to their end, live queries opened on
// ports of their own, and their updates read back decoded.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "filedata/FileOperations.h"
#include "kernel/Harness.h"
#include "kernel/Ports.h"
#include "listing/DirectoryListing.h"
#include "namespace/NamespaceFixture.h"
#include "namespace/StatOperations.h"
#include "query/QueryState.h"

class LiveQueryFixture : public NamespaceFixture {
 protected:
  using DirEntry = komuhost::Volume::DirEntry;
  using QueryHandle = komuhost::Volume::OpenQueryHandle;
  using QueryUpdate = komuhost::Volume::QueryUpdate;

  void TearDown() override {
    for (QueryHandle& query : open_) {
      if (query.cookie != nullptr) host.CloseQuery(&query);
    }
    NamespaceFixture::TearDown();
  }

  // ---- Objects and attributes ----------------------------------------------------------------
  status_t WriteText(const std::string& path, const char* name, const std::string& text) {
    size_t length = text.size() + 1;
    return host.WriteAttr(VnidOf(path), name, B_STRING_TYPE, text.c_str(), &length, 0);
  }
  status_t WriteInt32(const std::string& path, const char* name, int32_t value) {
    size_t length = sizeof(value);
    return host.WriteAttr(VnidOf(path), name, B_INT32_TYPE, &value, &length, 0);
  }
  // Writes bytes of data at the end of the file and closes it, which publishes the size.
  void Grow(const std::string& path, size_t bytes) {
    komuhost::Volume::StatInfo info;
    ASSERT_EQ(host.Stat(VnidOf(path), &info), B_OK) << LogText();
    OpenFile file;
    ASSERT_EQ(host.Open(VnidOf(path), KOMU_O_RDWR, &file), B_OK) << LogText();
    std::string data(bytes, 'x');
    size_t length = bytes;
    ASSERT_EQ(host.Write(file, info.size, data.data(), &length), B_OK) << LogText();
    ASSERT_EQ(host.Close(&file), B_OK) << LogText();
  }
  void Truncate(const std::string& path, int64_t size) {
    komuhost::Volume::StatInfo values;
    values.size = size;
    ASSERT_EQ(host.WStat(VnidOf(path), values, WSTAT_SIZE), B_OK) << LogText();
  }

  // ---- Queries ---------------------------------------------------------------------------------------
  static std::vector<std::string> SortedNames(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    for (const DirEntry& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The names a whole query lists, sorted; a failure shows in the test.
  std::vector<std::string> Query(const std::string& text) {
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.RunQuery(text.c_str(), &entries), B_OK) << text << "\n" << LogText();
    return SortedNames(entries);
  }
  // A live query on a port of its own, closed at TearDown unless the test closes it.
  QueryHandle& OpenLive(const std::string& text, int32_t token = 1) {
    QueryHandle query;
    EXPECT_EQ(host.OpenLiveQuery(text.c_str(), token, &query), B_OK) << text << "\n" << LogText();
    open_.push_back(query);
    return open_.back();
  }
  std::vector<QueryUpdate> Updates(const QueryHandle& query) { return komutest::TestVolume::TakeQueryUpdates(query.port); }

  static std::set<vnode_id> Vnids(const std::vector<DirEntry>& entries) {
    std::set<vnode_id> vnids;
    for (const DirEntry& entry : entries) vnids.insert(entry.ino);
    return vnids;
  }
  // A live query and the matches it started with (read to the end at once).
  struct FollowedQuery {
    QueryHandle* query;
    std::set<vnode_id> start;
  };
  FollowedQuery Follow(const std::string& text, int32_t token) {
    QueryHandle& query = OpenLive(text, token);
    std::vector<DirEntry> entries;
    EXPECT_EQ(host.ReadRestOfQuery(query, &entries, 7, 4096), B_OK) << LogText();
    return {&query, Vnids(entries)};
  }
  // The start with the updates applied in order; *inconsistent counts an
  // update that adds a match already there, removes one that is not, or is
  // of another kind.
  static std::set<vnode_id> ReplayOnStart(const FollowedQuery& followed, const std::vector<QueryUpdate>& updates,
                                          int* inconsistent) {
    std::set<vnode_id> replayed = followed.start;
    *inconsistent = 0;
    for (const QueryUpdate& update : updates) {
      if (update.op == B_ENTRY_CREATED) {
        if (!replayed.insert(update.vnid).second) ++*inconsistent;
      } else if (update.op == B_ENTRY_REMOVED) {
        if (replayed.erase(update.vnid) != 1) ++*inconsistent;
      } else {
        ++*inconsistent;
      }
    }
    return replayed;
  }
  // Every query update the kernel recorded for a port, whatever became of it.
  static size_t RecordedUpdatesFor(port_id port) {
    size_t count = 0;
    for (const kernel::Notification& n : kernel::Notifications()) {
      if (n.kind == kernel::Notification::kQuery && n.port == port) count++;
    }
    return count;
  }
  // "+name" for B_ENTRY_CREATED, "-name" for B_ENTRY_REMOVED, in order.
  static std::vector<std::string> Ops(const std::vector<QueryUpdate>& updates) {
    std::vector<std::string> ops;
    for (const QueryUpdate& update : updates) {
      ops.push_back((update.op == B_ENTRY_CREATED ? "+" : update.op == B_ENTRY_REMOVED ? "-" : "?") + update.name);
    }
    return ops;
  }

  // What an open query's cookie holds.
  static DirCookie* CookieOf(const QueryHandle& query) { return static_cast<DirCookie*>(query.cookie); }
  static QueryState* StateOf(const QueryHandle& query) { return CookieOf(query)->queryState; }

  size_t PoolBytes() const { return kernel::PoolBytesInUse(volume->poolHandle); }

  std::vector<QueryHandle> open_;  // reserve keeps references stable
  LiveQueryFixture() { open_.reserve(64); }
};
