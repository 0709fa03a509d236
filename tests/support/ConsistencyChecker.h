// Consistency checker for tests: reads a mounted volume's records directly
// (with no operation running on it) and lists every way in which they break
// the namespace's invariants:
//   1. every object in a directory entry is live, is named by its TrueName,
//      has that directory as its main parent, and sits in exactly one entry;
//      so every object reached is reachable from the root through main parents;
//   2. each object's extraParents and the QELT links that point at it agree:
//      every listed link is a live QELT link targeting the object, listed
//      once, and every reachable link is listed by its target;
//   3. the name index holds exactly one entry per named object (every
//      reachable object but the root, the indices directory and indices), each
//      under the object's TrueName, and no entry for anything else but
//      objects that were deleted while still held (no main parent);
//   4. no object lock is held and no object has a kernel reference beyond the
//      root's (mount keeps one) and those the test says it holds;
//   5. the volume's total against the data limit is the sum of the data of
//      the files and of the attribute names and values of the objects that
//      still exist (reachable, or deleted but held by the test);
//   6. an object the test holds that is no longer reachable has been deleted
//      (marked removed) and has no main parent and no extra parents; a
//      deleted QELT link has no target, but a link merged away leads to the
//      object that took its name and holds a kernel reference to it, so that
//      it cannot be freed first (counted in 4. like the test's own); it
//      keeps its name in the name index unless it is a link merged away,
//      whose name left the index at the merge;
//   7. the volume's object count is the number of those objects;
//   8. every directory's subdirectoryCount is the number of its entries that
//      name directories or indices.
// VolumeSnapshot renders what a program could see (paths, kinds, link
// targets, modes, dates, extra parents, name index) as text, so that a test
// can show that a failed operation changed nothing.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/Locks.h"
#include "volume/VolumeLimits.h"
#include "volume/VolumeOperations.h"

namespace consistency {

struct Options {
  // Objects the test holds references to (open files, held directories), with
  // the number of references it holds. They may also be deleted but held.
  std::map<const FSO*, int> heldByTest;
};

// Every object reachable through directory entries from the root, with its
// path, in breadth-first order (entries in name order).
struct ReachedObject {
  FSO* object;
  std::string path;
};

inline std::string Describe(const FSO* fso) { return FSOAsString(fso); }

struct NameIndexVisit {
  std::vector<std::pair<std::string, FSO*>> entries;
};

inline bool CollectEntry(ThingRecord* key, uintptr_t* value, void* context) {
  auto* visit = static_cast<NameIndexVisit*>(context);
  const char* text = AVLDupThingText(key);
  visit->entries.emplace_back(text != nullptr ? text : "", reinterpret_cast<FSO*>(*value));
  return true;
}

inline std::vector<std::pair<std::string, FSO*>> TreeEntries(AVLDupTree* tree) {
  NameIndexVisit visit;
  if (tree != nullptr) {
    AVLDupIterate(tree, true, nullptr, 0, 0, false, nullptr, 0, 0, false, CollectEntry, &visit);
  }
  return visit.entries;
}

// What an object's attributes hold against the data limit: each name's bytes
// and each value's (the value's size is an attribute record's first word).
struct AttributeBytesVisit {
  int64_t bytes = 0;
};
inline bool AddAttributeBytes(ThingRecord* key, uintptr_t* value, void* context) {
  const char* name = AVLDupThingText(key);
  uint32_t valueSize = 0;
  memcpy(&valueSize, reinterpret_cast<const void*>(*value), sizeof(valueSize));
  static_cast<AttributeBytesVisit*>(context)->bytes += AttributeChargeBytes(name != nullptr ? strlen(name) : 0, valueSize);
  return true;
}
inline int64_t AttributeBytesOf(const FSO* fso) {
  AttributeBytesVisit visit;
  if (fso->attributes != nullptr) {
    AVLDupIterate(fso->attributes, true, nullptr, 0, 0, false, nullptr, 0, 0, false, AddAttributeBytes, &visit);
  }
  return visit.bytes;
}

inline FSO* NameIndexOf(const DiskVolume* volume) {
  return reinterpret_cast<FSO*>(static_cast<uintptr_t>(volume->standardIndexVnids[0]));
}

// Walks the entries from the root; problems found on the way are appended.
inline std::vector<ReachedObject> ReachableObjects(DiskVolume* volume, std::vector<std::string>* problems) {
  std::vector<ReachedObject> reached;
  std::set<const FSO*> seen;
  std::deque<ReachedObject> queue;
  queue.push_back({volume->rootDirectory, ""});
  seen.insert(volume->rootDirectory);
  if (volume->rootDirectory->mainParent != nullptr) problems->push_back("the root has a main parent");
  while (!queue.empty()) {
    ReachedObject current = queue.front();
    queue.pop_front();
    reached.push_back(current);
    if (current.object->kind != FSO_KIND_DIRECTORY) continue;
    uint32_t subdirectories = 0;
    for (const auto& [name, child] : TreeEntries(current.object->directory.entries)) {
      std::string path = current.path + "/" + name;
      if (!IsValidFSO(child)) {
        problems->push_back("entry " + path + " names a dead record");
        continue;
      }
      if (CountsAsSubdirectory(child)) subdirectories++;
      if (child->trueName == nullptr || name != child->trueName) {
        problems->push_back("entry " + path + " names " + Describe(child) + " under another name");
      }
      if (child->mainParent != current.object) {
        problems->push_back("entry " + path + " names " + Describe(child) + " whose main parent is " +
                            Describe(child->mainParent));
      }
      if (!seen.insert(child).second) {
        problems->push_back("entry " + path + " names " + Describe(child) + ", which another entry names too");
        continue;
      }
      queue.push_back({child, path});
    }
    if (subdirectories != current.object->directory.subdirectoryCount) {
      problems->push_back((current.path.empty() ? "/" : current.path) + " counts " +
                          std::to_string(current.object->directory.subdirectoryCount) + " subdirectories, its entries " +
                          std::to_string(subdirectories));
    }
  }
  return reached;
}

inline bool IsIndicesDirectory(const DiskVolume* volume, const FSO* fso) {
  return fso->kind == FSO_KIND_DIRECTORY && fso->mainParent == volume->rootDirectory &&
         strcmp(fso->trueName, g_IndicesDirectoryName) == 0;
}

// Objects that the name index does not carry.
inline bool IsUnnamed(const DiskVolume* volume, const FSO* fso) {
  return fso == volume->rootDirectory || fso->kind == FSO_KIND_INDEX || IsIndicesDirectory(volume, fso);
}

inline std::vector<std::string> Check(DiskVolume* volume, const Options& options = Options()) {
  std::vector<std::string> problems;
  if (!IsValidVolume(volume)) return {"the volume is not valid"};
  std::vector<ReachedObject> reached = ReachableObjects(volume, &problems);
  std::set<const FSO*> reachable;
  for (const ReachedObject& r : reached) reachable.insert(r.object);
  // What the test holds, and what the links merged away among it hold in
  // turn (a merger may itself be a link merged away later).
  std::map<const FSO*, int> heldObjects = options.heldByTest;
  std::deque<const FSO*> holders;
  for (const auto& [fso, count] : options.heldByTest) holders.push_back(fso);
  while (!holders.empty()) {
    const FSO* fso = holders.front();
    holders.pop_front();
    if (reachable.count(fso) != 0 || !IsValidFSO(fso) || fso->kind != FSO_KIND_QELT_LINK || !fso->nameUnindexed ||
        fso->qelt.target == nullptr)
      continue;
    if (heldObjects[fso->qelt.target]++ == 0) holders.push_back(fso->qelt.target);
  }
  auto heldOrphan = [&](const FSO* fso) {
    return IsValidFSO(fso) && fso->mainParent == nullptr && fso != volume->rootDirectory &&
           heldObjects.count(fso) != 0;
  };

  // 2. Extra parents and QELT links.
  for (const ReachedObject& r : reached) {
    FSO* fso = r.object;
    std::set<const FSO*> listed;
    for (FSO** link = fso->extraParents; link != nullptr && *link != nullptr; link++) {
      if (!IsValidFSO(*link) || (*link)->kind != FSO_KIND_QELT_LINK) {
        problems.push_back(r.path + " lists " + Describe(*link) + " as an extra parent, which is no QELT link");
        continue;
      }
      if ((*link)->qelt.target != fso) {
        problems.push_back(r.path + " lists " + Describe(*link) + " as an extra parent, which points elsewhere");
      }
      if (!listed.insert(*link).second) problems.push_back(r.path + " lists " + Describe(*link) + " twice");
      if (reachable.count(*link) == 0) {
        problems.push_back(r.path + " lists the unreachable " + Describe(*link) + " as an extra parent");
      }
    }
    if (fso->kind == FSO_KIND_QELT_LINK) {
      FSO* target = fso->qelt.target;
      bool listedByTarget = false;
      for (FSO** link = IsValidFSO(target) ? target->extraParents : nullptr; link != nullptr && *link != nullptr;
           link++) {
        if (*link == fso) listedByTarget = true;
      }
      if (!IsValidFSO(target)) {
        problems.push_back("link " + r.path + " points at a dead record");
      } else if (!listedByTarget) {
        problems.push_back("link " + r.path + " is not listed by its target " + Describe(target));
      } else if (reachable.count(target) == 0) {
        problems.push_back("link " + r.path + " points at the unreachable " + Describe(target));
      }
    }
  }

  // 3. The name index.
  std::map<const FSO*, int> indexed;
  FSO* nameIndex = NameIndexOf(volume);
  if (!IsValidFSO(nameIndex) || nameIndex->kind != FSO_KIND_INDEX) {
    problems.push_back("the name index is gone");
  } else {
    for (const auto& [name, fso] : TreeEntries(nameIndex->index.keyTree)) {
      if (!IsValidFSO(fso)) {
        problems.push_back("the name index holds \"" + name + "\" for a dead record");
        continue;
      }
      indexed[fso]++;
      if (fso->trueName == nullptr || name != std::string(fso->trueName).substr(0, 255)) {
        problems.push_back("the name index holds \"" + name + "\" for " + Describe(fso));
      }
      if (reachable.count(fso) == 0 && !heldOrphan(fso)) {
        problems.push_back("the name index holds \"" + name + "\" for the unreachable " + Describe(fso));
      }
    }
  }
  for (const ReachedObject& r : reached) {
    int expected = IsUnnamed(volume, r.object) ? 0 : 1;
    int found = indexed.count(r.object) != 0 ? indexed[r.object] : 0;
    if (found != expected) {
      problems.push_back(r.path + " has " + std::to_string(found) + " name index entries, expected " +
                         std::to_string(expected));
    }
  }

  // 5. Every byte reserved against the data limit belongs to a file's data or
  // to an attribute (name and value) of an object that still exists; 7.
  // every object counted is one of those objects.
  int64_t fileBytes = 0;
  int64_t attributeBytes = 0;
  int64_t objects = 0;
  auto count = [&](const FSO* fso) {
    objects++;
    if (fso->kind == FSO_KIND_FILE) fileBytes += fso->file.heldSize;
    attributeBytes += AttributeBytesOf(fso);
  };
  for (const ReachedObject& r : reached) count(r.object);
  for (const auto& [fso, references] : heldObjects) {
    if (heldOrphan(fso)) count(fso);
  }
  const int64_t allowances = ObjectCountOf(volume) * OBJECT_ALLOWANCE_BYTES;
  if (fileBytes + attributeBytes + allowances != volume->totalFileSize) {
    problems.push_back("files hold " + std::to_string(fileBytes) + " bytes, attributes " +
                       std::to_string(attributeBytes) + " and the objects' allowances " +
                       std::to_string(allowances) + ", the volume counts " +
                       std::to_string(volume->totalFileSize));
  }
  if (objects != ObjectCountOf(volume)) {
    problems.push_back(std::to_string(objects) + " objects exist, the volume counts " +
                       std::to_string(ObjectCountOf(volume)));
  }

  // 6. Deleted objects that the test still holds.
  for (const auto& [fso, count] : heldObjects) {
    if (reachable.count(fso) != 0) continue;
    if (!IsValidFSO(fso)) {
      problems.push_back("an object the test holds is a dead record");
      continue;
    }
    std::string held = "the held, unreachable " + Describe(fso);
    if (!kernel::VnodeIsRemoved(volume->nsid, VnodeIDOf(fso))) problems.push_back(held + " is not marked removed");
    if (fso->mainParent != nullptr) problems.push_back(held + " still has a main parent");
    if (fso->extraParents != nullptr) problems.push_back(held + " still lists extra parents");
    if (fso->kind == FSO_KIND_QELT_LINK && fso->nameUnindexed == 0 && fso->qelt.target != nullptr) {
      problems.push_back(held + " still points at a target");
    }
    if (fso->kind == FSO_KIND_QELT_LINK && fso->nameUnindexed != 0 && !IsValidFSO(fso->qelt.target)) {
      problems.push_back(held + ", merged away, does not lead to a live merger");
    }
    int expected = fso->nameUnindexed ? 0 : 1;
    int found = indexed.count(fso) != 0 ? indexed[fso] : 0;
    if (found != expected) {
      problems.push_back(held + " has " + std::to_string(found) + " name index entries, expected " +
                         std::to_string(expected));
    }
  }

  // 4. Locks and references.
  for (const ReachedObject& r : reached) {
    FSO* fso = r.object;
    if (fso->semaphoreID >= 0 && kernel::SemaphoreFreeUnits(fso->semaphoreID) != LOCK_CAPACITY) {
      problems.push_back(r.path + " is still locked: " + std::to_string(kernel::SemaphoreFreeUnits(fso->semaphoreID)) +
                         " units free");
    }
    int references = kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(fso));
    if (references < 0) references = 0;
    int expected = (fso == volume->rootDirectory ? 1 : 0);
    auto held = heldObjects.find(fso);
    if (held != heldObjects.end()) expected += held->second;
    if (references != expected) {
      problems.push_back(r.path + " has " + std::to_string(references) + " kernel references, expected " +
                         std::to_string(expected));
    }
  }
  return problems;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What a program could see of the volume, one line per reachable object.
inline std::string VolumeSnapshot(DiskVolume* volume) {
  std::vector<std::string> ignored;
  std::vector<ReachedObject> reached = ReachableObjects(volume, &ignored);
  std::map<const FSO*, std::string> pathOf;
  for (const ReachedObject& r : reached) pathOf[r.object] = r.path;
  std::ostringstream text;
  for (const ReachedObject& r : reached) {
    const FSO* fso = r.object;
    text << (r.path.empty() ? "/" : r.path) << " kind " << fso->kind << " mode " << fso->mode << " uid " << fso->uid
         << " gid " << fso->gid;
    // An index's modification date records every upkeep attempt, also one
    // that a failed operation took back; the index's keys are listed below.
    if (fso->kind != FSO_KIND_INDEX) {
      text << " dates " << fso->accessDate << " " << fso->modificationDate << " " << fso->statusChangeDate << " "
           << fso->creationDate;
    }
    if (fso->kind == FSO_KIND_QELT_LINK) text << " -> " << pathOf[fso->qelt.target];
    if (fso->kind == FSO_KIND_FILE) text << " size " << fso->file.dataSize;
    text << " extra";
    for (FSO** link = fso->extraParents; link != nullptr && *link != nullptr; link++) text << " " << pathOf[*link];
    text << "\n";
  }
  FSO* nameIndex = NameIndexOf(volume);
  if (IsValidFSO(nameIndex)) {
    for (const auto& [name, fso] : TreeEntries(nameIndex->index.keyTree)) {
      text << "name index " << name << " " << pathOf[fso] << "\n";
    }
  }
  return text.str();
}

}  // namespace consistency
