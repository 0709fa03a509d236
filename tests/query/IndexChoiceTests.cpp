// The index choice: scores of every relation, AND and OR of one index and of
// several, key ranges with their bounds and directions (including the cut
// of a pattern's range), the fallback to the name index, what the caller is
// left holding, and DoesParseTreeUseAttribute.
#include "QueryFixture.h"

namespace {

// Pins down how a parsed query is scored against the indices of a volume and which key range is
// then walked. SetUp builds four indices and one hundred files, of which every one has a rating
// and three have a colour, and the expected scores depend on those counts. Score parses a text,
// runs the recursive scorer with a chosen name index size and returns the result as plain text for
// the tables. Later tests call the full search, which returns a referenced index and keys the
// caller must give back, and then feed the scorer failing allocations, damaged nodes and a type it
// cannot compare.
class IndexChoice : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    colour = NewIndex("colour", B_STRING_TYPE, false);
    rating = NewIndex("rating", B_INT32_TYPE, false);
    keywords = NewIndex("keywords", B_STRING_TYPE, true);
    weight = NewIndex("weight", B_DOUBLE_TYPE, false);
    // 100 entries in the rating index.
    for (int i = 0; i < 100; i++) {
      FSO* file = NewFile(("f" + std::to_string(i)).c_str());
      // Every file gets a rating, ten files for each value from 0 to 9. The score uses the number
      // of entries, here 100, so adding or dropping files changes the expected 924 throughout the
      // tables.
      SetNumber<int32_t>(file, "rating", B_INT32_TYPE, i % 10);
      if (i < 3) SetText(file, "colour", "c" + std::to_string(i));
    }
    // Clears what the setup logged, so that later message counts start from nothing.
    kernel::ClearLog();
  }

  // The score starts at -1, which no table expects, so a scorer that left it unwritten would show
  // up. It also marks a query that failed to parse.
  struct Choice {
    int32_t score = -1;
    std::string index;
    std::string range;
  };
  // Scores query as if the name index held total entries.
  Choice Score(const std::string& query, int32_t total) {
    Choice choice;
    Parsed parsed = Parse(query);
    EXPECT_EQ(parsed.status, B_OK) << query << "\n" << LogText();
    if (parsed.status != B_OK) return choice;
    FSO* index = nullptr;
    DirKeyRange range;
    RecursiveScoreParseTree(volume, total, parsed.tree, &choice.score, &index, &range);
    choice.index = IndexName(index);
    choice.range = RangeText(range, index != nullptr ? index->index.indexType : B_STRING_TYPE);
    // The keys of the range belong to the caller and are freed by the type of the index. Without
    // an index the range is unbounded and holds no keys.
    if (index != nullptr) FreeKeyRangeKeys(volume, &range, index->index.indexType);
    FreeTree(parsed);
    return choice;
  }

  // The tests compare colour and rating by address with the index a search returns.
  FSO* colour = nullptr;
  FSO* rating = nullptr;
  FSO* keywords = nullptr;
  FSO* weight = nullptr;
};

// The range is written as direction, then bounds: a square bracket includes the key, a round one
// excludes it, and a star means no bound on that side. So "desc (3, 8]" walks downwards from 8 and
// stops before 3.
struct ScoreCase {
  std::string query;
  std::string index;
  int32_t score;
  std::string range;
};

TEST_F(IndexChoice, ScoresAndRangesTable) {
  // A pattern scores 62 for each byte before its first wildcard plus 32, capped at 1024:
  // report*.txt gives 6 * 62 + 32 = 404, while 26 letters would give 1644 and are cut. The upper
  // key is that prefix with its last byte raised by one, so report ends at reporu. On different
  // indices AND keeps the higher score, the right side on a tie, and OR keeps neither. On one
  // index AND narrows the range and keeps the higher score, OR widens it and keeps the lower,
  // except that bounds that cross, as in (10, 5), score 1024.
  const std::vector<ScoreCase> cases = {
      // Comparisons by relation.
      {"colour == red", "colour", 1024, "asc [red, red]"},
      {"colour == report*.txt", "colour", 6 * 62 + 32, "asc [report, reporu]"},
      {"colour == *.txt", "colour", 32, "asc (*, *)"},
      {"colour == \\*x", "colour", 32, "asc (*, *)"},
      {"colour == ab?", "colour", 2 * 62 + 32, "asc [ab, ac]"},
      {"colour == a\xFF*", "colour", 2 * 62 + 32, "asc [a\xFF, b]"},  // 0xFF cannot grow: dropped
      {"colour == \xFF\xFF*", "colour", 2 * 62 + 32, "asc [\xFF\xFF, *)"},
      {"colour == abcdefghijklmnopqrstuvwxyz*", "colour", 1024, "asc [abcdefghijklmnopqrstuvwxyz, abcdefghijklmnopqrstuvwxy{]"},
      {"colour == \"\"", "colour", 1024, "asc [, ]"},
      {"colour != red", "colour", 16, "asc (*, *)"},
      {"rating == 3", "rating", 1024, "asc [3, 3]"},
      {"rating == 12abc", "rating", 1024, "asc [12, 12]"},
      {"rating > 3", "rating", 924, "asc (3, *)"},  // (1000 - 100) * 992 / 1000 + 32
      {"rating >= 3", "rating", 924, "asc [3, *)"},
      {"rating < 3", "rating", 924, "desc (*, 3)"},
      {"rating <= 3", "rating", 924, "desc (*, 3]"},
      {"<> rating", "rating", 924, "asc (*, *)"},
      {"rating <> 3", "rating", 924, "asc (*, *)"},
      {">< rating", "none", 0, "asc (*, *)"},
      {"!(rating < 3)", "rating", 924, "asc [3, *)"},
      {"weight > 2.5", "weight", 1024, "asc (2.5, *)"},  // an empty index: (1000 - 0) * 992 / 1000 + 32
      {"keywords == green", "keywords", 1024, "asc [green, green]"},
      {"nothing == 1", "none", 0, "asc (*, *)"},
      // AND and OR of different indices.
      {"colour == red && rating == 3", "rating", 1024, "asc [3, 3]"},
      {"rating == 3 && colour == red", "colour", 1024, "asc [red, red]"},
      {"rating > 3 && colour == red", "colour", 1024, "asc [red, red]"},
      {"colour == re* && rating > 3", "rating", 924, "asc (3, *)"},
      {"rating > 3 && nothing == 1", "rating", 924, "asc (3, *)"},
      {"colour == red || rating > 1", "none", 0, "asc (*, *)"},
      {"colour == red || nothing == 1", "none", 0, "asc (*, *)"},
      // AND and OR on one index.
      {"rating > 10 && rating < 5", "rating", 1024, "desc (10, 5)"},
      {"rating >= 3 || rating < 1", "rating", 924, "desc (*, *)"},
      {"rating > 3 && rating <= 8", "rating", 924, "desc (3, 8]"},
      {"rating >= 3 && rating > 3", "rating", 924, "asc (3, *)"},
      {"rating >= 3 || rating > 3", "rating", 924, "asc [3, *)"},
      {"rating > 2 && rating > 5", "rating", 924, "asc (5, *)"},
      {"rating > 2 || rating > 5", "rating", 924, "asc (2, *)"},
      {"rating == 4 || rating == 7", "rating", 1024, "asc [4, 7]"},
      {"rating == 4 && rating <= 4", "rating", 1024, "desc [4, 4]"},
      {"rating == 4 && rating < 4", "rating", 1024, "desc [4, 4)"},
      {"rating != 4 && rating == 5", "rating", 1024, "asc [5, 5]"},
      {"colour == ab* && colour == abc*", "colour", 3 * 62 + 32, "asc [abc, abd]"},
      {"colour == ab* || colour == c*", "colour", 32 + 62, "asc [ab, d]"},
  };
  for (const ScoreCase& c : cases) {
    Choice choice = Score(c.query, 1000);
    EXPECT_EQ(choice.index, c.index) << c.query;
    EXPECT_EQ(choice.score, c.score) << c.query;
    EXPECT_EQ(choice.range, c.range) << c.query;
  }
}

TEST_F(IndexChoice, ScoresAtTheEdgesOfTheNameIndexSize) {
  // With a total of zero there is nothing to divide by, so a fixed middle score is expected.
  EXPECT_EQ(Score("rating > 3", 0).score, 512);     // an empty volume
  EXPECT_EQ(Score("rating > 3", 100).score, 32);    // as many entries as the name index
  // (50 - 100) * 992 / 50 + 32 is -960, which is raised to 1. Zero stays reserved for a query that
  // no index serves.
  EXPECT_EQ(Score("rating > 3", 50).score, 1);      // more: clamped to the worst score
  // (2000000000 - 100) * 992 overflows 32 bits; 991 + 32 without the overflow.
  EXPECT_EQ(Score("rating > 3", 2000000000).score, 1023);
}

TEST_F(IndexChoice, FindsTheIndexLoadedForTheCaller) {
  struct Case {
    std::string query;
    FSO* index;
    std::string range;
  };
  // No total is passed here, unlike in Score. That changes the first case: at a total of 1000
  // rating would win with 924 over 404 for report*, but against this volume's own name index,
  // rating scores lower and colour is chosen.
  const std::vector<Case> cases = {
      {"colour == report*.txt && rating > 1", colour, "asc [report, reporu]"},
      {"rating > 3", rating, "asc (3, *)"},
      {"nothing == 1", NameIndex(), "asc (*, *)"},       // no index serves: the whole name index
      {"colour == a || rating == 1", NameIndex(), "asc (*, *)"},
      {"name == f1*", NameIndex(), "asc [f1, f2]"},
      {"size > 100", SizeIndex(), "asc (100, *)"},
      {"last_modified < 5", DateIndex(), "desc (*, 5)"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.query);
    ASSERT_EQ(parsed.status, B_OK) << c.query;
    // Taken after parsing, because the tree holds references of its own to the indices it names.
    // The one extra reference expected below is then the caller's alone.
    const int before = VnodeReferences(c.index);
    // Also taken after parsing, so the tree's memory is part of the starting level and only the
    // range's keys can raise it.
    const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
    // The search runs with the indices directory held. It is released before the result is looked
    // at, since the returned reference is what keeps the index for the caller.
    FSO* indices = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
    FSO* index = nullptr;
    DirKeyRange range;
    EXPECT_EQ(FindOptimalIndexAndRange(volume, indices, parsed.tree, &index, &range), B_OK) << LogText();
    PutIndicesDirectory(volume, indices, nullptr, nullptr);
    EXPECT_EQ(index, c.index) << c.query;
    if (index == nullptr) continue;
    EXPECT_EQ(RangeText(range, index->index.indexType), c.range) << c.query;
    EXPECT_EQ(VnodeReferences(index), before + 1) << c.query;
    FreeKeyRangeKeys(volume, &range, index->index.indexType);
    // Gives back the reference the search took for the caller; without this the zero counts after
    // the loop would fail.
    kernel::put_vnode(volume->nsid, VnodeIDOf(index));
    EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes) << c.query;
    FreeTree(parsed);
  }
  // With each tree freed and each returned reference given back, nothing may still hold these
  // indices.
  EXPECT_EQ(VnodeReferences(NameIndex()), 0);
  EXPECT_EQ(VnodeReferences(colour), 0);
  EXPECT_EQ(VnodeReferences(rating), 0);
}

// The rating index could serve this query, yet the search still fails: the name index is required
// even when it would not be the one chosen.
TEST_F(IndexChoice, WithoutTheNameIndexNoQueryCanBeAnswered) {
  Parsed parsed = Parse("rating > 3");
  ASSERT_EQ(parsed.status, B_OK);
  FSO* indices = IndicesDirectory();
  FSO* name = NameIndex();
  // Done after parsing, so only the search itself meets the missing index.
  ASSERT_EQ(RemoveFSOFromDirectory(volume, name, indices), B_OK);
  kernel::ClearLog();
  // A pointer that is not null and never followed, so the null expected below must have been
  // written by the failing search.
  FSO* index = reinterpret_cast<FSO*>(8);
  DirKeyRange range;
  EXPECT_EQ(FindOptimalIndexAndRange(volume, indices, parsed.tree, &index, &range), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(index, nullptr);
  EXPECT_TRUE(range.noLowKey && range.noHighKey);
  EXPECT_EQ(LogCount("KOMU:GetIndexFSO: unable to find name index in"), 1) << LogText();
  EXPECT_EQ(VnodeReferences(rating), 1);  // the tree's own reference only
  // Puts the name index back, so the volume is complete again when the test ends.
  ASSERT_EQ(AddFreshFSOToDirectory(volume, name, indices), B_OK);
}

// Texts of eight bytes and more live out of line: converting the value and
// copying it for the lower bound each take a block. A failure of either is
// reported, and the range stays one that holds every match.
TEST_F(IndexChoice, FailedConversionsKeepARangeThatHoldsEveryMatch) {
  struct Case {
    int allocation;
    std::string message;
    std::string range;
  };
  // The number says which allocation fails, counted from the call. When the first fails there is
  // no value and both bounds stay open; when the second fails only the lower bound is lost, as the
  // upper one uses the converted value itself. The third is never reached, so that case shows the
  // undisturbed result.
  const std::vector<Case> cases = {
      {1, "KOMU:RecursiveScoreParseTree: Conversion of \"longcolourname\" to type " + std::string(TypeCodeAsString(B_STRING_TYPE)) + " failed, using zero instead.  Was looking at attribute \"colour\".",
       "asc (*, *)"},
      {2, "KOMU:RecursiveScoreParseTree: Copying thing of type " + std::string(TypeCodeAsString(B_STRING_TYPE)) + " failed, using zero instead.  Was looking at attribute \"colour\".",
       "asc (*, longcolourname]"},
      {3, "", "asc [longcolourname, longcolourname]"},
  };
  Parsed parsed = Parse("colour == longcolourname");
  ASSERT_EQ(parsed.status, B_OK);
  for (const Case& c : cases) {
    const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
    kernel::ClearLog();
    kernel::PoolFailAllocation(c.allocation);
    int32_t score = 0;
    FSO* index = nullptr;
    DirKeyRange range;
    RecursiveScoreParseTree(volume, 1000, parsed.tree, &score, &index, &range);
    // Must come before anything else allocates: in the last case the fault has not struck yet and
    // would hit a later, unrelated allocation.
    kernel::PoolResetFaults();
    EXPECT_EQ(index, colour);
    // The score stays that of an equality even when the range had to be left open.
    EXPECT_EQ(score, 1024);
    EXPECT_EQ(RangeText(range, B_STRING_TYPE), c.range) << c.allocation;
    // An empty message means no failure is expected, and the comparison then passes without
    // looking at the log.
    EXPECT_EQ(c.message.empty() ? 1 : LogCount(c.message), 1) << LogText();
    FreeKeyRangeKeys(volume, &range, B_STRING_TYPE);
    EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes) << c.allocation;
  }
}

TEST_F(IndexChoice, CorruptNodesAreReportedAsBugs) {
  ExpectBugLines();
  // Built by hand on the stack, since a parsed query does not yield such a kind. It owns nothing
  // and must not go to FreeTree.
  ParseTreeNode bogus = {};
  bogus.nodeKind = 7;
  int32_t score = -1;
  FSO* index = nullptr;
  DirKeyRange range;
  RecursiveScoreParseTree(volume, 10, &bogus, &score, &index, &range);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(index, nullptr);
  EXPECT_EQ(LogCount("KOMU:RecursiveScoreParseTree: Bug!  Unknown logic operation type of 7."), 1);
  EXPECT_FALSE(DoesParseTreeUseAttribute(&bogus, "colour"));
  EXPECT_EQ(LogCount("KOMU:DoesParseTreeUseAttribute: Bug!  Shouldn't get here, corrupt parse tree?"), 1);

  // The index here is usable and the relation alone is wrong, so the null index and zero score
  // come from rejecting the relation.
  ParseTreeNode comparison = {};
  comparison.nodeKind = PARSE_NODE_COMPARISON;
  comparison.comparison.relation = 9;
  comparison.comparison.attributeName = "rating";
  comparison.comparison.index = rating;
  RecursiveScoreParseTree(volume, 10, &comparison, &score, &index, &range);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(index, nullptr);
  EXPECT_EQ(LogCount("KOMU:RecursiveScoreParseTree: Bug!  Unknown comparison type of 9."), 1);
}

// An index whose type has no comparison function cannot combine ranges:
// reported, and the whole index is walked.
TEST_F(IndexChoice, RangesOfATypeWithoutComparisonAreNotCombined) {
  FSO* odd = NewIndex("odd", B_INT32_TYPE, false);
  odd->index.indexType = B_RAW_TYPE;  // no such index can be made; this one pretends
  Parsed parsed = Parse("odd > 1 && odd < 5");
  ASSERT_EQ(parsed.status, B_OK);
  kernel::ClearLog();
  const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
  int32_t score = 0;
  FSO* index = nullptr;
  DirKeyRange range;
  RecursiveScoreParseTree(volume, 1000, parsed.tree, &score, &index, &range);
  EXPECT_EQ(index, odd);
  EXPECT_EQ(score, 1024);  // the right side's: an empty index
  EXPECT_TRUE(range.noLowKey && range.noHighKey);
  EXPECT_EQ(LogCount("KOMU:RecursiveScoreParseTree: Conversion of "), 2);  // the values cannot be read either
  EXPECT_EQ(LogCount("KOMU:RecursiveScoreParseTree: No comparison function found!  Using whole range instead of combining ranges.  For " +
                     std::string(FSOAsString(odd)) + "."),
            1)
      << LogText();
  // The range was not freed first: with both bounds open it must hold no keys, so memory is
  // already back at the level taken after parsing.
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes);
  FreeTree(parsed);
  // Restores the real type, so whatever handles the index afterwards sees the type it was made
  // with.
  odd->index.indexType = B_INT32_TYPE;
}

// Names must match whole, so neither "colou" nor "c" finds colour. Both sides of AND and OR are
// searched, as is a bare existence test, and attributes without an index, such as b and y, count
// as well.
TEST_F(IndexChoice, DoesParseTreeUseAttributeTable) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"colour == red", "colour", true},
      {"colour == red", "colou", false},
      {"a == 1 && (b == 2 || <> colour)", "colour", true},
      {"a == 1 && (b == 2 || <> colour)", "b", true},
      {"a == 1 && (b == 2 || <> colour)", "c", false},
      {"!(x > 1 || y < 2)", "y", true},
      {"size > 1", "name", false},
  };
  for (const auto& [query, attribute, uses] : cases) {
    Parsed parsed = Parse(query);
    ASSERT_EQ(parsed.status, B_OK);
    EXPECT_EQ(DoesParseTreeUseAttribute(parsed.tree, attribute.c_str()), uses) << query << " / " << attribute;
  }
  // A missing tree uses no attribute and is a valid argument.
  EXPECT_FALSE(DoesParseTreeUseAttribute(nullptr, "colour"));
}

}  // namespace
