// Live queries: the updates their ports receive as attributes are written,
// replaced, renamed and removed, as files grow and shrink past a size bound,
// as objects are renamed into and out of a name pattern, made and deleted;
// the fields of each update; several live queries on one volume; and what
// ends the updates (closing, freeing, a port of 0 or below).
#include "LiveQueryFixture.h"

#include "support/FaultHarness.h"


namespace {

using OpList = std::vector<std::string>;

class LiveQueries : public LiveQueryFixture {
 protected:
  // Expects every update to carry the query's token, the volume and the
  // object's main parent and VNodeID as they are now.
  void ExpectFields(const std::vector<QueryUpdate>& updates, const QueryHandle& query, const std::string& path) {
    FSO* object = At(path);
    for (const QueryUpdate& update : updates) {
      EXPECT_EQ(update.token, query.token);
      EXPECT_EQ(update.nsid, volume->nsid);
      EXPECT_EQ(update.vnid, VnodeIDOf(object));
      EXPECT_EQ(update.directory, VnodeIDOf(object->mainParent));
    }
  }
};

// One object through every kind of attribute change, with and without an
// index for the attribute: a value that both the old and the new text
// satisfy is reported as gone and back, one that stays outside as nothing.
TEST_F(LiveQueries, AttributeChangesReportTheObjectStartingAndStoppingToMatch) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with an index" : "without an index");
    if (indexed) {
      ASSERT_EQ(host.CreateIndex("colour", B_STRING_TYPE), B_OK) << LogText();
    }
    const std::string directory = indexed ? "/indexed" : "/plain";
    MakeDirectory("/", directory.c_str() + 1);
    MakeFile(directory, "f");
    const std::string f = directory + "/f";
    QueryHandle& query = OpenLive("colour == r*", indexed ? 7 : 8);
    struct Step {
      const char* what;
      std::function<status_t()> change;
      OpList ops;
    };
    const Step steps[] = {
        {"write red", [&] { return WriteText(f, "colour", "red"); }, {"+f"}},
        {"grow to rose", [&] { return WriteText(f, "colour", "rose"); }, {"-f", "+f"}},
        {"overwrite with blue", [&] { return WriteText(f, "colour", "blue"); }, {"-f"}},
        {"overwrite with ruby", [&] { return WriteText(f, "colour", "ruby"); }, {"+f"}},
        {"write another attribute", [&] { return WriteInt32(f, "rating", 3); }, {}},
        {"rename to hue", [&] { return host.RenameAttr(VnidOf(f), "colour", "hue"); }, {"-f"}},
        {"rename back", [&] { return host.RenameAttr(VnidOf(f), "hue", "colour"); }, {"+f"}},
        {"remove", [&] { return host.RemoveAttr(VnidOf(f), "colour"); }, {"-f"}},
        {"write green", [&] { return WriteText(f, "colour", "green"); }, {}},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      ASSERT_EQ(step.change(), B_OK) << LogText();
      std::vector<QueryUpdate> updates = Updates(query);
      EXPECT_EQ(Ops(updates), step.ops);
      ExpectFields(updates, query, f);
    }
    EXPECT_EQ(host.CloseQuery(&query), B_OK);
  }
}

TEST_F(LiveQueries, FilesGrowingAndShrinkingPastASizeBoundComeAndGo) {
  MakeDirectory("/", "data");
  MakeFile("/data", "big");
  QueryHandle& query = OpenLive("size > 100");
  EXPECT_TRUE(Updates(query).empty());  // made empty
  struct Step {
    const char* what;
    std::function<void()> change;
    OpList ops;
  };
  const Step steps[] = {
      {"grow to 60", [&] { Grow("/data/big", 60); }, {}},
      {"grow past 100", [&] { Grow("/data/big", 60); }, {"+big"}},
      {"grow further", [&] { Truncate("/data/big", 150); }, {"-big", "+big"}},
      {"shrink to 100", [&] { Truncate("/data/big", 100); }, {"-big"}},
      {"shrink further", [&] { Truncate("/data/big", 20); }, {}},
      {"grow past 100 again", [&] { Truncate("/data/big", 101); }, {"+big"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<QueryUpdate> updates = Updates(query);
    EXPECT_EQ(Ops(updates), step.ops) << LogText();
    ExpectFields(updates, query, "/data/big");
  }
  // A directory's size (its entry count) is no size for queries to follow.
  for (int i = 0; i < 120; i++) MakeFile("/data", ("n" + std::to_string(i)).c_str());
  EXPECT_TRUE(Updates(query).empty());
}

// The name field is the name being added while a name comes (the new name
// of a rename), and the TrueName otherwise.
TEST_F(LiveQueries, RenamesIntoAndOutOfANamePatternCarryTheNewName) {
  MakeDirectory("/", "sub");
  MakeFile("/", "b");
  QueryHandle& query = OpenLive("name == a*");
  const vnode_id rootVnid = VnodeIDOf(root);
  const vnode_id sub = VnidOf("/sub");
  struct Step {
    const char* from;
    vnode_id fromDir;
    const char* to;
    vnode_id toDir;
    OpList ops;
    std::string path;  // where the object is afterwards
  };
  const Step steps[] = {
      {"b", rootVnid, "a1", rootVnid, {"+a1"}, "/a1"},
      {"a1", rootVnid, "a2", rootVnid, {"-a1", "+a2"}, "/a2"},
      {"a2", rootVnid, "a3", sub, {"-a2", "+a3"}, "/sub/a3"},
      {"a3", sub, "z", sub, {"-a3"}, "/sub/z"},
      {"z", sub, "y", rootVnid, {}, "/y"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.to);
    ASSERT_EQ(host.Rename(step.fromDir, step.from, step.toDir, step.to), B_OK) << LogText();
    std::vector<QueryUpdate> updates = Updates(query);
    EXPECT_EQ(Ops(updates), step.ops);
    FSO* object = At(step.path);
    for (const QueryUpdate& update : updates) EXPECT_EQ(update.vnid, VnodeIDOf(object));
  }
}

// An exchange tells what two renames would: the first object's old name
// goes, then the second object's new one comes.
TEST_F(LiveQueries, AnExchangeTellsOfBothNamesAsTwoRenamesWould) {
  MakeDirectory("/", "sub");
  FSO* matching = MakeFile("/", "a1");
  FSO* other = MakeFile("/sub", "z");
  QueryHandle& query = OpenLive("name == a*");
  ASSERT_EQ(host.RenameWithFlags(VnodeIDOf(root), "a1", VnidOf("/sub"), "z", KOMU_RENAME_EXCHANGE), B_OK)
      << LogText();
  std::vector<QueryUpdate> updates = Updates(query);
  EXPECT_EQ(Ops(updates), (OpList{"-a1", "+a1"}));
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].vnid, VnodeIDOf(matching));
  EXPECT_EQ(updates[1].vnid, VnodeIDOf(other));
  EXPECT_EQ(Query("name == a*"), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(At("/a1"), other);
}

TEST_F(LiveQueries, ObjectsMadeAndDeletedComeAndGo) {
  QueryHandle& query = OpenLive("name == *.log");
  MakeFile("/", "x.log");
  MakeFile("/", "y.txt");
  MakeDirectory("/", "d.log");
  std::vector<QueryUpdate> updates = Updates(query);
  EXPECT_EQ(Ops(updates), (OpList{"+x.log", "+d.log"}));
  const vnode_id x = VnidOf("/x.log");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].vnid, x);
  EXPECT_EQ(updates[0].directory, VnodeIDOf(root));

  ASSERT_EQ(host.Unlink(VnodeIDOf(root), "y.txt"), B_OK) << LogText();
  ASSERT_EQ(host.Rmdir(VnodeIDOf(root), "d.log"), B_OK) << LogText();
  EXPECT_EQ(Ops(Updates(query)), (OpList{"-d.log"}));

  // A deleted file that is still open leaves the query when it goes.
  OpenFile file;
  ASSERT_EQ(host.Open(x, KOMU_O_RDONLY, &file), B_OK);
  ASSERT_EQ(host.Unlink(VnodeIDOf(root), "x.log"), B_OK) << LogText();
  EXPECT_TRUE(Updates(query).empty());
  ASSERT_EQ(host.Close(&file), B_OK);
  updates = Updates(query);
  EXPECT_EQ(Ops(updates), (OpList{"-x.log"}));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].vnid, x);
}

// Three queries in one list: each hears only what concerns it, with its own
// token; closing the oldest, then the one in the middle, leaves the others
// hearing on.
TEST_F(LiveQueries, SeveralLiveQueriesEachHearWhatConcernsThem) {
  MakeFile("/", "f");
  QueryHandle& red = OpenLive("colour == red", 11);
  QueryHandle& either = OpenLive("colour == red || rating > 5", 22);
  QueryHandle& rated = OpenLive("rating > 5", 33);
  ASSERT_EQ(WriteText("/f", "colour", "red"), B_OK);
  ASSERT_EQ(WriteInt32("/f", "rating", 7), B_OK);
  std::vector<QueryUpdate> redUpdates = Updates(red);
  std::vector<QueryUpdate> eitherUpdates = Updates(either);
  std::vector<QueryUpdate> ratedUpdates = Updates(rated);
  EXPECT_EQ(Ops(redUpdates), OpList{"+f"});
  EXPECT_EQ(Ops(eitherUpdates), OpList{"+f"});  // the rating changes nothing for it
  EXPECT_EQ(Ops(ratedUpdates), OpList{"+f"});
  ExpectFields(redUpdates, red, "/f");
  ExpectFields(eitherUpdates, either, "/f");
  ExpectFields(ratedUpdates, rated, "/f");

  ASSERT_EQ(host.CloseQuery(&red), B_OK);
  ASSERT_EQ(host.RemoveAttr(VnidOf("/f"), "colour"), B_OK);
  ASSERT_EQ(WriteInt32("/f", "rating", 1), B_OK);
  EXPECT_EQ(Ops(Updates(either)), OpList{"-f"});
  EXPECT_EQ(Ops(Updates(rated)), OpList{"-f"});

  ASSERT_EQ(host.CloseQuery(&either), B_OK);
  ASSERT_EQ(WriteInt32("/f", "rating", 9), B_OK);
  EXPECT_EQ(Ops(Updates(rated)), OpList{"+f"});
  EXPECT_EQ(volume->liveQueryListHead, StateOf(rated));
  ASSERT_EQ(host.CloseQuery(&rated), B_OK);
  EXPECT_EQ(volume->liveQueryListHead, nullptr);
}

// After close nothing is sent to the port, not even dropped; a query opened
// with a port of 0 or below is never live.
TEST_F(LiveQueries, NothingIsSentAfterCloseOrForAPortOfZeroOrBelow) {
  MakeFile("/", "f");
  QueryHandle& live = OpenLive("colour == red");
  const port_id port = live.port;
  ASSERT_EQ(WriteText("/f", "colour", "red"), B_OK);
  ASSERT_EQ(RecordedUpdatesFor(port), 1u);
  ASSERT_EQ(host.CloseQuery(&live), B_OK);
  for (port_id notLive : {0, -1, -7}) {
    QueryHandle query;
    ASSERT_EQ(host.OpenQueryOnPort("colour == red || colour == blue", notLive, 3, &query), B_OK);
    EXPECT_EQ(StateOf(query)->port, -1);
    open_.push_back(query);
  }
  EXPECT_EQ(volume->liveQueryListHead, nullptr);
  kernel::ClearNotifications();
  const long droppedBefore = kernel::DroppedPortUpdates();
  ASSERT_EQ(WriteText("/f", "colour", "blue"), B_OK);
  ASSERT_EQ(host.RemoveAttr(VnidOf("/f"), "colour"), B_OK);
  ASSERT_EQ(WriteText("/f", "colour", "red"), B_OK);
  for (const kernel::Notification& n : kernel::Notifications()) EXPECT_NE(n.kind, kernel::Notification::kQuery);
  EXPECT_EQ(kernel::DroppedPortUpdates(), droppedBefore);
  // The queries still list.
  std::vector<DirEntry> entries;
  ASSERT_EQ(host.ReadRestOfQuery(open_.back(), &entries), B_OK);
  EXPECT_EQ(SortedNames(entries), std::vector<std::string>{"f"});
}

// A cookie freed without closing, and a query closed while the list could not
// be locked: the record leaves the list before it is freed, and the pool
// gets back every byte.
TEST_F(LiveQueries, ALiveQueryLeavesTheListBeforeItsRecordIsFreed) {
  ExpectBugLines("was not closed!");
  MakeFile("/", "f");
  const size_t poolBefore = PoolBytes();
  QueryHandle& older = OpenLive("colour == red", 1);
  QueryHandle& unclosed = OpenLive("colour == red", 2);
  QueryHandle& newer = OpenLive("colour == red", 3);
  ASSERT_EQ(host.FreeQuerySlot(&unclosed), B_OK);
  EXPECT_TRUE(LogContains("was not closed")) << LogText();
  ASSERT_EQ(WriteText("/f", "colour", "red"), B_OK);
  EXPECT_EQ(Updates(older).size(), 1u);
  EXPECT_EQ(Updates(newer).size(), 1u);

  // Closing cannot lock the list: the listing closes and the record stays
  // listed until the cookie is freed.
  QueryState* state = StateOf(newer);
  const sem_id listLock = volume->liveQueryListSemaphoreID;
  volume->liveQueryListSemaphoreID = -1;
  EXPECT_EQ(host.CloseQuerySlot(newer), B_OK);
  QueryHandle notLive;
  EXPECT_EQ(host.OpenQueryOnPort("colour == red", 99, 4, &notLive), B_OK);  // opens, without live updates
  volume->liveQueryListSemaphoreID = listLock;
  EXPECT_TRUE(state->listed);
  EXPECT_EQ(volume->liveQueryListHead, state);
  EXPECT_EQ(StateOf(notLive)->port, -1);
  ASSERT_EQ(host.FreeQuerySlot(&newer), B_OK);
  EXPECT_EQ(volume->liveQueryListHead, StateOf(older));
  ASSERT_EQ(host.CloseQuery(&notLive), B_OK);
  ASSERT_EQ(host.CloseQuery(&older), B_OK);
  EXPECT_EQ(volume->liveQueryListHead, nullptr);
  EXPECT_GT(PoolBytes(), poolBefore);  // the attribute's value is all that is still held
  ASSERT_EQ(host.RemoveAttr(VnidOf("/f"), "colour"), B_OK);
  EXPECT_EQ(PoolBytes(), poolBefore);
}

// A send that fails is reported with the update it was, and the pass goes
// on to the next query; the change itself stands.
TEST_F(LiveQueries, AFailedSendIsReportedAndThePassGoesOn) {
  MakeFile("/", "f");
  QueryHandle& first = OpenLive("colour == red", 1);
  QueryHandle& second = OpenLive("colour == r*", 2);
  kernel::FailNotifications(B_NO_MEMORY);
  status_t status = WriteText("/f", "colour", "red");
  kernel::FailNotifications(B_OK);
  ASSERT_EQ(status, B_OK) << LogText();
  EXPECT_EQ(LogCount("KOMU:AddOrRemoveAttributeInIndex: B_QUERY_UPDATE/B_ENTRY_CREATED notification for "), 2)
      << LogText();
  EXPECT_TRUE(LogContains(" attribute \"colour\" addition, file name \"f\", error code -2147483648.")) << LogText();
  EXPECT_TRUE(Updates(first).empty());
  EXPECT_TRUE(Updates(second).empty());
  EXPECT_EQ(Query("colour == red"), std::vector<std::string>{"f"});
}

}  // namespace

namespace {

// A rename that fails at any allocation tells live queries nothing (its new
// name went into the index ahead and came out again); the one that gets
// through tells them once.
TEST_F(LiveQueries, ARenameThatFailsTellsLiveQueriesNothing) {
  MakeFile("/", "a0");
  QueryHandle& query = OpenLive("name == a*");
  bool renamed = false;
  int failures = 0;
  for (int k = 1; k < 200 && !renamed; k++) {
    SCOPED_TRACE(k);
    kernel::PoolFailAllocation(k);
    status_t status = host.Rename(VnodeIDOf(root), "a0", VnodeIDOf(root), "a1");
    kernel::PoolResetFaults();
    std::vector<QueryUpdate> updates = Updates(query);
    if (status == B_OK) {
      renamed = true;
      EXPECT_EQ(Ops(updates), (OpList{"-a0", "+a1"}));
    } else {
      failures++;
      EXPECT_TRUE(updates.empty()) << Ops(updates).size() << "\n" << LogText();
    }
  }
  EXPECT_TRUE(renamed);
  EXPECT_GT(failures, 0);
}

}  // namespace

namespace {

// Attribute writes with every allocation failed in turn while two live
// queries follow: whatever the write answers (a failed index step leaves the
// value written), what each query heard replays to whether the object now
// holds the value. Then every notification failed in turn: the failed update
// is reported once and the write stands.
TEST_F(LiveQueries, WritesThatMeetFaultsLeaveEveryLiveQueryTellingTheTruth) {
  ASSERT_EQ(host.CreateIndex("colour", B_STRING_TYPE), B_OK) << LogText();
  MakeFile("/", "f");
  QueryHandle& red = OpenLive("colour == red", 1);
  QueryHandle& any = OpenLive("(<> colour) && name == f", 2);
  auto net = [&](const QueryHandle& query) {
    int matches = 0;
    for (const QueryUpdate& update : Updates(query)) matches += update.op == B_ENTRY_CREATED ? 1 : -1;
    return matches;
  };
  auto holdsRed = [&] {
    char value[8] = {};
    size_t length = sizeof(value);
    return host.ReadAttr(VnidOf("/f"), "colour", B_STRING_TYPE, value, &length, 0) == B_OK &&
           std::string(value) == "red";
  };
  bool clean = false;
  int failedWrites = 0;
  for (int k = 1; k < 100 && !clean; k++) {
    SCOPED_TRACE(k);
    kernel::PoolFailAllocation(k);
    status_t status = WriteText("/f", "colour", "red");
    clean = !kernel::PoolFaultPending();
    kernel::PoolResetFaults();
    if (status != B_OK) failedWrites++;
    const int holds = holdsRed() ? 1 : 0;
    EXPECT_EQ(net(red), holds);
    EXPECT_EQ(net(any), holds);
    if (holds) {
      ASSERT_EQ(host.RemoveAttr(VnidOf("/f"), "colour"), B_OK) << LogText();
      EXPECT_EQ(net(red), -1);
      EXPECT_EQ(net(any), -1);
    }
  }
  EXPECT_TRUE(clean);
  EXPECT_GE(failedWrites, 1);

  FaultRuns runs = Faults();
  runs.answers[kAllocationFault] = FaultAnswer::kNotInjected;
  runs.answers[kSemaphoreFault] = FaultAnswer::kNotInjected;
  runs.operation = [&] { return WriteText("/f", "colour", "red"); };
  runs.afterSuccess = [&](const Fault* fault) {
    int heard = net(red) + net(any);
    EXPECT_TRUE(holdsRed());
    // A failed notification costs at most one update of one query.
    EXPECT_GE(heard, fault == nullptr ? 2 : 1);
    ASSERT_EQ(host.RemoveAttr(VnidOf("/f"), "colour"), B_OK) << LogText();
    Updates(red);
    Updates(any);
  };
  FaultTally tally = runs.Run();
  EXPECT_GE(tally.tolerated[kNotificationFault], 2);  // the two updates, and the node monitor's
}

}  // namespace
