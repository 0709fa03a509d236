// Fuzzes the query tokenizer and parser on a mounted volume, together with
// the index choice and matching of whatever parses: any bytes must either be
// refused with a status or give a tree, and afterwards every pool block and
// every index reference must be back where it was. An input whose first byte
// has its top bit set also fails one allocation (the first byte's low four
// bits plus one, counted from the tokenizing), so that the out-of-memory
// paths give back everything too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "attrindex/AttributeRecord.h"
#include "attrindex/IndexMaintenance.h"
#include "host/Host.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "query/IndexChoice.h"
#include "query/ParseTree.h"
#include "query/QueryMatch.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeLimits.h"

namespace {

// Prints the kernel log gathered since the last clear before it aborts, so a failing input leaves
// its trace next to the broken rule.
void Require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "QueryParserFuzz: %s\n", what);
    for (const std::string& line : kernel::LogLines()) fprintf(stderr, "  %s\n", line.c_str());
    abort();
  }
}

// Built once and used by every input. The raw pointers refer to objects of the volume mounted in
// host, so they hold only while that mount lasts.
struct World {
  komuhost::Volume host;
  DiskVolume* volume = nullptr;
  FSO* indicesDirectory = nullptr;
  std::vector<FSO*> indices;  // every index, the standard ones included
  std::vector<FSO*> objects;
};

// Adds the record without looking for an earlier one of the same name, so call it once per object
// and name.
void SetAttribute(World* world, FSO* fso, const char* name, uint32_t type, const void* data, size_t size) {
  DiskVolume* volume = world->volume;
  // Charged as writing it would be: releasing the record gives the bytes back.
  Require(ReserveTotalFileSizeExactly(volume, AttributeChargeBytes(strlen(name), static_cast<uint32_t>(size))),
          "setup: data limit");
  // The tree is made with the object's first attribute. A failed allocation here is caught by the
  // Require below, together with the record's.
  if (fso->attributes == nullptr) {
    fso->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
  }
  auto* record = static_cast<AttributeRecord*>(
      volume->poolAllocate(volume->poolHandle, AttributeRecordBytes(static_cast<uint32_t>(size))));
  Require(fso->attributes != nullptr && record != nullptr, "setup: no memory");
  record->attrSize = static_cast<uint32_t>(size);
  record->attrType = type;
  memcpy(AttributeData(record), data, size);
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, name);
  Require(AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record)) == 0, "setup: attribute");
  Require(AddOrRemoveAttributeInIndex(volume, true, world->indicesDirectory, name, record, fso) == B_OK,
          "setup: index upkeep");
}

World* MakeWorld() {
  World* world = new World();
  kernel::SetClockSpeed(100);
  Require(world->host.Mount("MountDir=/RAM") == B_OK, "mount");
  DiskVolume* volume = static_cast<DiskVolume*>(world->host.ns());
  world->volume = volume;
  ThingRecord key;
  AVLDupSetOutOfLineText(&key, g_IndicesDirectoryName);
  world->indicesDirectory = reinterpret_cast<FSO*>(AVLDupFind(volume->rootDirectory->directory.entries, &key));
  // A vnode id here is the FSO's address as an integer, so the cast is the whole lookup.
  for (vnode_id vnid : volume->standardIndexVnids) world->indices.push_back(reinterpret_cast<FSO*>(vnid));
  struct IndexToMake {
    const char* name;
    uint32_t type;
    bool multiple;
  };
  // The indices must exist before the files, because SetAttribute enters each value into the index
  // of its name as it goes.
  for (const IndexToMake& made : {IndexToMake{"a", B_STRING_TYPE, false}, IndexToMake{"b", B_INT32_TYPE, false},
                                    IndexToMake{"k", B_STRING_TYPE, true}, IndexToMake{"d", B_DOUBLE_TYPE, false}}) {
    FSO* index = AllocateIndexFSO(volume, made.name, made.type, made.multiple);
    Require(index != nullptr && AddFreshFSOToDirectory(volume, index, world->indicesDirectory) == B_OK,
            "setup: index");
    world->indices.push_back(index);
  }
  // The files differ so that queries can tell them apart: b is -3, 4, 11 and 18, and a and k are
  // "blue" for files 0 and 2, "red green" for 1 and 3.
  for (int i = 0; i < 4; i++) {
    std::string name = "file" + std::to_string(i) + ".txt";
    FSO* fso = AllocateFileFSO(volume, name.c_str());
    Require(fso != nullptr && AddFreshFSOToDirectory(volume, fso, volume->rootDirectory) == B_OK &&
                AddFreshThingToStandardIndices(volume, fso) == B_OK,
            "setup: file");
    std::string text = i % 2 ? "red green" : "blue";
    SetAttribute(world, fso, "a", B_STRING_TYPE, text.c_str(), text.size() + 1);
    SetAttribute(world, fso, "k", B_STRING_TYPE, text.c_str(), text.size() + 1);
    int32_t number = i * 7 - 3;
    SetAttribute(world, fso, "b", B_INT32_TYPE, &number, sizeof(number));
    double real = i / 3.0;
    // file2 gets no d, so a query on d also meets an object that lacks the attribute.
    if (i != 2) SetAttribute(world, fso, "d", B_DOUBLE_TYPE, &real, sizeof(real));
    world->objects.push_back(fso);
  }
  world->objects.push_back(world->indicesDirectory);
  kernel::ClearLog();
  return world;
}

// A negative count is taken as zero, so the before and after values compare equal if a vnode
// merely moves between the two.
int References(const World& world, const FSO* fso) {
  int count = kernel::VnodeReferenceCount(world.volume->nsid, VnodeIDOf(fso));
  return count < 0 ? 0 : count;
}

// Parses, chooses an index, releases indices and matches; then frees all.
void RunQuery(World* world, const char* text) {
  DiskVolume* volume = world->volume;
  TokenizedQuery* record = StringToTokenizedQueryRecord(volume, text);
  if (record == nullptr) return;
  Require(record->tokenCount >= 1 && QueryTokens(record)[record->tokenCount - 1].code == QUERY_TOKEN_END,
          "the last token is not the end token");
  // Both the success and the failure path below must reach PutIndicesDirectory, which gives this
  // back.
  FSO* indices = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  Require(indices == world->indicesDirectory, "no indices directory");
  int32_t position = 0;
  ParseTreeNode* tree = nullptr;
  status_t status = TokensToParseTree(volume, indices, record, &position, &tree);
  if (status == B_OK) {
    // The end token is counted but never consumed: with four tokens, position may end at 1 to 3.
    Require(tree != nullptr && position >= 1 && position < record->tokenCount, "parsed without a tree");
    FSO* index = nullptr;
    DirKeyRange range;
    // Success hands over the range's keys and a reference on the index. The keys go first, since
    // freeing them reads the type from the index.
    if (FindOptimalIndexAndRange(volume, indices, tree, &index, &range) == B_OK) {
      Require(index != nullptr && index->kind == FSO_KIND_INDEX, "chose no index");
      FreeKeyRangeKeys(volume, &range, index->index.indexType);
      kernel::put_vnode(volume->nsid, VnodeIDOf(index));
    }
    // Gives up the tree's index references before matching, which therefore has to work without
    // them. The nodes themselves stay until FreeParseTree.
    PutVnodeParseTree(volume, tree);
    QueryMatchBuffers buffers;
    for (FSO* fso : world->objects) DoesFileMatchParseTree(fso, tree, nullptr, nullptr, &buffers);
    DoesParseTreeUseAttribute(tree, "a");
  } else {
    // After a failure the tree must be null, so FreeParseTree below is then called with null.
    Require(tree == nullptr && position == 0, "a failed parse left something");
    Require(status == B_BAD_VALUE || status == B_NO_MEMORY, "unexpected parse status");
  }
  FreeParseTree(volume, tree);
  PutIndicesDirectory(volume, indices, nullptr, nullptr);
  volume->poolFree(volume->poolHandle, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The world outlives each input, so a query has to leave it unchanged for the next one.
  static World* world = MakeWorld();
  size_t skip = 0;
  int failAt = 0;
  if (size > 0 && (data[0] & 0x80) != 0) {
    // For example, 0x80 fails the first allocation, 0x83 the fourth and 0x8F the sixteenth. A
    // first byte below 0x80 fails none and stays part of the query text.
    failAt = (data[0] & 0x0F) + 1;
    skip = 1;
  }
  std::string text(reinterpret_cast<const char*>(data) + skip, size - skip);  // read up to its first NUL

  // The world's own blocks are in this figure, so the later check is for equality, not for zero.
  const size_t bytes = kernel::PoolBytesInUse(world->volume->poolHandle);
  std::vector<int> references;
  for (FSO* index : world->indices) references.push_back(References(*world, index));

  kernel::ClearLog();
  // Set only after the world is built and the baselines are taken, so the count starts with the
  // query's own allocations.
  if (failAt > 0) kernel::PoolFailAllocation(failAt);
  RunQuery(world, text.c_str());
  // A query may make fewer allocations than failAt, and a fault still waiting would then strike
  // the next input.
  kernel::PoolResetFaults();

  Require(kernel::PoolBytesInUse(world->volume->poolHandle) == bytes, "pool blocks were not given back");
  for (size_t i = 0; i < world->indices.size(); i++) {
    Require(References(*world, world->indices[i]) == references[i], "an index reference was not given back");
  }
  return 0;
}
