// Random sequences of create, mkdir, link, rename, unlink and rmdir over a
// small tree, each checked against a model:
//   - the model keeps, for every directory (by identity), the names of its
//     entries, and every file's contents; an operation changes exactly the
//     names it names: directories that move or merge keep their entries, and
//     placeholders keep the old names in place;
//   - the answer is predicted from the tree before the operation: the name
//     rules, then whether every object but the deleted one would keep a way
//     to the root (its main parent, the destination for the renamed object,
//     or a QELT link that itself keeps one); otherwise B_LINK_LIMIT.
// The consistency checker runs after every step. A second run holds a kernel
// reference to every object a delete or rename names, as a FUSE daemon holds
// what programs looked up, and lets them go in random order at the end: then
// deleted objects and links merged away outlive what they led to.
// A fixed list of seeds runs
// in CI; KOMU_RANDOM_SEEDS=n runs n seeds instead, KOMU_RANDOM_STEPS=n
// makes each sequence n steps long.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "namespace/RenameFixture.h"

namespace {

constexpr int STEPS_PER_SEED = 40;
constexpr int CI_SEEDS = 1000;
const char* const NAMES[] = {"a", "b", "c", "dd"};

struct Model {
  std::map<const FSO*, std::set<std::string>> names;  // directory -> its entry names
  std::map<const FSO*, std::string> contents;          // file -> its data
};

}  // namespace

class RenameRandomTest : public RenameFixture {
 protected:
  // Reachable objects outside the indices directory, by path.
  std::vector<consistency::ReachedObject> Objects() {
    std::vector<std::string> ignored;
    std::vector<consistency::ReachedObject> objects;
    for (const consistency::ReachedObject& r : consistency::ReachableObjects(volume, &ignored)) {
      if (r.path.rfind(std::string("/") + g_IndicesDirectoryName, 0) != 0) objects.push_back(r);
    }
    return objects;
  }

  // Which objects keep a way to the root after the change: the renamed object
  // only through the destination, the deleted one only through its links,
  // every other object through its main parent or any of its links.
  // A link keeps the object it points at only while it stays in place itself:
  // kept through its own main parent, and neither renamed nor deleted. Whether
  // a link that has links of its own stays in place depends on the order in
  // which the engine settles objects (a link may take one of its own links
  // before its main parent is settled); `cautious` counts such links out.
  std::set<const FSO*> KeptObjects(const std::vector<consistency::ReachedObject>& objects, const FSO* renamed,
                                   const FSO* destination, const FSO* deleted, bool cautious) {
    std::set<const FSO*> kept = {root};
    std::set<const FSO*> inPlace = {root};  // kept through their own main parent
    bool grew = true;
    while (grew) {
      grew = false;
      for (const consistency::ReachedObject& r : objects) {
        const FSO* o = r.object;
        if (inPlace.count(o) != 0) continue;
        bool ok = false;
        if (o == renamed) {
          ok = kept.count(destination) != 0;
        } else if (o != deleted && kept.count(o->mainParent) != 0) {
          ok = true;
          // An object kept through a link first may still be settled through
          // its main parent later; only then does it count as in place.
          if (!cautious || o->extraParents == nullptr) grew |= inPlace.insert(o).second;
        } else {
          for (FSO** link = o->extraParents; !ok && link != nullptr && *link != nullptr; link++) {
            if (inPlace.count(*link) != 0 && *link != renamed && *link != deleted) ok = true;
          }
        }
        if (ok) grew |= kept.insert(o).second;
      }
    }
    return kept;
  }

  // The answers the model allows for deleting (renamed == nullptr) or
  // renaming onto the object `deleted` (may be nullptr): when the engine's
  // order decides, both B_OK and B_LINK_LIMIT.
  std::set<status_t> Predict(const std::vector<consistency::ReachedObject>& objects, const FSO* renamed,
                             const FSO* destination, const FSO* deleted) {
    if (deleted != nullptr && deleted->kind == FSO_KIND_DIRECTORY && deleted->extraParents == nullptr &&
        AVLDupGetTreeCount(deleted->directory.entries) > 0) {
      return {B_DIRECTORY_NOT_EMPTY};
    }
    std::set<status_t> answers;
    for (bool cautious : {false, true}) {
      std::set<const FSO*> kept = KeptObjects(objects, renamed, destination, deleted, cautious);
      status_t answer = B_OK;
      for (const consistency::ReachedObject& r : objects) {
        if (r.object != deleted && kept.count(r.object) == 0) answer = B_LINK_LIMIT;
      }
      // A deleted object that links still point at must be kept by one of them.
      if (deleted != nullptr && kept.count(deleted) == 0 && deleted->extraParents != nullptr) answer = B_LINK_LIMIT;
      answers.insert(answer);
    }
    return answers;
  }

  static std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir.substr(1) + "/" + name;
  }

  // After a name went away: forget the object when it went with it (it had
  // no link to take it in).
  void ForgetIfGone(Model* model, const FSO* deleted) {
    if (deleted == nullptr) return;
    for (const consistency::ReachedObject& r : Objects()) {
      if (r.object == deleted) return;
    }
    model->names.erase(deleted);
    model->contents.erase(deleted);
  }

  void CompareWithModel(const Model& model, const std::string& when) {
    std::set<const FSO*> directories;
    for (const consistency::ReachedObject& r : Objects()) {
      if (r.object->kind == FSO_KIND_DIRECTORY) {
        directories.insert(r.object);
        std::set<std::string> actual;
        for (const auto& [name, child] : consistency::TreeEntries(r.object->directory.entries)) actual.insert(name);
        auto expected = model.names.find(r.object);
        ASSERT_NE(expected, model.names.end()) << when << ": unexpected directory " << r.path;
        EXPECT_EQ(actual, expected->second) << when << ": entries of " << r.path;
      } else if (r.object->kind == FSO_KIND_FILE) {
        auto expected = model.contents.find(r.object);
        ASSERT_NE(expected, model.contents.end()) << when << ": unexpected file " << r.path;
        EXPECT_EQ(ContentsOf(r.path.substr(1)), expected->second) << when << ": contents of " << r.path;
      }
    }
    for (const auto& [dir, names] : model.names) {
      if (dir != consistency::NameIndexOf(volume)->mainParent) {
        EXPECT_EQ(directories.count(dir), 1u) << when << ": a directory of the model is gone";
      }
    }
  }

  // Holds a reference to fso (if any) until ReleaseHeld, when the run holds.
  void HoldIfWanted(FSO* fso) {
    if (!holdWhatIsNamed || fso == nullptr) return;
    void* node = nullptr;
    ASSERT_EQ(kernel::get_vnode(volume->nsid, VnodeIDOf(fso), &node), B_OK);
    checkOptions.heldByTest[fso]++;
    held.push_back(fso);
  }
  // Lets every held reference go in an order drawn from seed, the checker
  // running after each.
  void ReleaseHeld(uint32_t seed, const std::string& when) {
    std::mt19937 random(seed * 7919u + 1u);  // apart from the sequence's own draws
    while (!held.empty()) {
      size_t index = static_cast<size_t>(random() % held.size());
      FSO* fso = held[index];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
      ASSERT_EQ(kernel::put_vnode(volume->nsid, VnodeIDOf(fso)), B_OK) << when << "\n" << LogText();
      if (--checkOptions.heldByTest[fso] == 0) checkOptions.heldByTest.erase(fso);
      ExpectConsistent(when + " after a release");
    }
  }

  void RunSeed(uint32_t seed) {
    Remount();
    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    Model model;
    model.names[root] = {g_IndicesDirectoryName};
    int fileNumber = 0;
    int steps = STEPS_PER_SEED;
    if (const char* wanted = std::getenv("KOMU_RANDOM_STEPS")) steps = std::atoi(wanted);
    for (int step = 0; step < steps && !HasFailure(); step++) {
      std::vector<consistency::ReachedObject> objects = Objects();
      std::vector<consistency::ReachedObject> directories;
      for (const consistency::ReachedObject& r : objects) {
        if (r.object->kind == FSO_KIND_DIRECTORY) directories.push_back(r);
      }
      const consistency::ReachedObject& dir = directories[pick(directories.size())];
      std::string name = NAMES[pick(4)];
      std::string path = Join(dir.path, name);
      bool nameTaken = model.names[dir.object].count(name) != 0;
      FSO* named = Find(path);
      std::string when = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      int choice = static_cast<int>(pick(10));
      if (choice <= 2 && !nameTaken) {  // create, mkdir or link
        if (choice == 0) {
          std::string text = "file " + std::to_string(++fileNumber);
          FSO* file = MakeFileWith(dir.path.empty() ? "" : dir.path.substr(1), name.c_str(), text);
          model.contents[file] = text;
        } else if (choice == 1) {
          FSO* made = MakeDirectory(dir.path.empty() ? "" : dir.path.substr(1), name.c_str());
          model.names[made] = {};
        } else {
          const consistency::ReachedObject& target = objects[pick(objects.size())];
          MakeLink(dir.path.empty() ? "" : dir.path.substr(1), name.c_str(),
                   target.path.empty() ? "" : target.path.substr(1));
        }
        model.names[dir.object].insert(name);
        when += " create " + path;
      } else if (choice <= 5) {  // unlink or rmdir
        bool rmdir = named != nullptr ? named->kind == FSO_KIND_DIRECTORY : pick(2) == 0;
        std::set<status_t> expected = {B_ENTRY_NOT_FOUND};
        if (named != nullptr) expected = Predict(objects, nullptr, nullptr, named);
        HoldIfWanted(named);
        status_t status = rmdir ? Rmdir(path) : Unlink(path);
        when += (rmdir ? " rmdir " : " unlink ") + path;
        ASSERT_EQ(expected.count(status), 1u) << when << ": " << status << "\n" << LogText();
        if (status == B_OK) {
          model.names[dir.object].erase(name);
          ForgetIfGone(&model, named);
        }
      } else {  // rename
        const consistency::ReachedObject& to = directories[pick(directories.size())];
        std::string toName = NAMES[pick(4)];
        std::string toPath = Join(to.path, toName);
        FSO* replaced = Find(toPath);
        std::set<status_t> expected = {B_ENTRY_NOT_FOUND};
        if (named != nullptr && replaced == named) {
          expected = {B_OK};
        } else if (named != nullptr) {
          expected = Predict(objects, named, to.object, replaced);
        }
        when += " rename " + path + " -> " + toPath;
        HoldIfWanted(named);
        HoldIfWanted(replaced);
        status_t status = Rename(path, toPath);
        ASSERT_EQ(expected.count(status), 1u) << when << ": " << status << "\n" << LogText();
        if (status == B_OK && replaced != named) {
          model.names[dir.object].erase(name);
          model.names[to.object].insert(toName);
          ForgetIfGone(&model, replaced);
        }
      }
      CompareWithModel(model, when);
    }
    ReleaseHeld(seed, "seed " + std::to_string(seed));
    if (!HasFailure()) DeleteEverything("seed " + std::to_string(seed));
  }

  // Deletes leaves (files, links, empty directories) until only the root and
  // the indices directory are left; every deletion takes at least one object
  // away (a name kept by a link moves into the link's place, which goes).
  // Then the pool must hold what a fresh volume held.
  void DeleteEverything(const std::string& when) {
    for (int guard = 0; guard < 10000 && !HasFailure(); guard++) {
      std::vector<consistency::ReachedObject> objects = Objects();
      const consistency::ReachedObject* leaf = nullptr;
      for (auto it = objects.rbegin(); it != objects.rend() && leaf == nullptr; ++it) {
        const FSO* o = it->object;
        if (o == root || o->kind == FSO_KIND_INDEX || consistency::IsIndicesDirectory(volume, o)) continue;
        if (o->kind != FSO_KIND_DIRECTORY || AVLDupGetTreeCount(o->directory.entries) == 0) leaf = &*it;
      }
      if (leaf == nullptr) break;
      std::string path = leaf->path.substr(1);
      status_t status = leaf->object->kind == FSO_KIND_DIRECTORY ? Rmdir(path) : Unlink(path);
      ASSERT_EQ(status, B_OK) << when << ": deleting " << path << "\n" << LogText();
    }
    EXPECT_EQ(Objects().size(), 1u) << when;  // the root (the indices directory is not counted)
    EXPECT_EQ(PoolBytes(), freshPoolBytes) << when << ": memory not given back";
  }

  // A sequence that stopped at a failure still gives its references back.
  void TearDown() override {
    for (FSO* fso : held) kernel::put_vnode(volume->nsid, VnodeIDOf(fso));
    held.clear();
    RenameFixture::TearDown();
  }

  bool holdWhatIsNamed = false;
  std::vector<FSO*> held;  // one entry per reference held
};

TEST_F(RenameRandomTest, SequencesAgreeWithTheModel) {
  int seeds = CI_SEEDS;
  if (const char* wanted = std::getenv("KOMU_RANDOM_SEEDS")) seeds = std::atoi(wanted);
  for (int seed = 1; seed <= seeds && !HasFailure(); seed++) RunSeed(static_cast<uint32_t>(seed));
}

TEST_F(RenameRandomTest, SequencesAgreeWithTheModelWhileTheKernelHoldsWhatTheyNamed) {
  holdWhatIsNamed = true;
  int seeds = CI_SEEDS / 2;
  if (const char* wanted = std::getenv("KOMU_RANDOM_SEEDS")) seeds = std::atoi(wanted);
  for (int seed = 1; seed <= seeds && !HasFailure(); seed++) RunSeed(static_cast<uint32_t>(seed));
}
