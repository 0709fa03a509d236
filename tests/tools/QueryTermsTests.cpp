// The host side's reading of which attributes a query compares: a table of
// query texts, the file system's tokenizing rules at their edges included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "control/QueryTerms.h"
#include "query/ParseTree.h"
#include "support/VolumeFixture.h"

namespace {

TEST(QueryTerms, NamesEveryStoredAttributeAComparisonUses) {
  struct Case {
    const char* query;
    bool stored;  // compares an attribute other than name, size, last_modified
  } cases[] = {
      {"name==\"*.mp3\"", false},
      {"size>1000 && last_modified<5", false},
      {"(name==a || size==1) && !(last_modified>=3)", false},
      {"\"name\"==x", false},                 // a quoted attribute name is the same name
      {"<> name", false},                      // the unary form
      {"name <> x", false},                    // the binary form of <>: the value is ignored
      {"size>=1&&name<=b", false},             // no spaces needed
      {"secret==\"a*\"", true},
      {"name==a || secret==b", true},
      {"<>secret", true},
      {"><  secret", true},
      {"!(rating>3)", true},
      {"Name==a", true},                       // names are compared byte for byte
      {"name==\"x\\\" || secret==\\\"y\"", false},  // \" inside a quoted text does not end it
      {"name==\"unterminated || secret==b", false},  // the end of the query closes the text
      {"name==x|| secret ==y", true},          // a word ends at '|'
      {"name=\"a\"&secret==b", true},          // a lone '&' starts a word: the query is refused, but read broadly
      {"size==1 && size==2 secret==3", true},  // leftover tokens: read broadly too
      {"== x", true},                          // a relation with nothing before it
      {"name== size", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(komuctl::QueryNamesStoredAttributes(c.query), c.stored) << c.query;
}

TEST(QueryTerms, ReadsOnlyUpToTheFirstNul) {
  std::string query = "name==a";
  query += '\0';
  query += " || secret==b";
  EXPECT_FALSE(komuctl::QueryNamesStoredAttributes(query));
}

// The attribute names of the comparisons in a parse tree.
void CollectNames(const ParseTreeNode* tree, std::vector<std::string>* names) {
  if (tree == nullptr) return;
  if (tree->nodeKind == PARSE_NODE_COMPARISON) {
    names->push_back(tree->comparison.attributeName);
    return;
  }
  CollectNames(tree->logic.left, names);
  CollectNames(tree->logic.right, names);
}

class QueryTermsAgainstTheParser : public VolumeFixture {};

// Random texts from fragments that the tokenizer treats at its edges: every
// text the file system accepts must be read exactly as its parser reads it.
TEST_F(QueryTermsAgainstTheParser, AgreesOnEveryQueryTheFileSystemAccepts) {
  const char* fragments[] = {"name", "size", "last_modified", "secret", "\"name\"", "\"se\\\"cret\"", "x",
                             "==",   "=",    "!=",   "<",  ">",   "<=",   ">=",   "<>",   "><",   "&&",   "||",
                             "!",    "(",    ")",    " ",  "&",   "|",    "\"",   "\\",  "\t",  "1"};
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string query;
    int pieces = 1 + static_cast<int>(random() % 9);
    for (int i = 0; i < pieces; ++i) query += fragments[random() % (sizeof fragments / sizeof fragments[0])];
    kernel::ClearLog();
    TokenizedQuery* record = StringToTokenizedQueryRecord(volume, query.c_str());
    ASSERT_NE(record, nullptr);
    int32_t position = 0;
    ParseTreeNode* tree = nullptr;
    status_t status = TokensToParseTree(volume, nullptr, record, &position, &tree);
    if (status == B_OK && position == record->tokenCount - 1) {
      ++accepted;
      std::vector<std::string> names;
      CollectNames(tree, &names);
      bool stored = false;
      for (const std::string& name : names) stored = stored || (name != "name" && name != "size" && name != "last_modified");
      EXPECT_EQ(komuctl::QueryNamesStoredAttributes(query), stored) << query;
    }
    FreeParseTree(volume, tree);
    volume->poolFree(volume->poolHandle, record);
  }
  EXPECT_GT(accepted, 500);  // the fragments make enough valid queries to compare
}

}  // namespace
