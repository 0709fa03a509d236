// Whether one object satisfies a parse tree (query/ParseTree.h). The query
// listing tests every candidate of its key range with it; the live-query pass
// tests an object twice, as it was and as it will be, substituting the value
// of the changing attribute (or its absence) for what the object holds.
//
// Attributes are found in this order: the override, the virtual attributes
// (answered from the object itself), the object's attribute tree:
//   name          | 'CSTR' | the TrueName with its NUL
//   size          | 'ULLG' | GetUserFileSize: a file's published size, a
//                 |        | directory's or an index's entry count, ...
//   last_modified | 'LLNG' | the modification date (microseconds)
// Query values are converted to the type of the attribute actually found:
// 1000 is an integer against a 'LLNG' value, a double against a 'DBLE'
// value and a text compared byte-wise against a 'CSTR' value. For texts, ==
// and != are wildcard pattern matches (query/MatchUTF8.h). A value of a
// multiple-keyword attribute is split as its index splits it
// (attrindex/Keywords.h), and a relation holds when some keyword satisfies
// it. Every problem (unknown type, bad pattern, short keyword) is reported
// and makes the comparison false.
//
// Comparison cache: each comparison node keeps the query value converted for
// the type of the attribute it last met, rebuilt when a value of another type
// comes along (so its messages are printed once per change of type). Threads
// may evaluate one tree at once (a listing and live-query passes): the thread
// that sets the node's cacheBusy flag (atomically) uses and updates the
// cache; a thread that finds it set builds a private copy for the call.
//
// Thread safety: the caller holds the object at least read-locked.
//
// Invariants:
//   1. Evaluation allocates nothing and changes nothing but the comparison
//      cache of the tree's nodes (and the caller's buffers).
//   2. A cache is used only for values of the type it was built for.
#pragma once

#include <cstdint>

#include "attrindex/AttributeRecord.h"
#include "attrindex/Keywords.h"
#include "query/ParseTree.h"

struct FSO;

// Scratch space the caller supplies for one evaluation.
struct QueryMatchBuffers {
  uint8_t keyword[KEYWORD_BUFFER_SIZE];  // each keyword is copied here
  StackAttributeRecord scratch;          // the record of a virtual attribute
};

// True when fso satisfies tree; true for a nullptr tree (no query matches
// everything), false for an object that fails the stamp test.
// overrideName: with it, a comparison on exactly that attribute name reads
// overrideRecord instead of the object, and a nullptr overrideRecord means
// the attribute is absent. keywordBuffer holds KEYWORD_BUFFER_SIZE bytes.
bool DoesFileMatchParseTree(FSO* fso, ParseTreeNode* tree, const char* overrideName,
                            const AttributeRecord* overrideRecord, uint8_t* keywordBuffer,
                            StackAttributeRecord* scratch);

// The same with buffers in one record.
inline bool DoesFileMatchParseTree(FSO* fso, ParseTreeNode* tree, const char* overrideName,
                                   const AttributeRecord* overrideRecord, QueryMatchBuffers* buffers) {
  return DoesFileMatchParseTree(fso, tree, overrideName, overrideRecord, buffers->keyword, &buffers->scratch);
}
