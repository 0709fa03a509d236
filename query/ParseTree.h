// Query texts into parse trees: the tokenizer, which cuts a query into
// tokens kept with their texts in one block (the tokenized query record),
// and the recursive-descent parser, which builds a tree of AND, OR and
// comparison nodes. A '!' is never kept as a node: it is pushed down into the
// comparisons at once (De Morgan), so a finished tree holds only AND, OR and
// comparison nodes. While parsing, each comparison loads the index of its
// attribute and keeps it until PutVnodeParseTree or FreeParseTree, so that
// the index choice (query/IndexChoice.h) can read the indices' sizes.
//
// Grammar ("&&" binds tighter than "||"; both associate to the right):
//   expression        := simpler-expression [ "||" expression ]
//   simpler-expression:= term [ "&&" simpler-expression ]
//   term              := "(" expression ( ")" | end )  |  "!" term  |  comparison
//   comparison        := ( "<>" | "><" ) string  |  string relation string
//
// Tokenized query record (one pool block, zero-filled before use):
//   field      | width                      | meaning
//   tokenCount | signed 32                  | tokens, the end token included
//   textSize   | signed 32                  | bytes of token text, each NUL counted
//   tokens     | tokenCount x QueryToken     | the tokens in order
//   text area  | textSize                   | the texts of string tokens, back to back
// Parse tree nodes point into the text area: the record outlives its tree.
//
// Parse tree node: every node is one pool block of sizeof(ParseTreeNode),
// zero-filled when made; nodeKind is set to PARSE_NODE_FREED just before the
// block goes back to the pool.
//
// Thread safety: parsing works on blocks no other thread sees. The caller
// holds the indices directory (read-locked) for the whole parse; the parser
// looks indices up in it without locking it again. A finished tree may be
// evaluated by several threads at once (query/QueryMatch.h); only the
// comparison cache changes then, under the node's cacheBusy flag.
//
// Invariants:
//   1. The last token of a record is QUERY_TOKEN_END, and it is the only end token.
//   2. A token's text is set exactly for QUERY_TOKEN_STRING.
//   3. A comparison's relation is 0..7, and 7 - r is the opposite of relation r.
//   4. A comparison holding an index holds exactly one vnode reference to it.
//   5. Every node of a tree is reachable from its root exactly once.
#pragma once

#include <cstdint>

#include "avldup/AVLDupTree.h"
#include "kernel/KernelTypes.h"

struct DiskVolume;
struct FSO;

// Token codes. Relations come first: for every relation r, 7 - r is the
// opposite relation (== and !=, > and <=, < and >=, <> and ><).
enum QueryTokenCode : int32_t {
  QUERY_TOKEN_EQUAL = 0,             // "==" or "=": for texts a pattern match
  QUERY_TOKEN_GREATER = 1,           // ">"
  QUERY_TOKEN_LESS = 2,              // "<"
  QUERY_TOKEN_EXISTS = 3,            // "<>": the attribute exists
  QUERY_TOKEN_NOT_EXISTS = 4,        // "><": the attribute does not exist
  QUERY_TOKEN_GREATER_OR_EQUAL = 5,  // ">="
  QUERY_TOKEN_LESS_OR_EQUAL = 6,     // "<="
  QUERY_TOKEN_NOT_EQUAL = 7,         // "!=": for texts does not match the pattern
  QUERY_TOKEN_STRING = 8,            // a word or a quoted text
  QUERY_TOKEN_OPEN = 9,              // "("
  QUERY_TOKEN_CLOSE = 10,            // ")"
  QUERY_TOKEN_AND = 11,              // "&&"
  QUERY_TOKEN_OR = 12,               // "||"
  QUERY_TOKEN_NOT = 13,              // "!"
  QUERY_TOKEN_END = 14,              // end of the query; always the last token
};
constexpr int32_t LAST_RELATION_CODE = QUERY_TOKEN_NOT_EQUAL;
inline bool IsRelationCode(int32_t code) { return code >= 0 && code <= LAST_RELATION_CODE; }

struct QueryToken {
  int32_t code;      // QueryTokenCode
  const char* text;  // QUERY_TOKEN_STRING only: a NUL-terminated text in the text area
};

struct TokenizedQuery {
  int32_t tokenCount;  // the end token included
  int32_t textSize;    // bytes of the text area
  // tokenCount QueryToken records follow, then textSize bytes of text.
};

inline QueryToken* QueryTokens(TokenizedQuery* record) {
  return reinterpret_cast<QueryToken*>(record + 1);
}
inline const QueryToken* QueryTokens(const TokenizedQuery* record) {
  return reinterpret_cast<const QueryToken*>(record + 1);
}
inline char* QueryTextArea(TokenizedQuery* record) {
  return reinterpret_cast<char*>(QueryTokens(record) + record->tokenCount);
}
static_assert(sizeof(TokenizedQuery) % alignof(QueryToken) == 0, "tokens follow the header aligned");

enum ParseNodeKind : int32_t {
  PARSE_NODE_AND = 0,
  PARSE_NODE_OR = 1,
  PARSE_NODE_COMPARISON = 2,
  PARSE_NODE_FREED = 3,  // marks a node on its way back to the pool
};

struct ParseTreeNode {
  int32_t nodeKind;  // ParseNodeKind
  union {
    struct {
      ParseTreeNode* left;
      ParseTreeNode* right;
    } logic;  // PARSE_NODE_AND, PARSE_NODE_OR
    struct {
      int32_t relation;            // 0..7 (QueryTokenCode); negation rewrites it
      const char* attributeName;   // in the tokenized query record
      FSO* index;                  // the attribute's index, held loaded, or nullptr
      uint32_t indexType;          // copy of the index's indexType (0 without index)
      int32_t elementSize;         // copy of the index's elementSize (0 without index)
      uint8_t multipleKeywords;    // copy of the index's flag (0 without index)
      const char* valueText;       // in the record; nullptr for the unary "<>" and "><"
      // The comparison cache (query/QueryMatch.h), guarded by cacheBusy:
      ThingRecord valueThing;      // valueText as a thing of valueThingType
      AVLDupCompareFunction compareFunction;  // for that type; nullptr: every test fails
      uint32_t valueThingType;     // type the cache was built for
      int32_t valueThingSize;      // AVLDupGetThingTypeSize(valueThingType)
      uint8_t cacheValid;          // the four fields above were built
      uint8_t cacheBusy;           // set (atomically) by the thread using the cache
    } comparison;  // PARSE_NODE_COMPARISON
  };
};

// ---- Tokenizing -----------------------------------------------------------------
// The tokenized record of query (NUL-terminated), one block from the
// volume's pool that the caller gives back with poolFree. nullptr when out of
// memory (reported).
TokenizedQuery* StringToTokenizedQueryRecord(DiskVolume* volume, const char* query);
// One pass over query. counting: fills only tokenCount and textSize of
// record (which may be just a header). Otherwise record was sized from a
// counting pass over the same text and holds its two counts; the tokens and
// texts are written, and a disagreement with the counts is reported as a bug
// (the pass never writes past the counted sizes).
void TokenizeOrCount(const char* query, TokenizedQuery* record, bool counting);

// ---- Parsing -----------------------------------------------------------------------
// Each rule starts at *position. 0: *tree is the new tree and *position is the
// token after the last one used. Otherwise a status (B_NO_MEMORY, or
// B_BAD_VALUE for a syntax error), reported where it was found and once by
// each enclosing rule; *tree is nullptr, *position unchanged, nothing is held.
// indicesDirectory: held read-locked by the caller (nullptr: comparisons get
// no index). The caller of TokensToParseTree starts at 0 and checks that the
// position it gets back is that of the end token (tokenCount - 1).
// Nesting (brackets, '!', and chains of "&&" and "||") deeper than
// MAX_QUERY_NESTING is refused with B_BAD_VALUE, so that no query text can
// exhaust the stack of the parser or of the tree walks.
constexpr int MAX_QUERY_NESTING = 2000;
status_t TokensToParseTree(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                           int32_t* position, ParseTreeNode** tree);
status_t ParseSimplerExpression(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                                int32_t* position, ParseTreeNode** tree);
status_t ParseTerm(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                   int32_t* position, ParseTreeNode** tree);
status_t ParseComparison(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                         int32_t* position, ParseTreeNode** tree);

// Rewrites tree into its negation: each relation r becomes 7 - r, AND and OR
// swap. Nothing for nullptr.
void NegateParseTree(ParseTreeNode* tree);
// Releases every index the tree holds and gives every node back to the pool.
// Nothing for nullptr. The tokenized query record is not touched.
void FreeParseTree(DiskVolume* volume, ParseTreeNode* tree);
// Releases every index the tree holds (and clears it); the nodes stay, with
// their copies of index type, element size and multiple-keywords flag.
void PutVnodeParseTree(DiskVolume* volume, ParseTreeNode* tree);
