// A mounted volume with helpers for query tests: attributes written straight
// into an object's attribute tree and its index (as attribute writes do),
// published file sizes, tokenizing and parsing with the indices directory
// held, and canonical text forms of tokens, trees and key ranges that the
// tests compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "attrindex/AttributeOperations.h"
#include "attrindex/IndexFixture.h"
#include "kernel/Kernel.h"
#include "query/IndexChoice.h"
#include "query/ParseTree.h"
#include "query/QueryMatch.h"

class QueryFixture : public IndexFixture {
 protected:
  // ---- Objects and attributes -------------------------------------------------------
  // Gives fso the attribute name with type and the size bytes at data, in its
  // attribute tree and in the attribute's index.
  void SetAttribute(FSO* fso, const char* name, uint32_t type, const void* data, size_t size) {
    ASSERT_EQ(FindAttribute(fso, name), nullptr) << name;
    // Charged as writing it would be: releasing the record gives the bytes back.
    ASSERT_TRUE(ReserveTotalFileSizeExactly(volume, AttributeChargeBytes(strlen(name), static_cast<uint32_t>(size))));
    if (fso->attributes == nullptr) {
      fso->attributes = AllocateVolumeTree(volume, B_STRING_TYPE);
      ASSERT_NE(fso->attributes, nullptr);
    }
    auto* record = static_cast<AttributeRecord*>(
        volume->poolAllocate(volume->poolHandle, AttributeRecordBytes(static_cast<uint32_t>(size))));
    ASSERT_NE(record, nullptr);
    record->attrSize = static_cast<uint32_t>(size);
    record->attrType = type;
    if (size > 0) memcpy(AttributeData(record), data, size);
    ThingRecord key;
    AVLDupSetOutOfLineText(&key, name);
    ASSERT_EQ(AVLDupAdd(fso->attributes, &key, reinterpret_cast<uintptr_t>(record)), 0);
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, IndicesDirectory(), name, record, fso), B_OK) << LogText();
  }
  void SetText(FSO* fso, const char* name, const std::string& text, uint32_t type = B_STRING_TYPE) {
    SetAttribute(fso, name, type, text.c_str(), text.size() + 1);
  }
  template <typename T>
  void SetNumber(FSO* fso, const char* name, uint32_t type, T value) {
    SetAttribute(fso, name, type, &value, sizeof(value));
  }
  // Publishes size as the file's size, moving it in the size index.
  void SetPublishedSize(FSO* file, uint32_t size) {
    uint64_t old = file->file.publishedSize;
    Record before = NumberRecord<uint64_t>(B_UINT64_TYPE, old);
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, false, nullptr, "size", before.get(), file), B_OK);
    file->file.publishedSize = size;
    Record after = NumberRecord<uint64_t>(B_UINT64_TYPE, size);
    ASSERT_EQ(AddOrRemoveAttributeInIndex(volume, true, nullptr, "size", after.get(), file), B_OK);
  }

  // ---- Tokens ---------------------------------------------------------------------------
  static const char* TokenName(int32_t code) {
    static const char* const names[] = {"==", ">", "<", "<>", "><", ">=", "<=", "!=",
                                        "STR", "(", ")", "&&", "||", "!", "END"};
    return code >= 0 && code <= QUERY_TOKEN_END ? names[code] : "?";
  }
  // Tokens separated by blanks, strings in double quotes.
  static std::string TokensText(const TokenizedQuery* record) {
    std::string text;
    const QueryToken* tokens = QueryTokens(record);
    for (int32_t i = 0; i < record->tokenCount; i++) {
      if (i > 0) text += ' ';
      if (tokens[i].code == QUERY_TOKEN_STRING) {
        text += '"' + std::string(tokens[i].text != nullptr ? tokens[i].text : "(null)") + '"';
      } else {
        text += TokenName(tokens[i].code);
        if (tokens[i].text != nullptr) text += "(text!)";
      }
    }
    return text;
  }

  // ---- Trees --------------------------------------------------------------------------------
  // AND(l, r), OR(l, r), {attribute relation "value"} or {relation attribute}
  // for the unary form.
  static std::string TreeText(const ParseTreeNode* node) {
    if (node == nullptr) return "none";
    switch (node->nodeKind) {
      case PARSE_NODE_AND:
      case PARSE_NODE_OR:
        return std::string(node->nodeKind == PARSE_NODE_AND ? "AND(" : "OR(") + TreeText(node->logic.left) +
               ", " + TreeText(node->logic.right) + ")";
      case PARSE_NODE_COMPARISON: {
        const auto& c = node->comparison;
        if (c.valueText == nullptr) return std::string("{") + TokenName(c.relation) + " " + c.attributeName + "}";
        return std::string("{") + c.attributeName + " " + TokenName(c.relation) + " \"" + c.valueText + "\"}";
      }
      default:
        return "?";
    }
  }

  // One query taken through tokenizing and parsing with the indices
  // directory held; the tree (if any) stays for the test, freed at TearDown.
  struct Parsed {
    status_t status = B_ERROR;
    TokenizedQuery* record = nullptr;
    ParseTreeNode* tree = nullptr;
    int32_t position = 0;
  };
  Parsed Parse(const std::string& query) {
    Parsed parsed;
    parsed.record = StringToTokenizedQueryRecord(volume, query.c_str());
    if (parsed.record == nullptr) {
      parsed.status = B_NO_MEMORY;
      return parsed;
    }
    FSO* indices = GetAndLockIndicesDirectory(volume, nullptr, nullptr);
    EXPECT_NE(indices, nullptr) << LogText();
    parsed.status = TokensToParseTree(volume, indices, parsed.record, &parsed.position, &parsed.tree);
    PutIndicesDirectory(volume, indices, nullptr, nullptr);
    parsed_.push_back(parsed);
    return parsed;
  }
  // Frees the tree of parsed now (its indices go back with it).
  void FreeTree(const Parsed& parsed) {
    for (Parsed& kept : parsed_) {
      if (kept.record != parsed.record) continue;
      FreeParseTree(volume, kept.tree);
      kept.tree = nullptr;
    }
  }
  void TearDown() override {
    for (Parsed& parsed : parsed_) {
      FreeParseTree(volume, parsed.tree);
      if (parsed.record != nullptr) volume->poolFree(volume->poolHandle, parsed.record);
    }
    parsed_.clear();
    IndexFixture::TearDown();
  }

  // ---- Key ranges --------------------------------------------------------------------------------
  // "asc [low, high]": '[' or ']' inclusive, '(' or ')' exclusive, "*" for no bound.
  static std::string RangeText(const DirKeyRange& range, uint32_t keyType) {
    auto bound = [&](const ThingRecord& key, bool none) {
      if (none) return std::string("*");
      char buffer[256];
      if (!AVLDupConvertThingToString(&key, keyType, buffer, sizeof(buffer))) return std::string("?");
      return std::string(buffer);
    };
    std::string text = range.ascending ? "asc " : "desc ";
    text += range.noLowKey ? "(" : (range.lowInclusive ? "[" : "(");
    text += bound(range.lowKey, range.noLowKey) + ", " + bound(range.highKey, range.noHighKey);
    text += range.noHighKey ? ")" : (range.highInclusive ? "]" : ")");
    return text;
  }
  // The name of an index FSO (its TrueName).
  static std::string IndexName(const FSO* index) { return index == nullptr ? "none" : index->trueName; }

  // References the vnode layer counts for fso (0 when it is not loaded).
  int VnodeReferences(const FSO* fso) const {
    int count = kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(fso));
    return count < 0 ? 0 : count;
  }
  // The log lines since the last clear that start with "KOMU:" and a routine in routines.
  static std::vector<std::string> LinesOf(const std::vector<std::string>& routines) {
    std::vector<std::string> found;
    for (const std::string& line : kernel::LogLines()) {
      for (const std::string& routine : routines) {
        if (line.rfind("KOMU:" + routine + ":", 0) == 0) found.push_back(line);
      }
    }
    return found;
  }

 private:
  std::vector<Parsed> parsed_;
};
