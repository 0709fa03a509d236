// A directory's link count as Linux counts it: 2 plus its subdirectories
// (the root and the indices directory too), kept exact through every change
// of its entries; files, symbolic links and QELT links (also to a
// directory) count nothing. After each step the checker also compares every
// directory's count with its entries.
#include <gtest/gtest.h>

#include <functional>

#include "namespace/RenameFixture.h"

class DirectoryLinkCountTest : public RenameFixture {
 protected:
  int32_t LinksOf(const std::string& path) {
    komuhost::Volume::StatInfo st;
    EXPECT_EQ(host.Stat(VnidOf(path), &st), B_OK) << path << "\n" << LogText();
    return st.nlink;
  }
};

namespace {

struct CountStep {
  const char* what;
  std::function<status_t()> change;
  std::vector<std::pair<const char*, int32_t>> links;  // path ("" the root) and its link count afterwards
};

}  // namespace

TEST_F(DirectoryLinkCountTest, EveryChangeOfEntriesKeepsTheCountExact) {
  auto mkdir = [this](const char* parent, const char* name) { return host.Mkdir(VnidOf(parent), name, 0755); };
  const CountStep steps[] = {
      {"a fresh volume", [] { return B_OK; }, {{"", 3}, {".Indices", 5}}},  // .Indices; the three standard indices
      {"two directories",
       [&] { return mkdir("", "p") == B_OK ? mkdir("", "q") : B_ERROR; },
       {{"", 5}, {"p", 2}, {"q", 2}}},
      {"three subdirectories",
       [&] {
         status_t status = B_OK;
         for (const char* name : {"a", "b", "c"}) status = status == B_OK ? mkdir("p", name) : status;
         return status;
       },
       {{"p", 5}, {"p/a", 2}}},
      {"a file, a symbolic link and a QELT link to a directory",
       [&] {
         MakeFileWith("p", "f", "F");
         status_t status = host.Symlink(VnidOf("p"), "s", "/elsewhere");
         return status == B_OK ? host.Link(VnidOf("q"), "l", VnidOf("p/c")) : status;
       },
       {{"p", 5}, {"q", 2}, {"p/c", 2}}},
      {"a directory moved between parents", [&] { return Rename("p/a", "q/a"); }, {{"p", 4}, {"q", 3}}},
      {"a directory renamed over an empty one", [&] { return Rename("p/b", "q/a"); }, {{"p", 3}, {"q", 3}}},
      {"a file exchanged with a directory", [&] { return Exchange("p/f", "q/a"); },
       {{"p", 4}, {"q", 2}, {"p/f", 2}}},
      {"two directories exchanged across parents",
       [&] {
         status_t status = mkdir("q", "d");
         if (status == B_OK) status = mkdir("q/d", "inner");
         return status == B_OK ? Exchange("p/f", "q/d") : status;
       },
       {{"p", 4}, {"q", 3}, {"p/f", 3}, {"q/d", 2}}},
      // c's only other name is the QELT link q/l: c takes the link's place.
      {"a directory removed while a link keeps it", [&] { return Rmdir("p/c"); },
       {{"p", 3}, {"q", 4}, {"q/l", 2}}},
      {"that directory removed for good", [&] { return Rmdir("q/l"); }, {{"q", 3}}},
      {"a directory moved into a subdirectory", [&] { return Rename("q/d", "p/f/d"); },
       {{"q", 2}, {"p", 3}, {"p/f", 4}}},
      {"a whiteout left by a directory", [&] { return RenameWithFlags("p/f", "q/f", KOMU_RENAME_WHITEOUT); },
       {{"p", 2}, {"q", 3}, {"q/f", 4}}},
      {"a new index", [&] { return host.CreateIndex("colour", B_STRING_TYPE); }, {{".Indices", 6}, {"", 5}}},
      {"that index removed", [&] { return Rmdir(".Indices/colour"); }, {{".Indices", 5}}},
  };
  for (const CountStep& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.change(), B_OK) << LogText();
    ExpectConsistent(step.what);
    for (const auto& [path, links] : step.links) EXPECT_EQ(LinksOf(path), links) << "at \"" << path << "\"";
  }
}

TEST_F(DirectoryLinkCountTest, ARemovedDirectoryThatIsStillHeldShowsNoLinks) {
  MakeDirectory("", "p");
  MakeDirectory("p", "gone");
  FSO* gone = Hold("p/gone");
  ASSERT_EQ(Rmdir("p/gone"), B_OK) << LogText();
  komuhost::Volume::StatInfo st;
  ASSERT_EQ(host.Stat(VnodeIDOf(gone), &st), B_OK) << LogText();
  EXPECT_EQ(st.nlink, 0);
  EXPECT_EQ(LinksOf("p"), 2);
  Release(gone);
}
