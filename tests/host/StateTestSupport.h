// Helpers of the state tests: a scratch folder on the host, a builder of
// volume contents through the host's calls, a randomized tree from a seed,
// and writing a volume's dump with a chosen compression.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "kernel/Harness.h"
#include "support/TestVolume.h"
#include "volume/DiskVolume.h"
#include "volume/HostFacing.h"

namespace komutest {

// Fills volumes with chosen or random contents through the host's calls and writes them to dump
// files. A test makes a ScratchFolder for the files, fills a mounted TestVolume with a
// VolumeBuilder or with BuildRandomTree, which uses a builder itself, and passes the volume to
// DumpWith. The builder keeps a plain pointer, so the volume must outlive it. Builder methods
// report a failed call as a non-fatal test failure and go on, while the random tree calls the
// volume directly wherever a refusal is acceptable.
constexpr uint64_t kPage = 4096;

// Owns one folder under /tmp and removes it with its contents at the end of the scope. Copying is
// deleted because the first copy destroyed would remove the folder under the other.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/komufs-state-XXXXXX";
    // mkdtemp writes the final name over the X's, so pattern has to be a writable array. The name
    // is copied into path_ before that array goes away; on failure path_ stays empty and ok() is
    // false.
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through ignored, where the other overload
    // would throw out of a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  // Only builds a name and creates nothing. Without a folder the result would be "/name" in the
  // host's root, so check ok() first.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The dump of volume at path, compressed as method says ("None" or
// "zlibDeflate"). The method is a mount parameter; tests of both methods on
// one volume set the field the parameter fills, for the length of the call.
inline int DumpWith(TestVolume& volume, const std::string& path, const char* method) {
  // The cast is unchecked: ns() has to point at a DiskVolume.
  auto* disk = static_cast<DiskVolume*>(volume.ns());
  const char* saved = disk->dumpCompressionMethod;
  // The field takes the pointer, not a copy of the text, so method must stay valid until the old
  // value is put back.
  disk->dumpCompressionMethod = method;
  kernel::ScopedIdentity superuser(0, 0);
  int status = KOMU_write_dump(volume.ns(), path.c_str());
  // Restored whether or not the dump worked, so the next dump of this volume starts from its own
  // setting. The tests take a status of 0 as success.
  disk->dumpCompressionMethod = saved;
  return status;
}

// Makes objects as root, failing the test when a call fails.
class VolumeBuilder {
 public:
  explicit VolumeBuilder(TestVolume* volume) : volume_(volume), root_(0, 0) {}

  void Index(const char* name, uint32_t type, bool multipleKeywords = false) {
    EXPECT_EQ(volume_->CreateIndex(name, type, multipleKeywords ? 2 : 0), B_OK) << name;
  }
  // Mkdir hands back no vnode id, so the new directory is looked up by name. If Mkdir fails, Find
  // normally fails too and the result is 0.
  vnode_id Directory(vnode_id dir, const char* name) {
    EXPECT_EQ(volume_->Mkdir(dir, name, 0755), B_OK) << name;
    return Find(dir, name);
  }
  // Creates a file whose data begins at offset at; what lies before it is never written. With at
  // 50000 and 100 bytes of data the file ends up 50100 bytes long.
  vnode_id File(vnode_id dir, const char* name, const std::string& data, uint64_t at = 0) {
    komuhost::Volume::OpenFile file;
    EXPECT_EQ(volume_->Create(dir, name, KOMU_O_RDWR, 0644, &file), B_OK) << name;
    // Only the bytes that are not zero are written, so that zeros stay holes
    // where the file's memory allows them.
    size_t start = 0;
    while (start < data.size()) {
      size_t end = std::min(data.size(), start + 4096);
      // The search runs from start to the end of the string, so comparing with end tells whether
      // this step holds a non-zero byte; npos is larger than any end. A step with one such byte is
      // written whole: for "12345" at 70000 in 200000 zeros, that is 69632 up to 73728.
      if (data.find_first_not_of('\0', start) < end) {
        size_t length = end - start;
        EXPECT_EQ(volume_->Write(file, static_cast<off_t>(at + start), data.data() + start, &length), B_OK);
      }
      start = end;
    }
    // Skipped zeros at the end do not extend the file, so its size is set explicitly. A file of
    // 9000 zeros gets no write at all and has its length from here alone.
    if (at + data.size() > 0) {
      komuhost::Volume::StatInfo values;
      values.size = static_cast<int64_t>(at + data.size());
      EXPECT_EQ(volume_->WStat(file.vnid, values, WSTAT_SIZE), B_OK);
    }
    vnode_id vnid = file.vnid;
    volume_->Close(&file);
    return vnid;
  }
  vnode_id Symlink(vnode_id dir, const char* name, const char* text) {
    EXPECT_EQ(volume_->Symlink(dir, name, text), B_OK) << name;
    return Find(dir, name);
  }
  vnode_id Link(vnode_id dir, const char* name, vnode_id target) {
    EXPECT_EQ(volume_->Link(dir, name, target), B_OK) << name;
    return Find(dir, name);
  }
  template <typename T>
  void Attribute(vnode_id vnid, const char* name, uint32_t type, T value) {
    // The length comes from T, so the argument's C++ type must fit the attribute type: int32_t{5}
    // for B_INT32_TYPE, a double for B_DOUBLE_TYPE.
    size_t length = sizeof value;
    EXPECT_EQ(volume_->WriteAttr(vnid, name, type, &value, &length, 0), B_OK) << name;
  }
  void TextAttribute(vnode_id vnid, const char* name, const std::string& text) {
    // The terminating zero is part of the value: "blue" is stored as 5 bytes. RawAttribute adds
    // nothing.
    size_t length = text.size() + 1;
    EXPECT_EQ(volume_->WriteAttr(vnid, name, B_STRING_TYPE, text.c_str(), &length, 0), B_OK) << name;
  }
  void RawAttribute(vnode_id vnid, const char* name, const std::string& bytes) {
    size_t length = bytes.size();
    EXPECT_EQ(volume_->WriteAttr(vnid, name, B_RAW_TYPE, bytes.data(), &length, 0), B_OK) << name;
  }
  // The mode is set last, in a call of its own. POSIX lets a change of owner clear the set-user-ID
  // bit, so the other order could lose it from a mode like 04755.
  void Owner(vnode_id vnid, uint32_t uid, uint32_t gid, uint32_t mode) {
    komuhost::Volume::StatInfo values;
    values.uid = uid;
    values.gid = gid;
    EXPECT_EQ(volume_->WStat(vnid, values, WSTAT_UID | WSTAT_GID), B_OK);
    values.mode = mode;
    EXPECT_EQ(volume_->WStat(vnid, values, WSTAT_MODE), B_OK);
  }
  void Dates(vnode_id vnid, int64_t access, int64_t modification, int64_t creation) {
    komuhost::Volume::PreciseTimes times;
    times.accessDate = access;
    times.modificationDate = modification;
    times.creationDate = creation;
    // Only the three flagged dates are set; the status change date is left to the volume.
    EXPECT_EQ(volume_->WStatPrecise(vnid, {}, WSTAT_ATIME | WSTAT_MTIME | WSTAT_CRTIME, times), B_OK);
  }
  // Puts the vnode back at once, so the returned id is a plain number that holds nothing. 0 means
  // the name was not found.
  vnode_id Find(vnode_id dir, const char* name) {
    vnode_id vnid = 0;
    EXPECT_EQ(volume_->Walk(dir, name, &vnid), B_OK) << name;
    if (vnid != 0) volume_->Put(vnid);
    return vnid;
  }

 private:
  TestVolume* volume_;
  // As a member, this lasts as long as the builder and not just for one call.
  kernel::ScopedIdentity root_;
};

// A tree made by `steps` random operations from seed: directories, files of
// random sizes and holes, symbolic and QELT links, attributes of the indexed
// names and others, owners, modes and dates, renames and removals. Calls the
// volume refuses (a directory moved into itself, say) are part of the game.
inline void BuildRandomTree(TestVolume* volume, uint32_t seed, int steps) {
  std::mt19937 random(seed);
  // The standard fixes mt19937's numbers for a seed, but not the results of its distributions,
  // hence the plain remainder. count must not be 0, so picks from entries come after an empty()
  // check; directories always keeps the root.
  auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  kernel::ScopedIdentity root(0, 0);
  VolumeBuilder build(volume);
  build.Index("rank", B_INT32_TYPE);
  build.Index("tag", B_STRING_TYPE, true);
  build.Index("weight", B_DOUBLE_TYPE);
  // Stands for a name in a directory, not for an object: after a link, two entries can lead to the
  // same one. The object is looked up again whenever it is needed.
  struct Entry {
    vnode_id dir;
    std::string name;
    bool isDirectory;
  };
  std::vector<vnode_id> directories{volume->rootVnid()};
  std::vector<Entry> entries;
  int names = 0;
  // The counter gives each name its own number, so no operation fails over a name already taken.
  // About a third begin with "f", which gives a query such as name=="f*" something to find.
  auto newName = [&] { return (random() % 3 == 0 ? "f" : "n") + std::to_string(names++); };
  auto findEntry = [&](const Entry& entry) {
    vnode_id vnid = 0;
    if (volume->Walk(entry.dir, entry.name.c_str(), &vnid) != B_OK) return vnode_id{0};
    volume->Put(vnid);
    return vnid;
  };
  for (int step = 0; step < steps; step++) {
    vnode_id dir = directories[pick(directories.size())];
    std::string name = newName();
    switch (pick(10)) {
      case 0:
        // Modes run from 0700 to 0777, so the owner's bits are always set.
        if (volume->Mkdir(dir, name.c_str(), 0700 + pick(0100)) == B_OK) {
          entries.push_back({dir, name, true});
          directories.push_back(build.Find(dir, name.c_str()));
        }
        break;
      case 1:
      case 2: {
        std::string data(pick(3) == 0 ? 0 : pick(20000), '\0');
        for (auto& c : data) c = static_cast<char>(random() % 4 == 0 ? 0 : random());
        // About a quarter of the files may start their data up to 49999 bytes in, leaving a gap in
        // front. An empty file given the offset 700 gets no write, only a size of 700.
        build.File(dir, name.c_str(), data, pick(4) == 0 ? pick(50000) : 0);
        entries.push_back({dir, name, false});
        break;
      }
      case 3:
        // The name in the link's text is used for nothing else, so the link leads to no object of
        // this tree.
        if (volume->Symlink(dir, name.c_str(), ("../" + newName()).c_str()) == B_OK)
          entries.push_back({dir, name, false});
        break;
      case 4:
        if (!entries.empty()) {
          vnode_id target = findEntry(entries[pick(entries.size())]);
          // The target may be a directory, but the new name is a link, so it is entered as no
          // directory and later removed with Unlink.
          if (target != 0 && volume->Link(dir, name.c_str(), target) == B_OK) entries.push_back({dir, name, false});
        }
        break;
      case 5:
        if (!entries.empty()) {
          vnode_id object = findEntry(entries[pick(entries.size())]);
          if (object == 0) break;
          switch (pick(4)) {
            case 0: build.Attribute(object, "rank", B_INT32_TYPE, static_cast<int32_t>(pick(10))); break;
            case 1: build.TextAttribute(object, "tag", pick(2) ? "blue sky" : "grey"); break;
            case 2: build.Attribute(object, "weight", B_DOUBLE_TYPE, pick(400) / 100.0); break;
            default: build.RawAttribute(object, ("raw" + std::to_string(pick(3))).c_str(), std::string(pick(300), 'r'));
          }
        }
        break;
      case 6:
        if (!entries.empty()) {
          // A reference, so that the entry itself follows the rename. Entries inside a moved
          // directory need no change, as they name their parent by id and not by path.
          Entry& entry = entries[pick(entries.size())];
          if (volume->Rename(entry.dir, entry.name.c_str(), dir, name.c_str()) == B_OK) {
            entry.dir = dir;
            entry.name = name;
          }
        }
        break;
      case 7:
        if (!entries.empty()) {
          size_t which = pick(entries.size());
          // A copy, because the erase below destroys the original. The object's id is also fetched
          // before the removal, while the name still leads to it.
          Entry entry = entries[which];
          vnode_id object = findEntry(entry);
          status_t status = entry.isDirectory ? volume->Rmdir(entry.dir, entry.name.c_str())
                                              : volume->Unlink(entry.dir, entry.name.c_str());
          if (status == B_OK) {
            entries.erase(entries.begin() + static_cast<long>(which));
            // A removed directory must leave the list, or later steps would pick it as a parent.
            if (entry.isDirectory) std::erase(directories, object);
          }
        }
        break;
      case 8:
        if (!entries.empty()) {
          vnode_id object = findEntry(entries[pick(entries.size())]);
          if (object == 0) break;
          komuhost::Volume::StatInfo values;
          values.uid = static_cast<uint32_t>(pick(3) * 1000);
          values.gid = static_cast<uint32_t>(pick(3) * 100);
          // Gives 0600 to 0777, with 02000 added about one time in five.
          values.mode = static_cast<uint32_t>(0600 + pick(0200) + (pick(5) == 0 ? 02000 : 0));
          volume->WStat(object, values, WSTAT_UID | WSTAT_GID);
          volume->WStat(object, values, WSTAT_MODE);  // links refuse a mode, which is part of the game
        }
        break;
      default:
        if (!entries.empty()) {
          vnode_id object = findEntry(entries[pick(entries.size())]);
          // The casts come first so that the arithmetic is signed and 64 bits wide: a 32-bit
          // number times 1000000 fits, and the modification date comes out zero or negative.
          if (object != 0)
            build.Dates(object, static_cast<int64_t>(random()) * 1000 + 7, -static_cast<int64_t>(random()),
                        static_cast<int64_t>(random()) * 1000000);
        }
    }
  }
}

}  // namespace komutest
