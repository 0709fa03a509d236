// The recursive-descent query parser, negation and freeing of parse trees.
// Each rule works on a local position and writes the caller's position and
// tree only on success, so a failing rule leaves the caller as it was.
#include <cstring>

#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "query/ParseTree.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// What every rule needs besides its position.
struct Parser {
  DiskVolume* volume;
  // May be nullptr; comparisons are then built without an index.
  FSO* indicesDirectory;
  const TokenizedQuery* record;
  const QueryToken* tokens;
};

// The rules call each other in a circle, hence the declarations. An expression is an and-chain,
// optionally followed by || and another expression; an and-chain is a term, optionally followed by
// && and another and-chain; a term is a bracketed expression, a '!' with a term, or a comparison.
status_t ParseExpression(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree);
status_t ParseAnd(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree);
status_t ParseOneTerm(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree);

// There is no bounds check here. The rules look one token further only after the current one
// proved to be something other than the end mark, so that mark, as the last token, stops them. A
// new rule must keep to this.
inline int32_t CodeAt(const Parser& parser, int32_t position) { return parser.tokens[position].code; }

// The zeroed block gives a comparison without an index null pointers and zero type fields. Running
// out of memory is reported by the caller, which knows the rule.
ParseTreeNode* NewNode(DiskVolume* volume, int32_t kind) {
  void* block = volume->poolAllocate(volume->poolHandle, sizeof(ParseTreeNode));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof(ParseTreeNode));
  ParseTreeNode* node = static_cast<ParseTreeNode*>(block);
  node->nodeKind = kind;
  return node;
}

// Too deep a nesting is refused where it is met.
bool TooDeep(int depth, const char* rule, int32_t position) {
  // A depth equal to the limit still passes. Brackets, '!' and each && or || add a level, so a
  // long flat chain reaches the limit too. This bounds the parser's recursion and also that of
  // negating and freeing, which descend the finished tree.
  if (depth <= MAX_QUERY_NESTING) return false;
  kernel::dprintf("KOMU:%s: Query nests deeper than %d levels at index %d.\n", rule, MAX_QUERY_NESTING,
                  static_cast<int>(position));
  return true;
}

// Stores the text pointers as given, so the tokenized record must outlive the tree. A missing
// index is no error: the node is returned either way, and only a lack of memory fails.
status_t MakeComparison(const Parser& parser, int32_t relation, const char* attributeName,
                        const char* valueText, ParseTreeNode** tree) {
  ParseTreeNode* node = NewNode(parser.volume, PARSE_NODE_COMPARISON);
  if (node == nullptr) {
    kernel::dprintf("KOMU:ParseComparison: Out of memory when making comparison node.\n");
    return B_NO_MEMORY;
  }
  node->comparison.relation = relation;
  node->comparison.attributeName = attributeName;
  node->comparison.valueText = valueText;
  // Without an index the comparison simply has none; GetIndexFSO said why.
  FSO* index = nullptr;
  if (parser.indicesDirectory != nullptr &&
      GetIndexFSO(parser.volume, parser.indicesDirectory, attributeName, &index) == B_OK &&
      index != nullptr) {
    // The node now holds a load on the index, which ReleaseParseTree gives back. The three fields
    // below are copies, so they stay readable after that.
    node->comparison.index = index;
    node->comparison.indexType = index->index.indexType;
    node->comparison.elementSize = index->index.elementSize;
    node->comparison.multipleKeywords = index->index.multipleKeywords;
  }
  *tree = node;
  return B_OK;
}

// Accepts two forms: an existence operator and a name (two tokens), or a name, a relation and a
// value (three tokens). Quoted or not, name and value are both plain string tokens here; position
// alone tells them apart.
status_t ParseOneComparison(const Parser& parser, int32_t* position, ParseTreeNode** tree) {
  int32_t at = *position;
  int32_t code = CodeAt(parser, at);
  status_t status;
  if (code == QUERY_TOKEN_EXISTS || code == QUERY_TOKEN_NOT_EXISTS) {
    if (CodeAt(parser, at + 1) != QUERY_TOKEN_STRING) {
      kernel::dprintf("KOMU:ParseComparison: Didn't find the string token after the unary operator, should be one at index %d.\n",
                      static_cast<int>(at + 1));
      return B_BAD_VALUE;
    }
    // The existence operator is stored as the node's relation with no value text, so negation
    // treats it like the other relations.
    status = MakeComparison(parser, code, parser.tokens[at + 1].text, nullptr, tree);
    if (status == B_OK) *position = at + 2;
    return status;
  }
  if (code != QUERY_TOKEN_STRING) {
    kernel::dprintf("KOMU:ParseComparison: Didn't find the left hand string token at index %d.\n",
                    static_cast<int>(at));
    return B_BAD_VALUE;
  }
  int32_t relation = CodeAt(parser, at + 1);
  if (!IsRelationCode(relation)) {
    kernel::dprintf("KOMU:ParseComparison: Didn't find a comparison relation token at index %d.\n",
                    static_cast<int>(at + 1));
    return B_BAD_VALUE;
  }
  if (CodeAt(parser, at + 2) != QUERY_TOKEN_STRING) {
    kernel::dprintf("KOMU:ParseComparison: Didn't find the right hand string token at index %d.\n",
                    static_cast<int>(at + 2));
    return B_BAD_VALUE;
  }
  status = MakeComparison(parser, relation, parser.tokens[at].text, parser.tokens[at + 2].text, tree);
  if (status == B_OK) *position = at + 3;
  return status;
}

status_t ParseBracket(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree) {
  int32_t open = *position;
  int32_t at = open + 1;
  ParseTreeNode* inner = nullptr;
  // Works on a copy of the position, so the caller's still points at the '(' if the inner
  // expression or the closing bracket fails.
  status_t status = ParseExpression(parser, depth + 1, &at, &inner);
  if (status != B_OK) {
    kernel::dprintf("KOMU:ParseTerm: Didn't find an expression after the '(' token, starting looking at index %d.\n",
                    static_cast<int>(open + 1));
    return status;
  }
  // The end of the query counts as a closing bracket; it is not consumed.
  int32_t code = CodeAt(parser, at);
  // Because the end mark stays in place, one end closes every open bracket: for ((a == 1 the
  // tokens are two brackets, three for the comparison and the end at index 5. The inner bracket
  // stops at 5, the outer one finds the same mark, and 5 is the position handed back.
  if (code != QUERY_TOKEN_CLOSE && code != QUERY_TOKEN_END) {
    kernel::dprintf("KOMU:ParseTerm: Didn't find a matching closing ')' (or end of the query which counts as a closing bracket too) after the expression.  Starting looking at index %d, opening bracket was found earlier at index %d.\n",
                    static_cast<int>(at), static_cast<int>(open));
    // The inner tree has not been handed to the caller yet, so it and its index loads must be
    // released here.
    FreeParseTree(parser.volume, inner);
    return B_BAD_VALUE;
  }
  if (code == QUERY_TOKEN_CLOSE) at++;
  *position = at;
  *tree = inner;
  return B_OK;
}

status_t ParseOneTerm(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree) {
  int32_t at = *position;
  if (TooDeep(depth, "ParseTerm", at)) return B_BAD_VALUE;
  int32_t code = CodeAt(parser, at);
  if (code == QUERY_TOKEN_OPEN) return ParseBracket(parser, depth, position, tree);
  if (code == QUERY_TOKEN_NOT) {
    int32_t next = at + 1;
    ParseTreeNode* term = nullptr;
    // '!' takes a single term, so !a == 1 && b == 2 negates only the first comparison; brackets
    // are needed to negate both.
    status_t status = ParseOneTerm(parser, depth + 1, &next, &term);
    if (status != B_OK) {
      kernel::dprintf("KOMU:ParseTerm: Didn't find a term after the '!' token, starting looking at index %d.\n",
                      static_cast<int>(at + 1));
      return status;
    }
    // The tree has no node for "not". The negation is worked into the finished term at once, and a
    // double '!' brings the term back to what it was.
    NegateParseTree(term);
    *position = next;
    *tree = term;
    return B_OK;
  }
  status_t status = ParseOneComparison(parser, position, tree);
  if (status != B_OK) {
    kernel::dprintf("KOMU:ParseTerm: Didn't find a comparison equation (and it can't be anything else but that) at index %d.\n",
                    static_cast<int>(at));
  }
  return status;
}

// The "&&" and "||" rules differ only in their operator, node and messages.
struct ChainRule {
  int32_t operatorCode;
  int32_t nodeKind;
  // Parses the left operand with the tighter-binding rule.
  status_t (*first)(const Parser&, int, int32_t*, ParseTreeNode**);
  // Parses everything right of the operator with the same rule again, which makes chains nest to
  // the right.
  status_t (*rest)(const Parser&, int, int32_t*, ParseTreeNode**);
  const char* name;
  const char* firstFailed;  // "%d": the starting position
  const char* noMemory;
  const char* restFailed;   // "%d": the position after the operator
};

// Builds a && b && c as AND(a, AND(b, c)). With a == 1 && b == 2 the left side takes tokens 0 to
// 2, the operator is token 3, the right side starts at 4 and the position ends at 7.
status_t ParseChain(const ChainRule& rule, const Parser& parser, int depth, int32_t* position,
                    ParseTreeNode** tree) {
  int32_t at = *position;
  if (TooDeep(depth, rule.name, at)) return B_BAD_VALUE;
  ParseTreeNode* left = nullptr;
  // The depth is passed on unchanged: going from || to && to a term is no nesting by itself.
  status_t status = rule.first(parser, depth, &at, &left);
  if (status != B_OK) {
    kernel::dprintf(rule.firstFailed, static_cast<int>(*position));
    return status;
  }
  // Without the operator the left operand is passed up as it is, so a query of one comparison
  // gives a single comparison node.
  if (CodeAt(parser, at) == rule.operatorCode) {
    int32_t afterOperator = at + 1;
    at = afterOperator;
    ParseTreeNode* right = nullptr;
    status = rule.rest(parser, depth + 1, &at, &right);
    if (status != B_OK) {
      kernel::dprintf(rule.restFailed, static_cast<int>(afterOperator));
      // The left side is complete and may hold index loads, while the failed right side has left
      // nothing behind to free.
      FreeParseTree(parser.volume, left);
      return status;
    }
    // Made only after both sides are parsed, so a failure here has two finished trees to release.
    ParseTreeNode* node = NewNode(parser.volume, rule.nodeKind);
    if (node == nullptr) {
      kernel::dprintf("%s", rule.noMemory);
      FreeParseTree(parser.volume, right);
      FreeParseTree(parser.volume, left);
      return B_NO_MEMORY;
    }
    node->logic.left = left;
    node->logic.right = right;
    left = node;
  }
  *position = at;
  *tree = left;
  return B_OK;
}

const ChainRule AND_RULE = {
    QUERY_TOKEN_AND, PARSE_NODE_AND, ParseOneTerm, ParseAnd, "ParseSimplerExpression",
    "KOMU:ParseSimplerExpression: Couldn't find a term starting at token %d.\n",
    "KOMU:ParseSimplerExpression: Out of memory when making AND node.\n",
    "KOMU:ParseSimplerExpression: Couldn't find a simpler expression after the AND (&&) token, starting at index %d.\n",
};
// Its operands are and-chains, which is what makes && bind tighter: a || b && c becomes OR(a,
// AND(b, c)).
const ChainRule OR_RULE = {
    QUERY_TOKEN_OR, PARSE_NODE_OR, ParseAnd, ParseExpression, "TokensToParseTree",
    "KOMU:TokensToParseTree: Couldn't find even a simple expression starting at token %d.\n",
    "KOMU:TokensToParseTree: Out of memory when making OR node.\n",
    "KOMU:TokensToParseTree: Couldn't find an expression after the OR (||) token, starting at index %d.\n",
};

status_t ParseAnd(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree) {
  return ParseChain(AND_RULE, parser, depth, position, tree);
}
status_t ParseExpression(const Parser& parser, int depth, int32_t* position, ParseTreeNode** tree) {
  return ParseChain(OR_RULE, parser, depth, position, tree);
}

// Every public rule checks its arguments the same way: a position outside the
// tokens could only come from a caller's bug.
status_t Enter(const char* rule, DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
               int32_t* position, ParseTreeNode** tree,
               status_t (*body)(const Parser&, int, int32_t*, ParseTreeNode**)) {
  // Cleared before the checks, so after any failure the caller's tree is nullptr and can go to
  // FreeParseTree, which ignores it.
  if (tree != nullptr) *tree = nullptr;
  // The null tests come first because the later conditions read through record and position.
  if (!IsValidVolume(volume) || record == nullptr || position == nullptr || tree == nullptr ||
      record->tokenCount < 1 || *position < 0 || *position >= record->tokenCount) {
    kernel::dprintf("KOMU:%s: Bug!  Called with volume $%X, record $%X, position $%X (%d of %d tokens), tree $%X.\n",
                    rule, Low32(volume), Low32(record), Low32(position),
                    position != nullptr ? static_cast<int>(*position) : -1,
                    record != nullptr ? static_cast<int>(record->tokenCount) : -1, Low32(tree));
    return B_BAD_VALUE;
  }
  Parser parser = {volume, indicesDirectory, record, QueryTokens(record)};
  return body(parser, 0, position, tree);
}

// Gives the comparison rule the signature Enter expects; a comparison does not nest, so the depth
// is dropped.
status_t ComparisonBody(const Parser& parser, int /*depth*/, int32_t* position, ParseTreeNode** tree) {
  return ParseOneComparison(parser, position, tree);
}

// Releases the indices of a tree, and with freeNodes its nodes too.
void ReleaseParseTree(DiskVolume* volume, ParseTreeNode* tree, bool freeNodes) {
  // Also ends the descent for callers that failed before a tree existed.
  if (tree == nullptr) return;
  if (tree->nodeKind == PARSE_NODE_AND || tree->nodeKind == PARSE_NODE_OR) {
    ReleaseParseTree(volume, tree->logic.left, freeNodes);
    // Links are cut only when the nodes go too; releasing just the indices must leave the tree
    // whole for evaluation.
    if (freeNodes) tree->logic.left = nullptr;
    ReleaseParseTree(volume, tree->logic.right, freeNodes);
    if (freeNodes) tree->logic.right = nullptr;
  } else if (tree->nodeKind == PARSE_NODE_COMPARISON && tree->comparison.index != nullptr) {
    kernel::put_vnode(volume->nsid, VnodeIDOf(tree->comparison.index));
    // Clearing the pointer lets PutVnodeParseTree be followed by FreeParseTree without giving the
    // same load back twice.
    tree->comparison.index = nullptr;
  }
  if (!freeNodes) return;
  tree->nodeKind = PARSE_NODE_FREED;
  volume->poolFree(volume->poolHandle, tree);
}

}  // namespace

// Success does not mean that all tokens were used: parsing stops at the first token that cannot
// continue the expression. The caller must compare the position with the end mark's index, as
// PrepareQuery does.
status_t TokensToParseTree(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                           int32_t* position, ParseTreeNode** tree) {
  return Enter("TokensToParseTree", volume, indicesDirectory, record, position, tree, ParseExpression);
}

// Stops in front of a ||, leaving the position on it.
status_t ParseSimplerExpression(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                                int32_t* position, ParseTreeNode** tree) {
  return Enter("ParseSimplerExpression", volume, indicesDirectory, record, position, tree, ParseAnd);
}

status_t ParseTerm(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                   int32_t* position, ParseTreeNode** tree) {
  return Enter("ParseTerm", volume, indicesDirectory, record, position, tree, ParseOneTerm);
}

status_t ParseComparison(DiskVolume* volume, FSO* indicesDirectory, const TokenizedQuery* record,
                         int32_t* position, ParseTreeNode** tree) {
  return Enter("ParseComparison", volume, indicesDirectory, record, position, tree, ComparisonBody);
}

// Changes the tree in place by De Morgan's rule: !(a == 1 && b == 2) becomes a != 1 || b != 2.
// Applying it twice restores the tree.
void NegateParseTree(ParseTreeNode* tree) {
  if (tree == nullptr) return;
  switch (tree->nodeKind) {
    case PARSE_NODE_AND:
    case PARSE_NODE_OR:
      // Swapping the operator is only half of the negation; both operands have to be negated as
      // well.
      tree->nodeKind = tree->nodeKind == PARSE_NODE_AND ? PARSE_NODE_OR : PARSE_NODE_AND;
      NegateParseTree(tree->logic.left);
      NegateParseTree(tree->logic.right);
      break;
    case PARSE_NODE_COMPARISON:
      // Relies on the relation codes being numbered so that a code and its opposite add up to
      // LAST_RELATION_CODE. Were that 7, code 2 would become 5, and 5 would become 2 again. Adding
      // or reordering codes must keep this pairing.
      tree->comparison.relation = LAST_RELATION_CODE - tree->comparison.relation;
      break;
    default:
      break;
  }
}

void FreeParseTree(DiskVolume* volume, ParseTreeNode* tree) { ReleaseParseTree(volume, tree, true); }

// Leaves the nodes usable for matching; only their index pointers become nullptr.
void PutVnodeParseTree(DiskVolume* volume, ParseTreeNode* tree) { ReleaseParseTree(volume, tree, false); }
