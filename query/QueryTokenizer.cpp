// The query tokenizer: two passes over the same text with the same rules, one
// counting tokens and text bytes, one writing them into a block sized from
// those counts.
#include <climits>
#include <cstring>

#include "kernel/Kernel.h"
#include "query/ParseTree.h"
#include "volume/DiskVolume.h"

namespace {

// The C library's isspace() in the default locale; bytes 0x80 and above are
// never space, whatever the process locale says.
inline bool IsQuerySpace(uint8_t byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Bytes that end a word (besides the NUL and space).
inline bool EndsWord(uint8_t byte) {
  return byte == '\0' || IsQuerySpace(byte) || byte == '(' || byte == ')' || byte == '!' ||
         byte == '|' || byte == '&' || byte == '<' || byte == '>' || byte == '=';
}

struct Operator {
  char text[3];
  int32_t code;
};
// Two-character operators are tried before one-character ones.
constexpr Operator TWO_CHARACTER_OPERATORS[] = {
    {"&&", QUERY_TOKEN_AND},          {"||", QUERY_TOKEN_OR},
    {"!=", QUERY_TOKEN_NOT_EQUAL},    {"<=", QUERY_TOKEN_LESS_OR_EQUAL},
    {"<>", QUERY_TOKEN_EXISTS},       {">=", QUERY_TOKEN_GREATER_OR_EQUAL},
    {"><", QUERY_TOKEN_NOT_EXISTS},   {"==", QUERY_TOKEN_EQUAL},
};
constexpr Operator ONE_CHARACTER_OPERATORS[] = {
    {"!", QUERY_TOKEN_NOT},  {"(", QUERY_TOKEN_OPEN},    {")", QUERY_TOKEN_CLOSE},
    {"<", QUERY_TOKEN_LESS}, {">", QUERY_TOKEN_GREATER}, {"=", QUERY_TOKEN_EQUAL},
};

// Where the tokens go. In the counting pass only the counts grow; in the
// writing pass every write stays within the counted sizes.
struct TokenSink {
  bool counting;
  int64_t tokens;     // tokens so far
  int64_t textBytes;  // text bytes so far
  QueryToken* tokenArray;
  int64_t tokenLimit;
  char* textArea;
  int64_t textLimit;

  void AddOperator(int32_t code) {
    if (!counting && tokens < tokenLimit) {
      tokenArray[tokens].code = code;
      tokenArray[tokens].text = nullptr;
    }
    tokens++;
  }
  // Starts a string token whose text follows byte by byte.
  void BeginString() {
    if (!counting && tokens < tokenLimit) {
      tokenArray[tokens].code = QUERY_TOKEN_STRING;
      tokenArray[tokens].text = textBytes < textLimit ? textArea + textBytes : nullptr;
    }
    tokens++;
  }
  void AddTextByte(char byte) {
    if (!counting && textBytes < textLimit) textArea[textBytes] = byte;
    textBytes++;
  }
  void EndString() { AddTextByte('\0'); }
};

// A quoted text from the byte after the opening quote mark; answers the
// position after the closing quote mark (or the end of the query).
const char* ReadQuotedString(const char* p, TokenSink* sink) {
  sink->BeginString();
  while (*p != '\0' && *p != '"') {
    if (p[0] == '\\' && p[1] == '"') p++;  // the only escape: a quote mark that does not end the text
    sink->AddTextByte(*p++);
  }
  sink->EndString();
  return *p == '"' ? p + 1 : p;
}

// A word: its first byte is always taken, even a lone '&' or '|'.
const char* ReadWord(const char* p, TokenSink* sink) {
  sink->BeginString();
  sink->AddTextByte(*p++);
  while (!EndsWord(static_cast<uint8_t>(*p))) sink->AddTextByte(*p++);
  sink->EndString();
  return p;
}

const char* ReadOperator(const char* p, TokenSink* sink) {
  for (const Operator& op : TWO_CHARACTER_OPERATORS) {
    if (p[0] == op.text[0] && p[1] == op.text[1]) {
      sink->AddOperator(op.code);
      return p + 2;
    }
  }
  for (const Operator& op : ONE_CHARACTER_OPERATORS) {
    if (p[0] == op.text[0]) {
      sink->AddOperator(op.code);
      return p + 1;
    }
  }
  return nullptr;
}

void Tokenize(const char* query, TokenSink* sink) {
  const char* p = query;
  while (*p != '\0') {
    if (IsQuerySpace(static_cast<uint8_t>(*p))) {
      p++;
    } else if (const char* after = ReadOperator(p, sink)) {
      p = after;
    } else if (*p == '"') {
      p = ReadQuotedString(p + 1, sink);
    } else {
      p = ReadWord(p, sink);
    }
  }
  sink->AddOperator(QUERY_TOKEN_END);
}

inline int32_t Saturated(int64_t count) { return count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count); }

}  // namespace

void TokenizeOrCount(const char* query, TokenizedQuery* record, bool counting) {
  TokenSink sink = {};
  sink.counting = counting;
  if (!counting) {
    sink.tokenArray = QueryTokens(record);
    sink.tokenLimit = record->tokenCount;
    sink.textArea = QueryTextArea(record);
    sink.textLimit = record->textSize;
  }
  Tokenize(query, &sink);
  if (counting) {
    record->tokenCount = Saturated(sink.tokens);
    record->textSize = Saturated(sink.textBytes);
  } else if (sink.tokens != record->tokenCount) {
    kernel::dprintf("KOMU:TokenizeOrCount: Bug!  In second pass, wrote %d tokens but the array was sized for %d tokens.\n",
                    static_cast<int>(Saturated(sink.tokens)), static_cast<int>(record->tokenCount));
  }
}

TokenizedQuery* StringToTokenizedQueryRecord(DiskVolume* volume, const char* query) {
  TokenizedQuery counts = {};
  TokenizeOrCount(query, &counts, true);
  int64_t blockSize = static_cast<int64_t>(sizeof(TokenizedQuery)) +
                      static_cast<int64_t>(counts.tokenCount) * static_cast<int64_t>(sizeof(QueryToken)) +
                      counts.textSize;
  // Counts that reached the 32-bit limit were cut short; such a block is refused.
  void* block = nullptr;
  if (blockSize <= INT32_MAX && counts.tokenCount < INT32_MAX && counts.textSize < INT32_MAX) {
    block = volume->poolAllocate(volume->poolHandle, static_cast<size_t>(blockSize));
  }
  if (block == nullptr) {
    kernel::dprintf("KOMU:StringToTokenizedQueryRecord: Unable to allocate %d bytes for tokenizing query.\n",
                    static_cast<int>(blockSize > INT32_MAX ? INT32_MAX : blockSize));
    return nullptr;
  }
  memset(block, 0, static_cast<size_t>(blockSize));
  TokenizedQuery* record = static_cast<TokenizedQuery*>(block);
  record->tokenCount = counts.tokenCount;
  record->textSize = counts.textSize;
  TokenizeOrCount(query, record, false);
  return record;
}
