// Evaluating a parse tree against one object: finding each compared
// attribute, the per-node comparison cache, and the keyword-wise comparison.
#include <cstring>

#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexMaintenance.h"
#include "kernel/Kernel.h"
#include "query/MatchUTF8.h"
#include "query/QueryMatch.h"
#include "volume/FSO.h"
#include "volume/VolumeOperations.h"

namespace {

// The query value made ready for one attribute type.
struct ComparisonCache {
  ThingRecord valueThing;           // for texts: pointing at the node's value text
  AVLDupCompareFunction compare;    // nullptr: every test with this type fails
  uint32_t type;
  int32_t size;                     // AVLDupGetThingTypeSize(type); negative: unknown type
};

// Fills cache for one attribute type. Each failure leaves compare at nullptr or substitutes a zero
// value, so the caller needs no status and only has to look at size and compare.
void BuildCache(const ParseTreeNode* node, uint32_t type, const char* attributeName, const FSO* fso,
                ComparisonCache* cache) {
  const auto& c = node->comparison;
  const char* value = c.valueText != nullptr ? c.valueText : "";
  // Clearing first means the early return for an unknown type already leaves compare at nullptr.
  // type and size are set before that return, so GetCache can remember the failure like any other
  // result.
  memset(cache, 0, sizeof(*cache));
  cache->type = type;
  cache->size = AVLDupGetThingTypeSize(type);
  if (cache->size < 0) {
    kernel::dprintf("KOMU:DoesFileMatchParseTree: Don't know generic size of type %s.  Will fail all comparisons.  Was testing attribute \"%s\" of %s.\n",
                    TypeCodeAsString(type), attributeName, FSOAsString(fso));
    return;
  }
  if (cache->size == 0) {
    // The thing refers to the text instead of holding it, so copies of the cache made by GetCache
    // still depend on the tokenized query record, which outlives the tree.
    AVLDupSetOutOfLineText(&cache->valueThing, value);
  } else if (!AVLDupConvertStringToThing(value, &cache->valueThing, type, nullptr, nullptr, nullptr)) {
    kernel::dprintf("KOMU:DoesFileMatchParseTree: Conversion of \"%s\" to type %s failed, using zero instead.  Was testing attribute \"%s\" of %s.\n",
                    value, TypeCodeAsString(type), attributeName, FSOAsString(fso));
    // The test goes on after a failed conversion: with a value such as "abc" for a numeric type, a
    // > comparison then asks whether the attribute is greater than 0.
    memset(&cache->valueThing, 0, sizeof(cache->valueThing));
  }
  cache->compare = AVLDupGetComparisonFunctionForType(type);
  if (cache->compare == nullptr) {
    kernel::dprintf("KOMU:DoesFileMatchParseTree: No comparision function for type %s.  Will fail all comparisons.  Was testing attribute \"%s\" of %s.\n",
                    TypeCodeAsString(type), attributeName, FSOAsString(fso));
    return;
  }
  int error = 0;
  // Only == and != treat the value as a pattern; for < or >= a text like "[a" is an ordinary
  // string and needs no validation.
  if (cache->size == 0 && (c.relation == QUERY_TOKEN_EQUAL || c.relation == QUERY_TOKEN_NOT_EQUAL) &&
      !IsValidUTF8Pattern(value, &error)) {
    kernel::dprintf("KOMU:DoesFileMatchParseTree: Pattern \"%s\" is bad: %s.  Will fail all tests using it.  Was testing %s attribute \"%s\" of %s.\n",
                    value, UTF8PatternErrorDescription(error), TypeCodeAsString(type), attributeName,
                    FSOAsString(fso));
    // Without this, != would hold for every text, because MatchUTF8 answers false for a malformed
    // pattern just as it does for a mismatch. Dropping the function makes both relations fail.
    cache->compare = nullptr;
  }
}

// The node's cache for type, rebuilt first when it was made for another
// type. A thread that finds the cache in use builds a private copy.
void GetCache(ParseTreeNode* node, uint32_t type, const char* attributeName, const FSO* fso,
              ComparisonCache* cache) {
  auto& c = node->comparison;
  // The exchange takes the flag and tells whether it was already taken, in one step. A loser does
  // not wait; its private copy is not stored in the node, so it touches no field the holder may be
  // writing.
  if (__atomic_exchange_n(&c.cacheBusy, 1, __ATOMIC_ACQUIRE) != 0) {
    BuildCache(node, type, attributeName, fso, cache);
    return;
  }
  // The type comes from the object's record, so one node can meet a string on one object and an
  // integer on the next, rebuilding each time the type changes. Failed builds count as valid too,
  // which keeps their messages from repeating for every object of the same type.
  if (!c.cacheValid || c.valueThingType != type) {
    BuildCache(node, type, attributeName, fso, cache);
    c.valueThing = cache->valueThing;
    c.compareFunction = cache->compare;
    c.valueThingType = cache->type;
    c.valueThingSize = cache->size;
    c.cacheValid = 1;
  } else {
    cache->valueThing = c.valueThing;
    cache->compare = c.compareFunction;
    cache->type = c.valueThingType;
    cache->size = c.valueThingSize;
  }
  // The release store publishes the fields written above to the next thread whose acquire exchange
  // succeeds. The caller compares with its own copy, so the flag is not held during the
  // comparison.
  __atomic_store_n(&c.cacheBusy, 0, __ATOMIC_RELEASE);
}

// The record of attribute name on fso as the query sees it, or nullptr when
// it is absent. Virtual attributes are built in scratch.
const AttributeRecord* FindComparedRecord(FSO* fso, const char* name, const char* overrideName,
                                     const AttributeRecord* overrideRecord, StackAttributeRecord* scratch) {
  // This must precede the virtual attributes so that a changing name, size or date is overridden
  // as well. A nullptr overrideRecord means absent: when a value is being added, the live-query
  // pass tests first with nullptr and then with the record.
  if (overrideName != nullptr && strcmp(name, overrideName) == 0) return overrideRecord;
  if (strcmp(name, g_NamesOfStandardIndices[STANDARD_INDEX_NAME]) == 0) {
    const char* trueName = fso->trueName != nullptr ? fso->trueName : "";
    // One byte of the scratch data is kept back for the NUL written below.
    size_t length = strnlen(trueName, STACK_ATTRIBUTE_DATA_SIZE - 1);
    FillStackAttributeRecord(scratch, B_STRING_TYPE, trueName, static_cast<uint32_t>(length));
    scratch->data[length] = '\0';
    // The size is raised to count the NUL: "abc" is filled with length 3 and ends up with attrSize
    // 4.
    scratch->header.attrSize = static_cast<uint32_t>(length + 1);
    return &scratch->header;
  }
  if (strcmp(name, g_NamesOfStandardIndices[STANDARD_INDEX_SIZE]) == 0) {
    uint64_t size = GetUserFileSize(fso);
    return FillStackAttributeRecord(scratch, B_UINT64_TYPE, &size, sizeof(size));
  }
  if (strcmp(name, g_NamesOfStandardIndices[STANDARD_INDEX_LAST_MODIFIED]) == 0) {
    int64_t date = fso->modificationDate;
    return FillStackAttributeRecord(scratch, B_INT64_TYPE, &date, sizeof(date));
  }
  return FindAttribute(fso, name);
}

// comparison is the sign of attribute against query value: for "x > 100" and an attribute of 150
// it is positive, so the relation holds. The existence relations are decided before this point and
// would give false here.
bool Satisfies(int32_t relation, int comparison) {
  switch (relation) {
    case QUERY_TOKEN_EQUAL: return comparison == 0;
    case QUERY_TOKEN_GREATER: return comparison > 0;
    case QUERY_TOKEN_LESS: return comparison < 0;
    case QUERY_TOKEN_GREATER_OR_EQUAL: return comparison >= 0;
    case QUERY_TOKEN_LESS_OR_EQUAL: return comparison <= 0;
    case QUERY_TOKEN_NOT_EQUAL: return comparison != 0;
    default: return false;
  }
}

// A numeric keyword as a thing: its leading 1, 2, 4 or 8 bytes by length.
ThingRecord NumberKeyword(const uint8_t* buffer, int32_t length) {
  ThingRecord thing;
  memset(&thing, 0, sizeof(thing));
  // Lengths between the widths round down: 3 gives 2 bytes, 6 gives 4 and 12 gives 8. The bytes
  // not copied stay zero from the memset.
  size_t bytes = length >= 8 ? 8 : length >= 4 ? 4 : length >= 2 ? 2 : static_cast<size_t>(length);
  memcpy(thing.bytes, buffer, bytes);
  return thing;
}

bool MatchComparison(FSO* fso, ParseTreeNode* node, const char* overrideName,
                     const AttributeRecord* overrideRecord, uint8_t* keywordBuffer,
                     StackAttributeRecord* scratch) {
  const auto& c = node->comparison;
  const char* name = c.attributeName != nullptr ? c.attributeName : "";
  const AttributeRecord* record = FindComparedRecord(fso, name, overrideName, overrideRecord, scratch);
  // Existence is settled before the cache is touched, since "<>" and "><" have no value text to
  // convert.
  if (c.relation == QUERY_TOKEN_EXISTS) return record != nullptr;
  if (c.relation == QUERY_TOKEN_NOT_EXISTS) return record == nullptr;
  // An absent attribute fails every remaining relation, != included. Negating "x == a" into "x !=
  // a" therefore does not make objects without x match.
  if (record == nullptr || !IsRelationCode(c.relation)) return false;

  ComparisonCache cache;
  GetCache(node, record->attrType, name, fso, &cache);
  if (cache.size < 0 || cache.compare == nullptr) return false;
  const bool isText = cache.size == 0;
  const bool isPattern = isText && (c.relation == QUERY_TOKEN_EQUAL || c.relation == QUERY_TOKEN_NOT_EQUAL);

  const uint8_t* data = AttributeData(record);
  // Capping before the cast keeps the signed size within MAX_ATTRIBUTE_SIZE; anything beyond the
  // cap takes no part in the comparison.
  const int32_t size = static_cast<int32_t>(record->attrSize > MAX_ATTRIBUTE_SIZE ? MAX_ATTRIBUTE_SIZE
                                                                                   : record->attrSize);
  int32_t position = 0;
  int32_t start;
  int32_t length;
  while (NextKeyword(data, size, c.multipleKeywords, cache.size, &position, &start, &length)) {
    // A 3-byte keyword for a 4-byte type would otherwise be compared as 2 bytes padded with zeros.
    // Only this keyword is skipped; a later one can still match.
    if (cache.size > 0 && length < cache.size) {
      kernel::dprintf("KOMU:DoesFileMatchParseTree: Keyword size of %d is too small for attribute \"%s\" (%s=%d bytes) at offset %d of %d, skipping comparison for that keyword for %s.\n",
                      static_cast<int>(length), name, TypeCodeAsString(cache.type), static_cast<int>(cache.size),
                      static_cast<int>(start), static_cast<int>(size), FSOAsString(fso));
      continue;
    }
    int32_t copied = CopyKeyword(data + start, length, isText, keywordBuffer);
    int comparison;
    if (isPattern) {
      // A pattern has no order, so the answer is reduced to 0 for a match and 1 for none, which is
      // all that Satisfies needs for == and !=.
      comparison = MatchUTF8(c.valueText, reinterpret_cast<const char*>(keywordBuffer)) ? 0 : 1;
    } else if (isText) {
      ThingRecord keyword;
      AVLDupSetOutOfLineText(&keyword, reinterpret_cast<const char*>(keywordBuffer));
      comparison = cache.compare(&keyword, &cache.valueThing);
    } else {
      ThingRecord keyword = NumberKeyword(keywordBuffer, copied);
      comparison = cache.compare(&keyword, &cache.valueThing);
    }
    // One satisfying keyword is enough, for != as well: an attribute with the keywords red and
    // blue matches both "== red" and "!= red".
    if (Satisfies(c.relation, comparison)) return true;
  }
  return false;
}

// Walks the tree recursively with one keyword buffer and one scratch record for all nodes. That
// works because each comparison is finished with both before the next begins, and AND and OR skip
// the right side once the left decides.
bool Evaluate(FSO* fso, ParseTreeNode* node, const char* overrideName, const AttributeRecord* overrideRecord,
              uint8_t* keywordBuffer, StackAttributeRecord* scratch) {
  // A missing child counts as a match, so it leaves an AND to its other side and makes an OR true.
  if (node == nullptr) return true;
  switch (node->nodeKind) {
    case PARSE_NODE_AND:
      return Evaluate(fso, node->logic.left, overrideName, overrideRecord, keywordBuffer, scratch) &&
             Evaluate(fso, node->logic.right, overrideName, overrideRecord, keywordBuffer, scratch);
    case PARSE_NODE_OR:
      return Evaluate(fso, node->logic.left, overrideName, overrideRecord, keywordBuffer, scratch) ||
             Evaluate(fso, node->logic.right, overrideName, overrideRecord, keywordBuffer, scratch);
    case PARSE_NODE_COMPARISON:
      return MatchComparison(fso, node, overrideName, overrideRecord, keywordBuffer, scratch);
    default:
      kernel::dprintf("KOMU:DoesFileMatchParseTree: Bug!  Shouldn't get here, corrupt parse tree?\n");
      return false;
  }
}

}  // namespace

bool DoesFileMatchParseTree(FSO* fso, ParseTreeNode* tree, const char* overrideName,
                            const AttributeRecord* overrideRecord, uint8_t* keywordBuffer,
                            StackAttributeRecord* scratch) {
  // Tested before the empty tree, so an invalid object is refused even by a query that accepts
  // everything.
  if (!IsValidFSO(fso)) return false;
  if (tree == nullptr) return true;
  QueryMatchBuffers local;
  // Each buffer is replaced on its own, so a caller may supply just one. The local ones last until
  // Evaluate returns, and no pointer into them leaves with the bool result.
  if (keywordBuffer == nullptr) keywordBuffer = local.keyword;
  if (scratch == nullptr) scratch = &local.scratch;
  return Evaluate(fso, tree, overrideName, overrideRecord, keywordBuffer, scratch);
}
