// Notifications become invalidations of what the kernel knows, sent from the
// invalidator's own thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Invalidator.h"
#include "host/NodeTable.h"
#include "kernel/Harness.h"
#include "support/VolumeFixture.h"
#include "volume/HostFacing.h"

namespace {

class DaemonInvalidator : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    nodes = std::make_unique<komuhost::NodeTable>(host.nsid(), host.rootVnid());
    komudaemon::InvalidationTarget target;
    target.entry = [this](uint64_t parent, const std::string& name) {
      Record("entry " + std::to_string(parent) + " " + name);
    };
    target.attributes = [this](uint64_t node) { Record("attr " + std::to_string(node)); };
    invalidator = std::make_unique<komudaemon::Invalidator>(nodes.get(), host.rootVnid(), target);
    invalidator->Start();
  }
  void TearDown() override {
    invalidator.reset();
    nodes->ForgetAll();
    VolumeFixture::TearDown();
  }
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(what);
    threads.push_back(std::this_thread::get_id());
  }
  static kernel::Notification Listener(int32_t op, vnode_id a, vnode_id b, vnode_id c, const char* name) {
    kernel::Notification n{};
    n.kind = kernel::Notification::kListener;
    n.op = op;
    n.vnidA = a;
    n.vnidB = b;
    n.vnidC = c;
    n.hasName = name != nullptr;
    n.name = name != nullptr ? name : "";
    return n;
  }
  vnode_id Known(const char* name) {
    EXPECT_EQ(host.Mkdir(host.rootVnid(), name, 0755), B_OK);
    vnode_id vnid = 0;
    EXPECT_EQ(host.Walk(host.rootVnid(), name, &vnid), B_OK);
    nodes->Remember(vnid);
    return vnid;
  }
  std::vector<std::string> Sent() {
    invalidator->Drain();
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }

  std::unique_ptr<komuhost::NodeTable> nodes;
  std::unique_ptr<komudaemon::Invalidator> invalidator;
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<std::thread::id> threads;
};

TEST_F(DaemonInvalidator, EachKindOfNotificationInvalidatesWhatItTouches) {
  vnode_id a = Known("a");
  vnode_id b = Known("b");
  const vnode_id unknown = 0x7000;  // never looked up by the kernel
  std::string na = std::to_string(a), nb = std::to_string(b);
  struct Case {
    kernel::Notification n;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Listener(B_ENTRY_CREATED, host.rootVnid(), 0, a, "x"), {"entry 1 x", "attr 1"}},
      {Listener(B_ENTRY_CREATED, unknown, 0, a, "x"), {}},
      {Listener(B_ENTRY_REMOVED, a, 0, b, "y"), {"entry " + na + " y", "attr " + na, "attr " + nb}},
      {Listener(B_ENTRY_REMOVED, a, 0, unknown, "y"), {"entry " + na + " y", "attr " + na}},
      {Listener(B_ENTRY_MOVED, a, b, host.rootVnid(), "z"), {"entry " + nb + " z", "attr " + na, "attr " + nb, "attr 1"}},
      {Listener(B_ENTRY_MOVED, a, a, b, "z"), {"entry " + na + " z", "attr " + na, "attr " + nb}},
      {Listener(B_STAT_CHANGED, 0, 0, b, nullptr), {"attr " + nb}},
      {Listener(B_STAT_CHANGED, 0, 0, unknown, nullptr), {}},
      {Listener(B_ATTR_CHANGED, 0, 0, b, "user"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.n.op << " " << c.n.name);
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.clear();
    }
    invalidator->Post(c.n);
    EXPECT_EQ(Sent(), c.expected);
  }
  kernel::Notification query = Listener(B_ENTRY_CREATED, host.rootVnid(), 0, a, "q");
  query.kind = kernel::Notification::kQuery;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  invalidator->Post(query);
  EXPECT_TRUE(Sent().empty());
}

// The real path: the file system's own notification, heard by the listener
// on the request thread, is sent from the invalidator's thread.
TEST_F(DaemonInvalidator, FileSystemNotificationsAreSentFromItsOwnThread) {
  kernel::SetNotificationListener([this](const kernel::Notification& n) { invalidator->Post(n); });
  ASSERT_EQ(host.Mkdir(host.rootVnid(), "made", 0755), B_OK);
  kernel::SetNotificationListener(nullptr);
  std::vector<std::string> got = Sent();
  EXPECT_NE(std::find(got.begin(), got.end(), "entry 1 made"), got.end()) << testing::PrintToString(got);
  std::lock_guard<std::mutex> lock(mutex);
  for (std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// What a request changes on the kernel's behalf the kernel refreshes itself;
// invalidating it would drop good entries (a working directory among them).
TEST_F(DaemonInvalidator, TheRequestsOwnNamesAreLeftAlone) {
  vnode_id a = Known("a");
  vnode_id b = Known("b");
  std::string na = std::to_string(a), nb = std::to_string(b);
  {
    komudaemon::OwnChange mkdir(a, "x");
    invalidator->Post(Listener(B_ENTRY_CREATED, a, 0, b, "x"));
    invalidator->Post(Listener(B_ENTRY_CREATED, a, 0, b, "y"));     // another name: the file system's own
    invalidator->Post(Listener(B_ENTRY_CREATED, b, 0, a, "x"));     // the same name elsewhere
  }
  EXPECT_EQ(Sent(), (std::vector<std::string>{"entry " + na + " y", "attr " + na, "entry " + nb + " x", "attr " + nb}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  {
    komudaemon::OwnChange rename(a, "old", b, "new");
    invalidator->Post(Listener(B_ENTRY_MOVED, a, b, host.rootVnid(), "new"));
    invalidator->Post(Listener(B_ENTRY_REMOVED, b, 0, host.rootVnid(), "new"));  // the replaced object
    invalidator->Post(Listener(B_ENTRY_REMOVED, a, 0, host.rootVnid(), "old"));
  }
  invalidator->Post(Listener(B_ENTRY_REMOVED, a, 0, b, "old"));  // after the request: sent
  EXPECT_EQ(Sent(), (std::vector<std::string>{"entry " + na + " old", "attr " + na, "attr " + nb}));
}

// The attributes a request changes itself (a write, a setattr) come back
// to the kernel with the request; only the B_STAT_CHANGED of that object, on
// that thread, while the request runs, is left alone.
TEST_F(DaemonInvalidator, TheRequestsOwnAttributesAreLeftAlone) {
  vnode_id a = Known("a");
  vnode_id b = Known("b");
  std::string na = std::to_string(a), nb = std::to_string(b);
  {
    komudaemon::OwnStatChange write(b);
    invalidator->Post(Listener(B_STAT_CHANGED, 0, 0, b, nullptr));
    invalidator->Post(Listener(B_STAT_CHANGED, 0, 0, a, nullptr));       // another object
    invalidator->Post(Listener(B_ENTRY_REMOVED, a, 0, b, "gone"));     // not a change of attributes alone
    std::thread elsewhere([&] { invalidator->Post(Listener(B_STAT_CHANGED, 0, 0, b, nullptr)); });
    elsewhere.join();
  }
  invalidator->Post(Listener(B_STAT_CHANGED, 0, 0, b, nullptr));  // after the request
  EXPECT_EQ(Sent(), (std::vector<std::string>{"attr " + na, "entry " + na + " gone", "attr " + na, "attr " + nb,
                                              "attr " + nb, "attr " + nb}));
}

// The kernel may know an object's fake symbolic link view by names that no
// notification of the object tells (index listing names, a key alone, the
// extra-parent names), and the view holds the object. When the object loses
// a name, even by the request's own change, every name of its view in a
// directory the kernel knows is dropped; an index entry that goes or comes
// drops the view's names in that index and the key alone.
TEST_F(DaemonInvalidator, ViewNamesGoWithTheirObjectsNamesAndIndexEntries) {
  vnode_id a = Known("a");
  vnode_id index = Known("b");  // stands for an index directory
  const vnode_id unknown = 0x7000;
  vnode_id view = a | VIEW_FAKE_SYMBOLIC_LINK;
  std::string na = std::to_string(a), nb = std::to_string(index), nv = std::to_string(view);
  char hex[16];
  snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(a));
  const std::string entryName = std::string("7 #") + hex;
  for (auto [dir, name] : {std::pair<vnode_id, std::string>{index, entryName}, {index, "7"},
                           {host.rootVnid(), "..."}, {unknown, "x"}}) {
    void* node = nullptr;
    ASSERT_EQ(kernel::get_vnode(host.nsid(), view, &node), B_OK);
    nodes->Remember(view, dir, name);
  }
  const std::vector<std::string> allViewNames = {"entry " + nb + " " + entryName, "entry " + nb + " 7",
                                                 "entry 1 ..."};
  auto append = [](std::vector<std::string> first, const std::vector<std::string>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  struct Case {
    const char* what;
    kernel::Notification n;
    bool ownUnlink;  // posted inside the unlink of "a" from the root
    std::vector<std::string> expected;
  } cases[] = {
      {"the request's own unlink", Listener(B_ENTRY_REMOVED, host.rootVnid(), 0, a, "a"), true, allViewNames},
      {"a name removed by the file system", Listener(B_ENTRY_REMOVED, index, 0, a, "gone"), false,
       append(allViewNames, {"entry " + nb + " gone", "attr " + nb, "attr " + na})},
      {"its index entry removed", Listener(B_ENTRY_REMOVED, index, 0, view, entryName.c_str()), false,
       {"entry " + nb + " " + entryName, "entry " + nb + " 7", "entry " + nb + " " + entryName, "entry " + nb + " 7",
        "attr " + nb, "attr " + nv}},
      {"an entry removed from another index", Listener(B_ENTRY_REMOVED, a, 0, view, "8 #0000ABCD"), false,
       {"entry " + na + " 8 #0000ABCD", "entry " + na + " 8", "attr " + na, "attr " + nv}},
      {"an index entry made", Listener(B_ENTRY_CREATED, index, 0, view, "9 #0000ABCD"), false,
       {"entry " + nb + " 9 #0000ABCD", "entry " + nb + " 9", "attr " + nb}},
      {"a name that only looks like an entry's", Listener(B_ENTRY_CREATED, index, 0, a, "9 #0000ABCD"), false,
       {"entry " + nb + " 9 #0000ABCD", "attr " + nb}},
      {"an entry whose key is too long for a selector", Listener(B_ENTRY_CREATED, index, 0, view, "long #X"), false,
       {"entry " + nb + " long #X", "attr " + nb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.clear();
    }
    if (c.ownUnlink) {
      komudaemon::OwnChange unlink(host.rootVnid(), "a");
      invalidator->Post(c.n);
    } else {
      invalidator->Post(c.n);
    }
    EXPECT_EQ(Sent(), c.expected);
  }
  // The kernel forgetting the object drops its view's names too (looked up
  // after the object's last name went, they saw no removal).
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  invalidator->PostForgotten(a);
  invalidator->PostForgotten(index);  // no view known: nothing
  invalidator->PostForgotten(view);   // a view has no view
  EXPECT_EQ(Sent(), allViewNames);

  // Once the kernel has forgotten the view, its names are forgotten too.
  nodes->Forget(view, 4);
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  {
    komudaemon::OwnChange unlink(host.rootVnid(), "a");
    invalidator->Post(Listener(B_ENTRY_REMOVED, host.rootVnid(), 0, a, "a"));
  }
  invalidator->PostForgotten(a);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DaemonInvalidator, StopSendsWhatWasQueued) {
  for (int i = 0; i < 100; ++i) invalidator->Post(Listener(B_STAT_CHANGED, 0, 0, host.rootVnid(), nullptr));
  invalidator->Stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(sent.size(), 100u);
}

}  // namespace
