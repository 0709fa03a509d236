// Who may see what through the control requests, on a volume driven
// in-process: queries show only matches the caller could reach by POSIX
// search permission (main parents or QELT links) and, when they compare a
// stored attribute, read; attribute requests follow Linux's xattr rules;
// indices are the mount owner's to manage. No mount needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "avldup/AVLDupTree.h"
#include "control/ControlQuery.h"
#include "control/ControlRequests.h"
#include "control/ShownPaths.h"
#include "kernel/IndexInfo.h"
#include "support/VolumeFixture.h"

namespace {

using komuctl::Kind;
using komuctl::Reply;
using komuctl::Request;
using komuposix::Credentials;
using Volume = komuhost::Volume;

constexpr uid_t kOwner = 2001;   // owns the private tree and the mount
constexpr uid_t kOther = 2002;   // someone else
constexpr gid_t kShared = 3000;  // a group kOther may be a supplementary member of

Credentials User(uid_t uid, std::vector<gid_t> groups = {}) { return Credentials{uid, uid, std::move(groups)}; }

class ControlPermissions : public VolumeFixture {
 protected:
  void SetUp() override {
    VolumeFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host.MountPoint(&mount.mountPoint), B_OK);
    mount.volume = &host;
    mount.truePath = mount.mountPoint;
    mount.owner = kOwner;
  }

  vnode_id VnidOf(const std::string& path) {
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup(path, &vnid), B_OK) << path << "\n" << LogText();
    return vnid;
  }
  std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  void Own(const std::string& path, uint32_t mode, uid_t uid, gid_t gid) {
    Volume::StatInfo values;
    values.mode = mode;
    values.uid = uid;
    values.gid = gid;
    ASSERT_EQ(host.WStat(VnidOf(path), values, WSTAT_MODE | WSTAT_UID | WSTAT_GID), B_OK) << path << LogText();
  }
  void Directory(const std::string& path, uint32_t mode, uid_t uid = kOwner, gid_t gid = kOwner) {
    ASSERT_EQ(host.Mkdir(VnidOf(Parent(path)), Leaf(path).c_str(), 0755), B_OK) << path << LogText();
    Own(path, mode, uid, gid);
  }
  // A file of `bytes` bytes with a string attribute "secret".
  void File(const std::string& path, uint32_t mode, size_t bytes = 5, const std::string& secret = "abc") {
    Volume::OpenFile file;
    ASSERT_EQ(host.Create(VnidOf(Parent(path)), Leaf(path).c_str(), KOMU_O_RDWR, 0644, &file), B_OK) << LogText();
    std::string data(bytes, 'x');
    size_t length = bytes;
    EXPECT_EQ(host.Write(file, 0, data.data(), &length), B_OK);
    ASSERT_EQ(host.Close(&file), B_OK);
    length = secret.size() + 1;
    ASSERT_EQ(host.WriteAttr(VnidOf(path), "secret", B_STRING_TYPE, secret.c_str(), &length, 0), B_OK);
    Own(path, mode, kOwner, kOwner);
  }
  void Link(const std::string& path, const std::string& target) {
    ASSERT_EQ(host.Link(VnidOf(Parent(path)), Leaf(path).c_str(), VnidOf(target)), B_OK) << LogText();
  }
  std::string OnMount(const std::string& path) { return mount.mountPoint + "/" + path; }

  // The paths a query shows the caller (relative to the mount point).
  std::set<std::string> Query(const std::string& text, const Credentials& caller, const std::string& under = "") {
    Request request;
    request.kind = Kind::kQuery;
    request.value = text;
    request.path = under;
    std::set<std::string> paths;
    bool done = false;
    komuctl::RunQuery(mount, caller, request, [&](const Reply& reply) {
      if (reply.kind == Kind::kEntry) paths.insert(reply.text.substr(mount.mountPoint.size() + 1));
      EXPECT_NE(reply.kind, Kind::kError) << text << ": " << reply.text;
      done = done || reply.kind == Kind::kDone;
      return true;
    }, [] { return false; });
    EXPECT_TRUE(done) << text;
    return paths;
  }
  // The last reply of a request (kDone, or kError with its text).
  Reply Run(Kind kind, const Credentials& caller, const std::string& path, const std::string& name = "",
            const std::string& value = "") {
    Request request;
    request.kind = kind;
    request.path = path;
    request.name = name;
    request.type = B_STRING_TYPE;
    request.value = value;
    Reply last;
    komuctl::RunRequest(mount, caller, request, [&](const Reply& reply) {
      last = reply;
      return true;
    });
    return last;
  }

  komuctl::MountView mount;
};

using Paths = std::set<std::string>;

TEST_F(ControlPermissions, QueriesShowOnlyWhatTheCallerCanSearchTo) {
  Directory("pub", 0755);
  Directory("priv", 0700);
  Directory("priv/open", 0755);  // open itself, but behind priv
  Directory("group", 0750, kOwner, kShared);
  File("pub/a", 0644);
  File("priv/b", 0644);
  File("priv/open/c", 0644);
  File("group/d", 0644);
  const Paths all = {"pub/a", "priv/b", "priv/open/c", "group/d"};
  struct Case {
    const char* who;
    Credentials caller;
    Paths seen;
  } cases[] = {
      {"root", User(0), all},
      {"owner", User(kOwner), all},
      {"other", User(kOther), {"pub/a"}},
      {"other in the group (supplementary)", User(kOther, {kShared}), {"pub/a", "group/d"}},
      {"other in the group (primary)", Credentials{kOther, kShared, {}}, {"pub/a", "group/d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Query("size==5", c.caller), c.seen) << c.who;
  // The owner's class decides, not any class that grants: an owner without x
  // on his own directory is refused although others have it.
  Own("pub", 0655, kOwner, kOwner);
  EXPECT_EQ(Query("size==5", User(kOwner)), (Paths{"priv/b", "priv/open/c", "group/d"}));
  EXPECT_EQ(Query("size==5", User(kOther)), (Paths{"pub/a"}));
  // A chmod counts for the next query.
  Own("priv", 0711, kOwner, kOwner);
  EXPECT_EQ(Query("size==5", User(kOther)), (Paths{"pub/a", "priv/b", "priv/open/c"}));
}

TEST_F(ControlPermissions, QeltLinksLeadTheCallerThroughPublicDirectories) {
  Directory("priv", 0700);
  Directory("pub", 0755);
  Directory("pub/deep", 0755);
  File("priv/f", 0644);
  File("priv/g", 0644);
  Link("pub/deep/to-f", "priv/f");
  EXPECT_EQ(Query("size==5", User(kOther)), (Paths{"pub/deep/to-f"}));
  EXPECT_EQ(Query("size==5", User(kOwner)), (Paths{"priv/f", "priv/g"}));  // the main path when it is reachable
  // A link in a directory the caller cannot search leads nowhere either.
  Own("pub/deep", 0700, kOwner, kOwner);
  EXPECT_EQ(Query("size==5", User(kOther)), Paths{});
  // A directory linked from a public place shows what is below it.
  Directory("priv/sub", 0755);
  File("priv/sub/h", 0644);
  Link("pub/sub", "priv/sub");
  EXPECT_EQ(Query("size==5", User(kOther)), (Paths{"pub/sub/h"}));
}

TEST_F(ControlPermissions, ASubtreeOnlyNarrowsWhatTheCallerMaySee) {
  Directory("priv", 0700);
  Directory("pub", 0755);
  File("priv/f", 0644);
  File("pub/g", 0644);
  Link("pub/to-f", "priv/f");
  // A request naming a directory the caller cannot search shows nothing of it
  // (a tool would not get there; a peer of its own may ask anyway).
  EXPECT_EQ(Query("size==5", User(kOther), "priv"), Paths{});
  EXPECT_EQ(Query("size==5", User(kOwner), "priv"), (Paths{"priv/f"}));
  // The subtree is that of the path shown: the link's, for whom it leads there.
  EXPECT_EQ(Query("size==5", User(kOther), "pub"), (Paths{"pub/g", "pub/to-f"}));
  EXPECT_EQ(Query("size==5", User(kOwner), "pub"), (Paths{"pub/g"}));
  EXPECT_EQ(Query("size==5", User(kOther), "pu"), Paths{});  // a prefix of a name is no directory
}

TEST_F(ControlPermissions, CyclesOfQeltLinksEndWithoutShowingAnything) {
  Directory("priv", 0700);
  Directory("priv/a", 0755);
  Directory("priv/a/b", 0755);
  File("priv/a/b/f", 0644);
  // a's extra parent is b, b's main parent is a: a cycle behind priv.
  Link("priv/a/b/up", "priv/a");
  Link("priv/a/b/self", "priv/a/b");
  EXPECT_EQ(Query("size==5", User(kOther)), Paths{});
  EXPECT_EQ(Query("size==5", User(kOwner)), (Paths{"priv/a/b/f"}));
  // The cycle's verdicts were not kept as final: a way out found later counts.
  Directory("pub", 0755);
  Link("pub/a", "priv/a");
  EXPECT_EQ(Query("size==5", User(kOther)), (Paths{"pub/a/b/f"}));
}

TEST_F(ControlPermissions, StoredAttributeTermsNeedReadPermission) {
  Directory("pub", 0755);
  File("pub/secret-file", 0600, 5, "abc");
  File("pub/readable", 0644, 5, "abd");
  struct Case {
    const char* query;
    Paths other;  // what kOther sees; the owner sees every match
  } cases[] = {
      {"secret==\"a*\"", {"pub/readable"}},
      {"secret==\"abc\"", {}},  // the letter-by-letter attack finds nothing
      {"secret==\"abc\" || name==\"*\"", {"pub", "pub/readable"}},
      {"name==\"secret-file\"", {"pub/secret-file"}},  // names and sizes are stat's, not the file's contents
      {"size==5 && last_modified>0", {"pub/readable", "pub/secret-file"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.query, User(kOther)), c.other) << c.query;
    Paths owner = Query(c.query, User(kOwner));
    for (const std::string& path : c.other) EXPECT_EQ(owner.count(path), 1u) << c.query;
  }
  EXPECT_EQ(Query("secret==\"abc\"", User(kOwner)), (Paths{"pub/secret-file"}));
}

TEST_F(ControlPermissions, AttributeRequestsFollowTheXattrRules) {
  Directory("priv", 0700);
  File("priv/f", 0644);
  Directory("pub", 0755);
  File("pub/mine", 0600);
  File("pub/readonly", 0644);
  Directory("group", 0750, kOwner, kShared);
  File("group/g", 0664);
  Own("group/g", 0664, kOwner, kShared);
  struct Case {
    const char* what;
    Kind kind;
    Credentials caller;
    const char* path;
    int error;          // 0: allowed
    const char* text;   // part of the refusal
  } cases[] = {
      {"read behind a private directory", Kind::kReadAttr, User(kOther), "priv/f", EACCES, "no search permission on "},
      {"list behind a private directory", Kind::kListAttrs, User(kOther), "priv/f", EACCES, "/priv"},
      {"read an unreadable file", Kind::kReadAttr, User(kOther), "pub/mine", EACCES, "no read permission on "},
      {"list an unreadable file", Kind::kListAttrs, User(kOther), "pub/mine", 0, ""},
      {"write a read-only file", Kind::kWriteAttr, User(kOther), "pub/readonly", EACCES, "no write permission on "},
      {"remove from a read-only file", Kind::kRemoveAttr, User(kOther), "pub/readonly", EACCES, "/pub/readonly"},
      {"read as the owner", Kind::kReadAttr, User(kOwner), "priv/f", 0, ""},
      {"write through a supplementary group", Kind::kWriteAttr, User(kOther, {kShared}), "group/g", 0, ""},
      {"read through a supplementary group", Kind::kReadAttr, User(kOther, {kShared}), "group/g", 0, ""},
      {"read outside the group", Kind::kReadAttr, User(kOther), "group/g", EACCES, "/group"},
  };
  for (const Case& c : cases) {
    Reply last = Run(c.kind, c.caller, c.path, "secret", "new");
    if (c.error == 0) {
      EXPECT_EQ(last.kind, Kind::kDone) << c.what << ": " << last.text;
      continue;
    }
    EXPECT_EQ(last.kind, Kind::kError) << c.what;
    EXPECT_EQ(last.error, c.error) << c.what;
    EXPECT_NE(last.text.find(c.text), std::string::npos) << c.what << ": " << last.text;
    EXPECT_EQ(last.text.find('\n'), std::string::npos) << c.what;
  }
  // The refused write changed nothing; the allowed one did.
  char value[16] = {};
  size_t length = sizeof value;
  ASSERT_EQ(host.ReadAttr(VnidOf("pub/readonly"), "secret", B_STRING_TYPE, value, &length, 0), B_OK);
  EXPECT_STREQ(value, "abc");
  length = sizeof value;
  ASSERT_EQ(host.ReadAttr(VnidOf("group/g"), "secret", B_STRING_TYPE, value, &length, 0), B_OK);
  EXPECT_STREQ(value, "new");
}

TEST_F(ControlPermissions, OnlyTheMountsOwnerManagesIndicesAndTheStandardOnesStay) {
  struct Case {
    const char* what;
    Kind kind;
    uid_t caller;
    const char* name;
    int error;
  } cases[] = {
      {"another user makes one", Kind::kMakeIndex, kOther, "theirs", EPERM},
      {"the owner makes one", Kind::kMakeIndex, kOwner, "ours", 0},
      {"another user removes it", Kind::kRemoveIndex, kOther, "ours", EPERM},
      {"root makes one", Kind::kMakeIndex, 0, "roots", 0},
      {"the owner removes root's", Kind::kRemoveIndex, kOwner, "roots", 0},
      {"root removes the owner's", Kind::kRemoveIndex, 0, "ours", 0},
      {"root removes name", Kind::kRemoveIndex, 0, "name", EPERM},
      {"the owner removes size", Kind::kRemoveIndex, kOwner, "size", EPERM},
      {"another user removes last_modified", Kind::kRemoveIndex, kOther, "last_modified", EPERM},
  };
  for (const Case& c : cases) {
    Reply last = Run(c.kind, User(c.caller), "", c.name);
    if (c.error == 0) {
      EXPECT_EQ(last.kind, Kind::kDone) << c.what << ": " << last.text;
    } else {
      EXPECT_EQ(last.error, c.error) << c.what;
      EXPECT_FALSE(last.text.empty()) << c.what;
    }
  }
  EXPECT_EQ(Run(Kind::kMakeIndex, User(kOther), "", "x").text, "only the mount's owner manages indices");
  EXPECT_EQ(Run(Kind::kRemoveIndex, User(0), "", "name").text, "the standard index \"name\" cannot be removed");
  index_info info{};
  EXPECT_EQ(host.StatIndex("theirs", &info), B_ENTRY_NOT_FOUND);
  for (const char* standard : {"name", "size", "last_modified"}) EXPECT_EQ(host.StatIndex(standard, &info), B_OK);
}

}  // namespace

namespace {

TEST(ShownPathsOfALiveQuery, KeepsWhatFitsAndSaysWhenItDoesNot) {
  komuctl::ShownPaths shown(2);
  std::string path;
  EXPECT_FALSE(shown.Take(8, &path));
  EXPECT_FALSE(shown.incomplete());  // nothing was shown yet: a "-" for 8 is not the caller's
  shown.Keep(8, "/m/a");
  shown.Keep(16, "/m/b");
  shown.Keep(8, "/m/a2");  // shown again elsewhere: replaced, no room taken
  EXPECT_FALSE(shown.incomplete());
  EXPECT_EQ(shown.size(), 2u);
  shown.Keep(24, "/m/c");  // no room
  EXPECT_TRUE(shown.incomplete());
  EXPECT_EQ(shown.size(), 2u);
  ASSERT_TRUE(shown.Take(8, &path));
  EXPECT_EQ(path, "/m/a2");
  EXPECT_FALSE(shown.Take(8, &path));  // taken once
  EXPECT_FALSE(shown.Take(24, &path));
  shown.Keep(32, "/m/d");  // room again
  EXPECT_TRUE(shown.Take(32, &path));
  EXPECT_EQ(path, "/m/d");
  EXPECT_TRUE(shown.incomplete());  // stays so: 24 may still come
}

}  // namespace
