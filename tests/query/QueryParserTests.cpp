// Query texts into tokens and parse trees: every token, quoting, precedence,
// brackets, '!' pushed down over AND and OR, every message of the parser,
// the indices the comparisons hold, and allocation failures at every step.
#include "QueryFixture.h"

namespace {

// Adds one helper to the shared fixture. Tokens runs the tokenizer alone and renders its record as
// text, while the tests of trees, messages and positions mostly go through Parse, which hands back
// status, tree, record and the position where parsing stopped.
class QueryParser : public QueryFixture {
 protected:
  std::string Tokens(const std::string& query) {
    TokenizedQuery* record = StringToTokenizedQueryRecord(volume, query.c_str());
    // Each expected text in the table ends in END, so this answer can match no row and a failed
    // allocation shows up as a mismatch.
    if (record == nullptr) return "no record";
    // Rendered while the record is still allocated: the token texts point into the record's own
    // block, which is freed before the return.
    std::string text = TokensText(record);
    // The text area holds exactly the texts, back to back.
    int32_t textBytes = 0;
    for (int32_t i = 0; i < record->tokenCount; i++) {
      const QueryToken& token = QueryTokens(record)[i];
      if (token.code != QUERY_TOKEN_STRING) continue;
      // This compares pointers, not contents. Each text must begin right after the terminator of
      // the one before: for a==b, "a" sits at offset 0 and "b" at offset 2.
      EXPECT_EQ(token.text, QueryTextArea(record) + textBytes) << query;
      // The one extra byte is the terminating zero, so the empty quoted string still takes one
      // byte of the text area.
      textBytes += static_cast<int32_t>(strlen(token.text)) + 1;
    }
    // Equality rules out slack as well as overrun: a==b must give a textSize of exactly 4.
    EXPECT_EQ(textBytes, record->textSize) << query;
    volume->poolFree(volume->poolHandle, record);
    return text;
  }
};

// Operators take the longest match from the left, so x===y gives == and then a lone =, which is
// also rendered as ==. A space splits an operator: "< =" is two tokens. A closing quote is
// optional, and without it the text runs to the end of the query, trailing space included.
TEST_F(QueryParser, TokenizerTable) {
  // Both columns are C++ literals, so the escapes need undoing before a row is read. In the row
  // about backslashes the query holds a, two backslashes, a quote and b between quotes; the first
  // backslash stays as a byte and the second turns the quote into text, leaving a, backslash,
  // quote, b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "END"},
      {" \t\n\v\f\r", "END"},
      {"a==b", "\"a\" == \"b\" END"},
      {"a=b", "\"a\" == \"b\" END"},
      {"a>b a<b a<>b a><b a>=b a<=b a!=b", "\"a\" > \"b\" \"a\" < \"b\" \"a\" <> \"b\" \"a\" >< \"b\" \"a\" >= \"b\" \"a\" <= \"b\" \"a\" != \"b\" END"},
      {"(a)&&(b)||!c", "( \"a\" ) && ( \"b\" ) || ! \"c\" END"},
      {"rating>=3", "\"rating\" >= \"3\" END"},  // no spaces needed
      {"a < = b", "\"a\" < == \"b\" END"},
      {"a & b", "\"a\" \"&\" \"b\" END"},         // a single ampersand starts a word
      {"a | b", "\"a\" \"|\" \"b\" END"},
      {"&x |y", "\"&x\" \"|y\" END"},
      {"a=\"hello world\"", "\"a\" == \"hello world\" END"},
      {"\"\"", "\"\" END"},                       // the empty quoted string
      {"\"unterminated ( && ", "\"unterminated ( && \" END"},
      {"\"say \\\"hi\\\"\"", "\"say \"hi\"\" END"},   // backslash quote: a quote in the text
      {"\"a\\\\\"b\"", "\"a\\\"b\" END"},             // backslashes cannot be escaped
      {"\"a\\b\"", "\"a\\b\" END"},                    // any other backslash is an ordinary byte
      {"we\"ird", "\"we\"ird\" END"},                  // quotes inside a word are ordinary
      {"name==*.txt", "\"name\" == \"*.txt\" END"},
      {"caf\xC3\xA9\xA0=x", "\"caf\xC3\xA9\xA0\" == \"x\" END"},  // bytes 0x80 and up are never space
      {"a!b", "\"a\" ! \"b\" END"},
      {"x===y", "\"x\" == == \"y\" END"},
      {"<><", "<> < END"},
  };
  // PrintToString escapes control bytes and high bytes, which keeps a failing row readable.
  for (const auto& [query, tokens] : cases) EXPECT_EQ(Tokens(query), tokens) << testing::PrintToString(query);
}

// The trees have no NOT node. A '!' swaps AND with OR and replaces each operator by its opposite:
// == with !=, < with >=, > with <=, <> with ><. It covers just the next term, so in "!a>=b && c=d"
// the second comparison stays as written, and a second '!' cancels the first.
TEST_F(QueryParser, TreeTable) {
  // The same <> or >< token is unary when it starts a term and binary when it follows a word,
  // which is why "<> colour" prints without a left operand.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name == *.txt", "{name == \"*.txt\"}"},
      {"a=1&&b=2||c=3", "OR(AND({a == \"1\"}, {b == \"2\"}), {c == \"3\"})"},
      {"a=1||b=2&&c=3", "OR({a == \"1\"}, AND({b == \"2\"}, {c == \"3\"}))"},
      {"a=1&&b=2&&c=3", "AND({a == \"1\"}, AND({b == \"2\"}, {c == \"3\"}))"},  // right association
      {"a=1||b=2||c=3", "OR({a == \"1\"}, OR({b == \"2\"}, {c == \"3\"}))"},
      {"(a=1||b=2)&&c=3", "AND(OR({a == \"1\"}, {b == \"2\"}), {c == \"3\"})"},
      {"((a>1))", "{a > \"1\"}"},
      {"(a=1 || b=2", "OR({a == \"1\"}, {b == \"2\"})"},  // the end closes the bracket
      {"!(a == 1 && b < 2)", "OR({a != \"1\"}, {b >= \"2\"})"},
      {"!(a > 1 || b <= 2)", "AND({a <= \"1\"}, {b > \"2\"})"},
      {"!!(a == 1 && b < 2)", "AND({a == \"1\"}, {b < \"2\"})"},
      {"!a<>b", "{a >< \"b\"}"},
      {"!a>=b && c=d", "AND({a < \"b\"}, {c == \"d\"})"},
      {"<> colour", "{<> colour}"},
      {">< colour", "{>< colour}"},
      {"! <> colour", "{>< colour}"},
      {"colour <> anything", "{colour <> \"anything\"}"},
      {"\"two words\" = \"x y\"", "{two words == \"x y\"}"},
  };
  for (const auto& [query, tree] : cases) {
    Parsed parsed = Parse(query);
    // A fatal check, because the lines below use the tree and the record of a successful parse.
    ASSERT_EQ(parsed.status, B_OK) << query << "\n" << LogText();
    EXPECT_EQ(TreeText(parsed.tree), tree) << query;
    // A complete parse stops on the end token without consuming it. "((a>1))" has 8 tokens and
    // must stop at index 7; in the row with the unclosed bracket the end token closes the bracket
    // and is still left in place.
    EXPECT_EQ(parsed.position, parsed.record->tokenCount - 1) << query;
  }
}

struct ErrorCase {
  std::string query;
  status_t status;
  std::vector<std::string> lines;  // the parser's messages, in order
};

// Each parse function adds its own line as the failure unwinds, innermost first. For "(" the chain
// runs through all four functions at index 1, then ParseTerm reports the bracket, and the outer
// levels follow at index 0. For "!" the inner chain is shorter, because ParseTerm looks for
// another term directly rather than for a whole expression.
TEST_F(QueryParser, EverySyntaxMessageAndItsChain) {
  // These prefixes stop just before the index, and each case appends the number and the full stop.
  // The number is the token where that function began, not where the fault lies: for "a & b"
  // ParseComparison names index 1 but ParseTerm names index 0.
  const std::string comparison = "KOMU:ParseTerm: Didn't find a comparison equation (and it can't be anything else but that) at index ";
  const std::string noTerm = "KOMU:ParseSimplerExpression: Couldn't find a term starting at token ";
  const std::string noSimple = "KOMU:TokensToParseTree: Couldn't find even a simple expression starting at token ";
  const std::vector<ErrorCase> cases = {
      {"", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 0.", comparison + "0.",
        noTerm + "0.", noSimple + "0."}},
      {"   ", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 0.", comparison + "0.",
        noTerm + "0.", noSimple + "0."}},
      {"<> )", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the string token after the unary operator, should be one at index 1.",
        comparison + "0.", noTerm + "0.", noSimple + "0."}},
      {"a & b", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find a comparison relation token at index 1.", comparison + "0.",
        noTerm + "0.", noSimple + "0."}},
      {"a < = b", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the right hand string token at index 2.", comparison + "0.",
        noTerm + "0.", noSimple + "0."}},
      {"(a=1 b=2)", B_BAD_VALUE,
       {"KOMU:ParseTerm: Didn't find a matching closing ')' (or end of the query which counts as a closing bracket too) after the expression.  Starting looking at index 4, opening bracket was found earlier at index 0.",
        noTerm + "0.", noSimple + "0."}},
      {"(", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 1.", comparison + "1.",
        noTerm + "1.", noSimple + "1.",
        "KOMU:ParseTerm: Didn't find an expression after the '(' token, starting looking at index 1.",
        noTerm + "0.", noSimple + "0."}},
      {"!", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 1.", comparison + "1.",
        "KOMU:ParseTerm: Didn't find a term after the '!' token, starting looking at index 1.", noTerm + "0.",
        noSimple + "0."}},
      {"a=1 && ", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 4.", comparison + "4.",
        noTerm + "4.",
        "KOMU:ParseSimplerExpression: Couldn't find a simpler expression after the AND (&&) token, starting at index 4.",
        noSimple + "0."}},
      {"a=1 || ", B_BAD_VALUE,
       {"KOMU:ParseComparison: Didn't find the left hand string token at index 4.", comparison + "4.",
        noTerm + "4.", noSimple + "4.",
        "KOMU:TokensToParseTree: Couldn't find an expression after the OR (||) token, starting at index 4."}},
  };
  for (const ErrorCase& c : cases) {
    kernel::ClearLog();
    Parsed parsed = Parse(c.query);
    EXPECT_EQ(parsed.status, c.status) << c.query;
    EXPECT_EQ(parsed.tree, nullptr) << c.query;
    // The position stays at the start even when tokens were already matched: "a=1 && " fails at
    // index 4 and still answers 0.
    EXPECT_EQ(parsed.position, 0) << c.query;
    // The whole list is compared, so a missing, extra or reordered message fails the case, and so
    // does a wrong index.
    EXPECT_EQ(LinesOf({"ParseComparison", "ParseTerm", "ParseSimplerExpression", "TokensToParseTree"}), c.lines)
        << c.query;
  }
}

// A closing bracket without an opening one ends the parse there: the caller
// sees the leftover tokens.
TEST_F(QueryParser, StrayClosingBracketLeavesTokens) {
  Parsed parsed = Parse("a == 1 ) || b == 2");
  ASSERT_EQ(parsed.status, B_OK);
  EXPECT_EQ(TreeText(parsed.tree), "{a == \"1\"}");
  // Index 3 is the stray bracket itself, after a, == and 1. The status is B_OK, so only a position
  // short of the end token, index 8 here, tells a caller that part of the query was not parsed.
  EXPECT_EQ(parsed.position, 3);
  EXPECT_EQ(parsed.record->tokenCount - 1, 8);
}

TEST_F(QueryParser, ComparisonsHoldTheirIndicesUntilReleased) {
  FSO* colour = NewIndex("colour", B_STRING_TYPE, false);
  FSO* keywords = NewIndex("keywords", B_STRING_TYPE, true);
  FSO* rating = NewIndex("rating", B_INT32_TYPE, false);
  // Baselines are taken after the indices are made, so the checks below measure only what the
  // parse adds and gives back.
  const int colourBefore = VnodeReferences(colour);
  const int ratingBefore = VnodeReferences(rating);
  kernel::ClearLog();
  // AND associates to the right, so the tree is AND(colour, AND(OR(rating, keywords), AND(nothing,
  // colour))). The pointer paths below follow that shape.
  Parsed parsed = Parse("colour == red && (rating > 3 || keywords == x) && nothing == 1 && colour != blue");
  ASSERT_EQ(parsed.status, B_OK) << LogText();
  const ParseTreeNode* first = parsed.tree->logic.left;
  const ParseTreeNode* bracket = parsed.tree->logic.right->logic.left;
  const ParseTreeNode* missing = parsed.tree->logic.right->logic.right->logic.left;
  EXPECT_EQ(first->comparison.index, colour);
  EXPECT_EQ(first->comparison.indexType, B_STRING_TYPE);
  EXPECT_EQ(bracket->logic.left->comparison.index, rating);
  EXPECT_EQ(bracket->logic.left->comparison.indexType, B_INT32_TYPE);
  EXPECT_EQ(bracket->logic.left->comparison.elementSize, 4);
  EXPECT_EQ(bracket->logic.right->comparison.index, keywords);
  EXPECT_EQ(bracket->logic.right->comparison.multipleKeywords, 1);
  // An attribute without an index is still a valid comparison; it carries a null index and type 0.
  EXPECT_EQ(missing->comparison.index, nullptr);
  EXPECT_EQ(missing->comparison.indexType, 0u);
  // Two comparisons name colour and each holds a reference of its own, hence two more and not one.
  EXPECT_EQ(VnodeReferences(colour), colourBefore + 2);
  EXPECT_EQ(VnodeReferences(rating), ratingBefore + 1);
  // The missing index is reported and the parse goes on.
  EXPECT_EQ(LogCount("KOMU:GetIndexFSO: unable to find nothing index in"), 1) << LogText();

  // This gives back the index references but keeps the nodes, so first and bracket can still be
  // read below.
  PutVnodeParseTree(volume, parsed.tree);
  EXPECT_EQ(VnodeReferences(colour), colourBefore);
  EXPECT_EQ(VnodeReferences(rating), ratingBefore);
  EXPECT_EQ(first->comparison.index, nullptr);
  EXPECT_EQ(first->comparison.indexType, B_STRING_TYPE);  // the copies stay
  EXPECT_EQ(bracket->logic.right->comparison.multipleKeywords, 1);

  // A tree freed without PutVnodeParseTree releases its indices itself.
  Parsed again = Parse("rating < 2");
  ASSERT_EQ(again.status, B_OK);
  EXPECT_EQ(VnodeReferences(rating), ratingBefore + 1);
  FreeTree(again);
  EXPECT_EQ(VnodeReferences(rating), ratingBefore);
}

TEST_F(QueryParser, NestingBeyondTheLimitIsRefusedAndReleasesEverything) {
  FSO* rating = NewIndex("rating", B_INT32_TYPE, false);
  const int before = VnodeReferences(rating);
  // Taken before tokenizing, so the final comparison covers the record as well as the nodes of the
  // abandoned tree.
  const size_t bytes = kernel::PoolBytesInUse(volume->poolHandle);
  std::string deep;
  // The chain looks flat, but each || parses its right side one level deeper, so this many of them
  // go past the limit without a single bracket.
  for (int i = 0; i < MAX_QUERY_NESTING + 5; i++) deep += "rating == 1 || ";
  deep += "rating == 2";
  TokenizedQuery* record = StringToTokenizedQueryRecord(volume, deep.c_str());
  ASSERT_NE(record, nullptr);
  FSO* indices = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
  int32_t position = 0;
  ParseTreeNode* tree = nullptr;
  kernel::ClearLog();
  EXPECT_EQ(TokensToParseTree(volume, indices, record, &position, &tree), B_BAD_VALUE);
  PutIndicesDirectory(volume, indices, nullptr, nullptr);
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(position, 0);
  // The message appears once, from the level that refuses, however many levels then unwind.
  EXPECT_EQ(LogCount("Query nests deeper than"), 1);
  // The left side of each || is parsed before the right, so many comparisons on rating already
  // exist when the limit is hit, and all of their references must come back.
  EXPECT_EQ(VnodeReferences(rating), before);
  volume->poolFree(volume->poolHandle, record);
  EXPECT_EQ(kernel::PoolBytesInUse(volume->poolHandle), bytes);

  // No closing brackets are needed: the end of the query closes each open one.
  std::string brackets(MAX_QUERY_NESTING / 2, '(');
  Parsed parsed = Parse(brackets + "rating == 1");  // deep but within the limit
  EXPECT_EQ(parsed.status, B_OK);
  EXPECT_EQ(TreeText(parsed.tree), "{rating == \"1\"}");
}

// Allocation k of tokenizing and parsing fails, for k = 1, 2, ... until a
// run goes through: each failure answers B_NO_MEMORY with its message, and
// gives back every block and index reference.
TEST_F(QueryParser, EveryAllocationFailureReleasesEverything) {
  FSO* rating = NewIndex("rating", B_INT32_TYPE, false);
  // rating appears twice, once under the '!', so failures at different points leave different
  // numbers of its references to give back.
  const std::string query = "rating > 1 && !(name == a* || rating < 0) || size >= 10";
  const int before = VnodeReferences(rating);
  TokenizedQuery* record = nullptr;
  ParseTreeNode* tree = nullptr;
  status_t answer = B_OK;
  FaultRuns runs = Faults();
  runs.operation = [&] {
    // Cleared on each run, because a failure in the tokenizer returns before the parser can set it
    // and afterError expects null.
    tree = nullptr;
    record = StringToTokenizedQueryRecord(volume, query.c_str());
    // The status is stored as well as returned, since afterError reads answer.
    if (record == nullptr) return answer = B_NO_MEMORY;
    FSO* indices = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
    int32_t position = 0;
    answer = TokensToParseTree(volume, indices, record, &position, &tree);
    // Put back before the status is looked at, so success and failure both release the directory.
    PutIndicesDirectory(volume, indices, nullptr, nullptr);
    if (answer != B_OK) {
      volume->poolFree(volume->poolHandle, record);  // the record is the caller's either way
      record = nullptr;
    }
    return answer;
  };
  runs.afterError = [&](const Fault&) {
    EXPECT_EQ(answer, B_NO_MEMORY);
    EXPECT_EQ(tree, nullptr);
    // The first text belongs to a failed record, the second to a failed comparison or logic node.
    EXPECT_TRUE(LogContains("KOMU:StringToTokenizedQueryRecord: Unable to allocate ") ||
                LogContains("Out of memory when making"))
        << LogText();
    EXPECT_EQ(VnodeReferences(rating), before);
  };
  runs.afterSuccess = [&](const Fault*) {
    // The '!' has turned the inner OR into an AND and reversed both of its comparisons.
    EXPECT_EQ(TreeText(tree), "OR(AND({rating > \"1\"}, AND({name != \"a*\"}, {rating >= \"0\"})), {size >= \"10\"})");
    FreeParseTree(volume, tree);
    volume->poolFree(volume->poolHandle, record);
  };
  runs.balancedAfterUndo = true;
  // A first parse loads the indices it names (and makes their locks), which
  // then stay cached: the runs start from there.
  ASSERT_EQ(runs.operation(), B_OK) << LogText();
  // Frees the tree and record of that first parse; the next run overwrites both pointers.
  runs.afterSuccess(nullptr);
  FaultTally tally = runs.Run();
  // The record, four comparisons and three logic nodes.
  EXPECT_EQ(tally.errors[kAllocationFault], 8);
}

TEST_F(QueryParser, EachOutOfMemoryMessage) {
  struct Case {
    std::string query;
    int allocation;  // counted from the record's block (1)
    std::string message;
  };
  // A logic node is allocated after both of its operands: in "a == 1 && b == 2" the record is
  // block 1, the comparisons are 2 and 3, and the AND node is 4.
  const std::vector<Case> cases = {
      {"a == 1", 2, "KOMU:ParseComparison: Out of memory when making comparison node."},
      {"a == 1 && b == 2", 4, "KOMU:ParseSimplerExpression: Out of memory when making AND node."},
      {"a == 1 || b == 2", 4, "KOMU:TokensToParseTree: Out of memory when making OR node."},
  };
  for (const Case& c : cases) {
    kernel::ClearLog();
    kernel::PoolFailAllocation(c.allocation);
    Parsed parsed = Parse(c.query);
    // Disarmed before the checks, so a fault that was not reached cannot strike a later case.
    kernel::PoolResetFaults();
    EXPECT_EQ(parsed.status, B_NO_MEMORY) << c.query;
    EXPECT_EQ(LogCount(c.message), 1) << c.query << "\n" << LogText();
  }
}

// A writing pass over a record sized for other counts reports the
// disagreement and writes nothing past the sizes it was given.
TEST_F(QueryParser, TokenCountDisagreementIsABug) {
  ExpectBugLines("KOMU:TokenizeOrCount: Bug!");
  TokenizedQuery counts = {};
  // With true the tokenizer only counts. The record has no room behind it for tokens or text, so
  // this pass must write nothing but the two counts.
  TokenizeOrCount("a == b", &counts, true);
  // The end token counts too: a, ==, b, END. The text is two letters, each with its terminator.
  EXPECT_EQ(counts.tokenCount, 4);
  EXPECT_EQ(counts.textSize, 4);
  // Room for one token and two bytes more than the record admits to, all
  // marked, so that a write past the stated sizes shows.
  const size_t stated = sizeof(TokenizedQuery) + 2 * sizeof(QueryToken) + 3;
  // Built from 64-bit words so the record is aligned, with 7 added before the division to round up
  // to a whole word.
  std::vector<uint64_t> block((stated + sizeof(QueryToken) + 2 + 7) / 8, 0);
  memset(block.data(), 0xA5, block.size() * 8);
  auto* record = reinterpret_cast<TokenizedQuery*>(block.data());
  // The query needs 4 tokens and 4 text bytes, so stating 2 and 3 makes both areas too small at
  // once.
  record->tokenCount = 2;
  record->textSize = 3;
  kernel::ClearLog();
  TokenizeOrCount("a == b", record, false);
  EXPECT_EQ(LogCount("KOMU:TokenizeOrCount: Bug!  In second pass, wrote 4 tokens but the array was sized for 2 tokens."), 1)
      << LogText();
  EXPECT_EQ(QueryTokens(record)[0].code, QUERY_TOKEN_STRING);
  EXPECT_EQ(QueryTokens(record)[1].code, QUERY_TOKEN_EQUAL);
  // The token for b does not fit, but its letter still does and is stored; only its terminator,
  // the fourth byte, is left out.
  EXPECT_EQ(memcmp(QueryTextArea(record), "a\0b", 3), 0);
  // First byte past the stated sizes; the marks from here on must be intact.
  const auto* after = reinterpret_cast<const uint8_t*>(block.data()) + stated;
  for (size_t i = 0; i < sizeof(QueryToken) + 2; i++) EXPECT_EQ(after[i], 0xA5) << i;
}

TEST_F(QueryParser, ArgumentsOutsideTheTokensAreRefused) {
  ExpectBugLines("KOMU:ParseTerm: Bug!");
  Parsed parsed = Parse("a == 1");
  ASSERT_EQ(parsed.status, B_OK);
  // The end token is the last valid index, 3 for this query, so 4 is the first one out of range.
  int32_t position = parsed.record->tokenCount;  // past the end token
  // A non-null value that is never dereferenced, so the null check below proves that a refused
  // call clears the caller's pointer.
  ParseTreeNode* tree = reinterpret_cast<ParseTreeNode*>(8);
  kernel::ClearLog();
  EXPECT_EQ(ParseTerm(volume, nullptr, parsed.record, &position, &tree), B_BAD_VALUE);
  EXPECT_EQ(tree, nullptr);
  EXPECT_TRUE(LogContains("KOMU:ParseTerm: Bug!")) << LogText();
  position = 0;
  // The same record parses again from index 0, and without an indices directory. The position
  // moves over three tokens to the end token.
  EXPECT_EQ(ParseComparison(volume, nullptr, parsed.record, &position, &tree), B_OK);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(TreeText(tree), "{a == \"1\"}");
  // This tree was made by the direct call and is separate from the one in parsed, so it is freed
  // here.
  FreeParseTree(volume, tree);
}

}  // namespace
