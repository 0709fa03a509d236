// Deleted objects that the kernel still holds, as a FUSE daemon holds every
// object a program looked up until the kernel forgets it: a link merged away
// may outlive the links that led to it and must still lead to the object that
// took its name (which it keeps until it goes); a deleted link leads nowhere; its removal takes out of the indices exactly
// what is still there. And nothing new can be made in, or linked to, an
// object that has been deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "namespace/RenameFixture.h"

class HeldDeletedObjectTest : public RenameFixture {
 protected:
  // Runs "unlink PATH", "rmdir PATH" or "rename FROM TO"; answers the status.
  status_t Run(const std::string& step) {
    size_t space = step.find(' ');
    std::string verb = step.substr(0, space);
    std::string rest = step.substr(space + 1);
    if (verb == "unlink") return Unlink(rest);
    if (verb == "rmdir") return Rmdir(rest);
    size_t second = rest.find(' ');
    return Rename(rest.substr(0, second), rest.substr(second + 1));
  }

  // Deletes everything below directory (a path), links first, so that no
  // object merges on the way.
  void EmptyDirectory(const std::string& directory) {
    for (int pass = 0; pass < 2; pass++) {
      for (const auto& [name, child] : consistency::TreeEntries(At(directory)->directory.entries)) {
        std::string path = directory.empty() ? name : directory + "/" + name;
        bool isLink = child->kind == FSO_KIND_QELT_LINK;
        if ((pass == 0 && !isLink) || path == g_IndicesDirectoryName) continue;
        if (child->kind == FSO_KIND_DIRECTORY) {
          EmptyDirectory(path);
          ASSERT_EQ(Rmdir(path), B_OK) << path << "\n" << LogText();
        } else {
          ASSERT_EQ(Unlink(path), B_OK) << path << "\n" << LogText();
        }
      }
    }
  }

  static bool LogHas(const std::string& part) {
    for (const std::string& line : kernel::LogLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Each case makes the links named "place=target", holds the objects named,
// runs the steps (the checker runs after each) and then lets the held
// objects go in the order named, so that the one whose target or links went
// first is released last.
TEST_F(HeldDeletedObjectTest, LinksThatOutliveWhatTheyLedToLeadNowhere) {
  struct Case {
    const char* what;
    std::vector<std::string> links;
    std::vector<std::string> steps;
    std::vector<std::string> held;  // looked up before the steps, released in this order
  } cases[] = {
      {"the merger is deleted while the mergee is held",
       {"q/l=p/h"},
       {"unlink p/h", "unlink q/l"},
       {"p/h", "q/l"}},
      {"a deleted link outlives its target",
       {"q/l=p/h"},
       {"unlink q/l", "unlink p/h"},
       {"p/h", "q/l"}},
      {"the links that pointed at the mergee go before it",
       {"q/l=p/h", "r/m=q/l"},
       {"unlink p/h", "unlink r/m", "unlink q/l"},
       {"p/h", "r/m", "q/l"}},
      {"a directory merged into a link is removed in turn",
       {"q/l=p/d"},
       {"rmdir p/d", "rmdir q/l"},
       {"p/d", "q/l"}},
      {"a rename replaces the merger",
       {"q/l=p/h"},
       {"unlink p/h", "rename r/x q/l"},
       {"p/h", "q/l"}},
      {"a chain of links merged one after another",
       {"q/l=p/h", "r/m=p/h"},
       {"unlink p/h", "unlink q/l", "unlink r/m"},
       {"p/h", "q/l", "r/m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeDirectory("", "p");
    MakeDirectory("", "q");
    MakeDirectory("", "r");
    MakeFileWith("p", "h", "kept");
    MakeDirectory("p", "d");
    MakeFile("r", "x");
    for (const std::string& link : c.links) {
      size_t equals = link.find('=');
      std::string place = link.substr(0, equals);
      MakeLink(ParentOf(place), NameOf(place).c_str(), link.substr(equals + 1));
    }
    std::vector<FSO*> held;
    for (const std::string& path : c.held) held.push_back(Hold(path));
    kernel::ClearLog();
    for (const std::string& step : c.steps) ASSERT_EQ(Run(step), B_OK) << step << "\n" << LogText();
    for (FSO* fso : held) {
      Release(fso);
      ExpectConsistent("after a release");
    }
    EXPECT_FALSE(LogHas("can't be deleted from")) << LogText();
    EXPECT_FALSE(LogHas("Invalid!")) << LogText();
    EmptyDirectory("");
    EXPECT_EQ(PoolBytes(), freshPoolBytes);
    if (HasFailure()) return;  // the next case would start from a wrong volume
  }
}

// A program that looked a link up just before its target's own name went
// holds the link merged away: what it reads through it must be the object
// that now has the link's name, wherever that goes, for as long as it holds
// it (a readlink that failed here answered EIO to programs reading a name
// that existed all along). The mergee holds the merger, which cannot be
// freed before it.
TEST_F(HeldDeletedObjectTest, AMergeeHeldByAProgramLeadsToTheObjectThatTookItsName) {
  MakeDirectory("", "p");
  MakeDirectory("", "q");
  FSO* h = MakeFileWith("p", "h", "kept");
  MakeLink("q", "l", "p/h");
  FSO* l = Hold("q/l");
  auto readLink = [&](std::string* text) {
    char buffer[TRUE_PATH_AREA_SIZE];
    size_t size = sizeof(buffer);
    status_t status = KOMU_readlink(volume, l, buffer, &size);
    if (status == B_OK) *text = std::string(buffer, size);
    return status;
  };
  ASSERT_EQ(Unlink("p/h"), B_OK) << LogText();  // h takes l's name, l is merged away
  std::string text;
  ASSERT_EQ(readLink(&text), B_OK) << LogText();
  EXPECT_EQ(text, TruePath(h));
  EXPECT_EQ(At("q/l"), h);
  EXPECT_EQ(References(h), 1) << "the mergee holds the merger";

  ASSERT_EQ(Rename("q/l", "p/moved"), B_OK) << LogText();
  ASSERT_EQ(readLink(&text), B_OK) << LogText();
  EXPECT_EQ(text, TruePath(h)) << "the merger is followed where it goes";

  ASSERT_EQ(Unlink("p/moved"), B_OK) << LogText();  // the merger is deleted, but held by the mergee
  ASSERT_TRUE(IsValidFSO(h));
  EXPECT_TRUE(kernel::VnodeIsRemoved(volume->nsid, VnodeIDOf(h)));
  ASSERT_EQ(readLink(&text), B_OK) << LogText();
  EXPECT_EQ(text, std::string("/") + g_NoParentsDirectoryName + "/moved");
  Release(l);  // both go
  EXPECT_EQ(References(h), -1);
  ExpectConsistent("after the mergee went");
  EXPECT_FALSE(LogHas("can't be deleted from")) << LogText();
  EXPECT_FALSE(LogHas("Invalid!")) << LogText();
  ASSERT_EQ(Rmdir("p"), B_OK) << LogText();
  ASSERT_EQ(Rmdir("q"), B_OK) << LogText();
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
}

// Whatever were made in a deleted directory could never be reached again.
TEST_F(HeldDeletedObjectTest, NothingIsMadeInADeletedDirectoryOrLinkedToADeletedObject) {
  MakeDirectory("", "gone");
  MakeFile("", "target");
  MakeFile("", "deletedFile");
  FSO* gone = Hold("gone");
  FSO* deletedFile = Hold("deletedFile");
  ASSERT_EQ(Rmdir("gone"), B_OK) << LogText();
  ASSERT_EQ(Unlink("deletedFile"), B_OK) << LogText();
  vnode_id goneVnid = VnodeIDOf(gone);
  vnode_id targetVnid = VnidOf("target");
  struct Case {
    const char* what;
    const char* message;
    status_t (*make)(komuhost::Volume& host, vnode_id directory, vnode_id target);
    bool inRoot;  // made in the root (for a link to a deleted object)
  } cases[] = {
      {"create", "KOMU_create: ",
       [](komuhost::Volume& h, vnode_id dir, vnode_id) {
         OpenFile file;
         status_t status = h.Create(dir, "new", KOMU_O_RDWR, 0644, &file);
         if (status == B_OK) h.Close(&file);
         return status;
       },
       false},
      {"mkdir", "KOMU_mkdir: ", [](komuhost::Volume& h, vnode_id dir, vnode_id) { return h.Mkdir(dir, "new", 0755); },
       false},
      {"symlink", "KOMU_symlink: ",
       [](komuhost::Volume& h, vnode_id dir, vnode_id) { return h.Symlink(dir, "new", "/anywhere"); }, false},
      {"link", "KOMU_link: ", [](komuhost::Volume& h, vnode_id dir, vnode_id t) { return h.Link(dir, "new", t); },
       false},
      {"link to a deleted file", "KOMU_link: target ",
       [](komuhost::Volume& h, vnode_id dir, vnode_id t) { return h.Link(dir, "new", t); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    size_t poolBefore = PoolBytes();
    vnode_id directory = c.inRoot ? VnidOf("") : goneVnid;
    vnode_id target = c.inRoot ? VnodeIDOf(deletedFile) : targetVnid;
    EXPECT_EQ(c.make(host, directory, target), B_ENTRY_NOT_FOUND) << LogText();
    EXPECT_TRUE(LogHas(std::string(c.message))) << LogText();
    EXPECT_TRUE(LogHas("has been deleted")) << LogText();
    EXPECT_EQ(AVLDupGetTreeCount(gone->directory.entries), 0);
    EXPECT_FALSE(Exists("new"));
    EXPECT_EQ(PoolBytes(), poolBefore);
    ExpectConsistent("after the refused creation");
  }
  EXPECT_EQ(deletedFile->extraParents, nullptr);
  Release(gone);
  Release(deletedFile);
  ASSERT_EQ(Unlink("target"), B_OK) << LogText();
  EXPECT_EQ(PoolBytes(), freshPoolBytes);
}

// A lookup in an index hands out the entry's fake symbolic link view, which
// holds its object while loaded. A program that browsed the indices and let
// the views go must not keep a file it then deletes: the file goes with its
// last name, data and index entries and all. A view still held keeps it only
// until it is given back, and shows it meanwhile as a deleted file.
TEST_F(HeldDeletedObjectTest, IndexViewsKeepADeletedFileOnlyWhileHeld) {
  const std::string data(100000, 'v');
  vnode_id sizeIndex = VnidOf(std::string(g_IndicesDirectoryName) + "/size");
  vnode_id nameIndex = VnidOf(std::string(g_IndicesDirectoryName) + "/name");
  for (bool keepOneView : {false, true}) {
    SCOPED_TRACE(keepOneView ? "one view still held" : "every view given back");
    FSO* file = MakeFileWith("", "f", data);
    vnode_id view = VnodeIDOf(file, VIEW_FAKE_SYMBOLIC_LINK);
    struct Lookup {
      vnode_id index;
      std::string name;
    } lookups[] = {
        {sizeIndex, std::to_string(data.size()) + " #" + Hex8(file)},
        {nameIndex, "f"},  // by key alone
        {nameIndex, "f #" + Hex8(file)},
    };
    for (const Lookup& lookup : lookups) {
      vnode_id found = 0;
      ASSERT_EQ(host.Walk(lookup.index, lookup.name.c_str(), &found), B_OK) << lookup.name << "\n" << LogText();
      ASSERT_EQ(found, view);
      ASSERT_EQ(host.Put(found), B_OK);
    }
    EXPECT_EQ(Held(file), 0) << "a view nobody holds still holds its object";
    vnode_id kept = 0;
    if (keepOneView) {
      ASSERT_EQ(host.Walk(sizeIndex, lookups[0].name.c_str(), &kept), B_OK);
      checkOptions.heldByTest[file]++;
    }

    ASSERT_EQ(Unlink("f"), B_OK);
    if (keepOneView) {
      ASSERT_TRUE(IsValidFSO(file));
      char text[TRUE_PATH_AREA_SIZE];
      size_t length = sizeof(text);
      ASSERT_EQ(KOMU_readlink(volume, NodeOf(kept), text, &length), B_OK) << LogText();
      EXPECT_EQ(std::string(text, length), std::string("/") + g_NoParentsDirectoryName + "/f");
      ASSERT_EQ(host.Put(kept), B_OK);
      checkOptions.heldByTest.erase(file);
    }
    EXPECT_EQ(References(file), -1);
    EXPECT_EQ(References(file, VIEW_FAKE_SYMBOLIC_LINK), -1);
    vnode_id found = 0;
    EXPECT_EQ(host.Walk(sizeIndex, lookups[0].name.c_str(), &found), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(host.Walk(nameIndex, "f", &found), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(PoolBytes(), freshPoolBytes);
    ExpectConsistent("after the file went");
  }
}
