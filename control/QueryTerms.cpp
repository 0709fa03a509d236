// The attribute names a query compares (see QueryTerms.h).
#include "control/QueryTerms.h"

#include <cstring>
#include <vector>

#include "posix/XattrNamespaces.h"

namespace komuctl {

namespace {

enum class Token { kText, kRelation, kUnaryRelation, kOther };

struct Scanned {
  Token kind;
  std::string text;  // for kText
};

// The C library's isspace() in the default locale; 0x80 and above never.
bool IsQuerySpace(unsigned char byte) { return byte == ' ' || (byte >= '\t' && byte <= '\r'); }

bool EndsWord(unsigned char byte) {
  return byte == '\0' || IsQuerySpace(byte) || std::strchr("()!|&<>=", byte) != nullptr;
}

// The operators, two-character ones first, as the file system tries them.
struct Operator {
  const char* text;
  Token kind;
};
constexpr Operator kOperators[] = {
    {"&&", Token::kOther},    {"||", Token::kOther},    {"!=", Token::kRelation},
    {"<=", Token::kRelation}, {"<>", Token::kUnaryRelation}, {">=", Token::kRelation},
    {"><", Token::kUnaryRelation}, {"==", Token::kRelation}, {"!", Token::kOther},
    {"(", Token::kOther},     {")", Token::kOther},     {"<", Token::kRelation},
    {">", Token::kRelation},  {"=", Token::kRelation},
};

std::vector<Scanned> Tokenize(const char* p) {
  std::vector<Scanned> tokens;
  while (*p != '\0') {
    if (IsQuerySpace(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    const Operator* found = nullptr;
    for (const Operator& op : kOperators) {
      size_t length = std::strlen(op.text);
      if (std::strncmp(p, op.text, length) == 0) {
        found = &op;
        break;
      }
    }
    if (found != nullptr) {
      tokens.push_back({found->kind, ""});
      p += std::strlen(found->text);
      continue;
    }
    Scanned text{Token::kText, ""};
    if (*p == '"') {  // a quoted text; \" is its only escape; the end of the query closes it
      ++p;
      while (*p != '\0' && *p != '"') {
        if (p[0] == '\\' && p[1] == '"') ++p;
        text.text += *p++;
      }
      if (*p == '"') ++p;
    } else {  // a word: its first byte always, even a lone '&' or '|'
      text.text += *p++;
      while (!EndsWord(static_cast<unsigned char>(*p))) text.text += *p++;
    }
    tokens.push_back(std::move(text));
  }
  return tokens;
}

bool IsVirtualAttribute(const std::string& name) {
  return name == "name" || name == "size" || name == "last_modified";
}

}  // namespace

bool QueryNamesLinuxOnlyAttributes(const std::string& query) {
  // Any text counts, value or name, and the raw bytes too: a wrongly
  // refused query is better than a trusted value spelled out.
  if (query.find(komuposix::kLinuxOnlyAttributePrefix) != std::string::npos) return true;
  for (const Scanned& token : Tokenize(query.c_str()))
    if (token.kind == Token::kText && komuposix::IsLinuxOnlyAttribute(token.text.c_str())) return true;
  return false;
}

bool QueryNamesStoredAttributes(const std::string& query) {
  std::vector<Scanned> tokens = Tokenize(query.c_str());
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kRelation && tokens[i].kind != Token::kUnaryRelation) continue;
    bool afterText = i > 0 && tokens[i - 1].kind == Token::kText;
    const Scanned* name = nullptr;
    if (afterText) {
      name = &tokens[i - 1];  // a binary comparison: the text before is the attribute
    } else if (tokens[i].kind == Token::kUnaryRelation && i + 1 < tokens.size() &&
               tokens[i + 1].kind == Token::kText) {
      name = &tokens[i + 1];  // "<> a"
    } else {
      return true;  // nothing the file system would accept: do not guess
    }
    if (!IsVirtualAttribute(name->text)) return true;
  }
  return false;
}

}  // namespace komuctl
