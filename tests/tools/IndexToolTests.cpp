// mkindex, lsindex and rmindex on a real mount. Needs root and /dev/fuse
// (skipped otherwise).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ToolFixture.h"

namespace {

using komutest::ToolResult;

// Runs the three index tools against a mounted volume and checks exit status, exact error text and
// the resulting set of indices. Each test changes state through Komu, then calls Indices, which
// parses the JSON listing afresh into a map keyed by name. That map is a snapshot, so a test has
// to call Indices again after a change to see it. Passing true as Komu's second argument runs the
// command as a user who doesn't own the mount.
class IndexTools : public komutest::ToolMount {
 protected:
  // lsindex --json -l, by name.
  std::map<std::string, nlohmann::json> Indices() {
    ToolResult r = Komu("lsindex -l --json");
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, nlohmann::json> byName;
    std::istringstream lines(r.out);
    std::string line;
    // Each output line is a complete JSON object, so it is parsed on its own. A repeated name
    // would overwrite the earlier entry.
    while (std::getline(lines, line)) {
      nlohmann::json object = nlohmann::json::parse(line);
      byName[object["name"]] = object;
    }
    return byName;
  }
};

TEST_F(IndexTools, IndicesOfEveryTypeComeListedAndGo) {
  const char* types[] = {"string", "int8", "uint8", "int16", "uint16", "int32", "uint32",
                         "int64",  "uint64", "float", "double", "time",  "bool"};
  for (const char* type : types) {
    ToolResult r = Komu(std::string("mkindex -t ") + type + " i_" + type);
    ASSERT_EQ(r.status, 0) << type << ": " << r.err;
  }
  ASSERT_EQ(Komu("mkindex -m words").status, 0);
  auto indices = Indices();
  for (const char* standard : {"name", "size", "last_modified"}) EXPECT_EQ(indices.count(standard), 1u) << standard;
  for (const char* type : types) {
    // This has to stop the test when the name is absent, because operator[] below would insert a
    // null object instead of failing.
    ASSERT_EQ(indices.count(std::string("i_") + type), 1u) << type;
    EXPECT_EQ(indices[std::string("i_") + type]["type"], type);
    EXPECT_EQ(indices[std::string("i_") + type]["entries"], 0);
  }
  EXPECT_EQ(indices["words"]["type"], "string");
  // Plain lsindex: the names, one a line.
  ToolResult plain = Komu("lsindex");
  std::set<std::string> names;
  std::istringstream lines(plain.out);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  // Both containers hold distinct names, so equal sizes mean the plain and JSON listings show the
  // same number of indices. A blank output line would count as a name and break the match.
  EXPECT_EQ(names.size(), indices.size());
  EXPECT_EQ(names.count("i_int32"), 1u);

  // An attribute written later is counted in its index.
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  ASSERT_EQ(Komu("addattr -t int32 i_int32 3 f").status, 0);
  EXPECT_EQ(Indices()["i_int32"]["entries"], 1);

  for (const char* type : types) ASSERT_EQ(Komu(std::string("rmindex i_") + type).status, 0) << type;
  // The earlier map still holds the removed indices, so the listing is read again.
  indices = Indices();
  EXPECT_EQ(indices.count("i_int32"), 0u);
  EXPECT_EQ(indices.count("words"), 1u);
}

TEST_F(IndexTools, ErrorsNameTheIndexOrPath) {
  ASSERT_EQ(Komu("mkindex dup").status, 0);
  // The same name a second time must be refused, with status 1 and the name in the message.
  ToolResult r = Komu("mkindex dup");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu mkindex: dup: index \"dup\" exists\n");
  r = Komu("rmindex nothere");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu rmindex: nothere: no index \"nothere\"\n");
  r = Komu("lsindex /");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu lsindex: /: not on a komufs volume\n");
  r = Komu("mkindex -t nosuchtype x");
  // Only a nonzero status is required here, not the 1 expected for the errors above.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("nosuchtype"), std::string::npos) << r.err;
  EXPECT_EQ(Indices().count("x"), 0u);
}

TEST_F(IndexTools, OnlyTheMountsOwnerManagesIndicesAndTheStandardOnesStay) {
  ToolResult r = Komu("lsindex", true);  // anyone may list them
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("last_modified\n"), std::string::npos);
  // The mount's owner here is root; another user can neither make an index
  // nor take one away.
  r = Komu("mkindex -t int64 theirs", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu mkindex: theirs: only the mount's owner manages indices\n");
  // The index has to exist before the other user tries to remove it, otherwise the refusal could
  // be about a missing index rather than ownership.
  ASSERT_EQ(Komu("mkindex -t int64 ours").status, 0);
  r = Komu("rmindex ours", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu rmindex: ours: only the mount's owner manages indices\n");
  for (const char* standard : {"name", "size", "last_modified"}) {
    r = Komu(std::string("rmindex ") + standard);
    EXPECT_EQ(r.status, 1) << standard;
    EXPECT_EQ(r.err, std::string("komu rmindex: ") + standard + ": the standard index \"" + standard +
                         "\" cannot be removed\n");
  }
  // Read after all the refused commands, to show that none of them made or removed anything.
  auto indices = Indices();
  EXPECT_EQ(indices.count("theirs"), 0u);
  ASSERT_EQ(indices.count("ours"), 1u);
  EXPECT_EQ(indices["ours"]["uid"], 0);
  for (const char* standard : {"name", "size", "last_modified"}) EXPECT_EQ(indices.count(standard), 1u) << standard;
  EXPECT_EQ(Komu("rmindex ours").status, 0);
}

}  // namespace
