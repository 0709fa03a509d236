// Matching objects against parse trees: a table of queries over a small set
// of objects (virtual attributes, patterns, multiple keywords, precedence and
// negation), a table of every value type, the override attribute, the
// comparison cache and its messages, and bad keywords.
#include "QueryFixture.h"

#include "attrindex/IndexMaintenance.h"

namespace {

// The fixture gives each test five objects that differ in name, size, date and attributes, and
// Matching turns a query into the space-separated names of those it accepts. Tests that need other
// values make their own files and assign them to `objects`, which decides both what is evaluated
// and the order of the expected names.
class QueryMatch : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // The last argument marks a multiple-keyword index. With it, "red green" under keywords is
    // compared word by word and a 12-byte value under nums as three integers.
    NewIndex("colour", B_STRING_TYPE, false);
    NewIndex("keywords", B_STRING_TYPE, true);
    NewIndex("rating", B_INT32_TYPE, false);
    NewIndex("nums", B_INT32_TYPE, true);

    FSO* a = NewFile("a.txt");
    // The sizes 2000, 10 and 5000 sit on both sides of the limits 10, 11, 100 and 1000 in the
    // query table; notes gets no size and counts as 0.
    SetPublishedSize(a, 2000);
    SetText(a, "colour", "red");
    SetText(a, "keywords", "red green");
    SetNumber<int32_t>(a, "rating", B_INT32_TYPE, 5);
    // No index is made for weight, so the queries on it show that matching does not depend on one.
    SetNumber<double>(a, "weight", B_DOUBLE_TYPE, 2.5);
    // Only this date is set by hand. The other objects keep far later ones, so 2000 separates
    // a.txt from all of them.
    ChangeFSODates(volume, a, DATE_MASK_MODIFICATION, 1000);

    FSO* b = NewFile("b.txt");
    SetPublishedSize(b, 10);
    SetText(b, "colour", "blue");
    SetText(b, "keywords", "blue");
    SetNumber<int32_t>(b, "rating", B_INT32_TYPE, 2);

    // This file has no colour at all, unlike notes below, whose colour exists with zero bytes. The
    // pair keeps "absent" apart from "present but empty": `<> colour` accepts notes and rejects
    // this one, while `colour != red` rejects both.
    FSO* report = NewFile("report2024.txt");
    SetPublishedSize(report, 5000);
    SetNumber<int32_t>(report, "rating", B_INT32_TYPE, 9);

    FSO* notes = NewFile("notes");
    SetAttribute(notes, "colour", B_STRING_TYPE, "", 0);  // an empty value

    FSO* dir = NewDirectory("dir");
    // Eleven entries put the directory just past the limit of 10, so `size > 10` lists it and
    // `size <= 10` does not. The inner files are not in `objects` and cannot show up in a result.
    for (int i = 0; i < 11; i++) NewFile(("inner" + std::to_string(i)).c_str(), dir);

    // Keep this order: the expected strings follow it, and later tests pick a.txt as objects[0]
    // and notes as objects[3].
    objects = {a, b, report, notes, dir};
    // Messages from the setup are dropped, so the counts in the tests cover only what their own
    // queries log.
    kernel::ClearLog();
  }

  // The names of the objects that match query, in the order of `objects`.
  std::string Matching(const std::string& query, const char* overrideName = nullptr,
                       const AttributeRecord* overrideRecord = nullptr) {
    Parsed parsed = Parse(query);
    EXPECT_EQ(parsed.status, B_OK) << query << "\n" << LogText();
    // The parser must stop at the last token, or part of the text was left unread. For `colour ==
    // red` that is position 3 of 4 tokens.
    EXPECT_EQ(parsed.position, parsed.record->tokenCount - 1) << query;
    // One set of buffers serves every object of the query, so anything left over from one object
    // would show as a wrong answer for the next.
    QueryMatchBuffers buffers;
    std::string names;
    for (FSO* fso : objects) {
      // With no override name the object's own attributes are read. A name with a null record
      // makes that attribute count as absent.
      if (!DoesFileMatchParseTree(fso, parsed.tree, overrideName, overrideRecord, &buffers)) continue;
      // The space goes before the second and later names, so no match gives exactly "" and there
      // is no trailing space.
      if (!names.empty()) names += ' ';
      names += fso->trueName;
    }
    return names;
  }

  // Evaluated front to back. A pointer that appears twice is tested and listed twice, which the
  // test with several types relies on.
  std::vector<FSO*> objects;
};

TEST_F(QueryMatch, QueryTableOverASmallVolume) {
  // The rows with `name == a* || name == b*` pin down grouping. With parentheses and `size < 100`,
  // a.txt (2000) drops out and b.txt (10) stays; if && took only its right-hand neighbour there,
  // a.txt would be listed too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name == *.txt", "a.txt b.txt report2024.txt"},
      {"name == *.TXT", ""},  // case-sensitive
      {"name = a*", "a.txt"},
      {"name != *.txt", "notes dir"},
      {"name == report????.txt", "report2024.txt"},
      {"name == [a-b].txt", "a.txt b.txt"},
      {"name > b", "b.txt report2024.txt notes dir"},  // ordering relations compare texts byte-wise
      {"size > 1000", "a.txt report2024.txt"},
      {"size > 10", "a.txt report2024.txt dir"},  // a directory's size is its entry count
      {"size == 10", "b.txt"},
      {"size <= 10", "b.txt notes"},
      {"size < 11", "b.txt notes"},
      {"size >= 11", "a.txt report2024.txt dir"},
      {"size > 1e3", "a.txt b.txt report2024.txt dir"},  // "1e3" reads as the integer 1
      {"last_modified < 2000", "a.txt"},
      {"last_modified >= 2000", "b.txt report2024.txt notes dir"},
      {"name == *.txt && size > 1000", "a.txt report2024.txt"},
      {"name == b* || size >= 5000", "b.txt report2024.txt"},
      {"name == a* || name == b* && size > 100", "a.txt"},
      {"(name == a* || name == b*) && size > 100", "a.txt"},
      {"(name == a* || name == b*) && size < 100", "b.txt"},
      {"!(name == *.txt || size > 0)", "notes"},
      {"!(name == *.txt && size > 1000)", "b.txt notes dir"},
      {"!!(name == *.txt && size > 1000)", "a.txt report2024.txt"},
      {"<> colour", "a.txt b.txt notes"},
      {">< colour", "report2024.txt dir"},
      {"colour <> whatever", "a.txt b.txt notes"},
      {"! <> colour", "report2024.txt dir"},
      {"colour == red", "a.txt"},
      {"colour != red", "b.txt"},  // the empty value has no keyword
      {"colour == \"\"", ""},
      {"colour == *", "a.txt b.txt"},
      {"colour > bl", "a.txt b.txt"},
      {"keywords == green", "a.txt"},
      {"keywords == red", "a.txt"},
      {"keywords != red", "a.txt b.txt"},  // some keyword differs
      {"keywords == \"red green\"", ""},  // keywords are single words
      {"keywords == gr*", "a.txt"},
      {"rating > 4", "a.txt report2024.txt"},
      {"rating == 9xyz", "report2024.txt"},  // converts to 9
      {"rating < 3", "b.txt"},
      {"!(rating < 3)", "a.txt report2024.txt"},  // rating >= 3: objects without rating stay out
      {"rating >= 2 && rating <= 5", "a.txt b.txt"},
      {"rating > 4 && (colour == red || colour == blue)", "a.txt"},
      {"weight > 2", "a.txt"},
      {"weight == 2.5", "a.txt"},
      {"weight < 2.5", ""},
      {"missing == 1", ""},
      {"missing != 1", ""},  // an absent attribute satisfies no value relation
  };
  for (const auto& [query, names] : cases) EXPECT_EQ(Matching(query), names) << query;
}

// One row of the type table: a stored value, a query on it and the expected answer.
struct TypeCase {
  uint32_t type;
  // The raw bytes as stored. Their count need not equal the size of the type, as the last rows of
  // the table show.
  std::vector<uint8_t> value;
  std::string query;
  bool matches;
};

// Copies the value's memory in the machine's byte order, so T must be a plain, trivially copyable
// type.
template <typename T>
std::vector<uint8_t> Bytes(T value) {
  std::vector<uint8_t> bytes(sizeof(T));
  memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}
// The extra 1 takes in the terminating NUL, so "999" becomes four bytes. The row without a NUL
// builds its vector by hand for that reason.
std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

TEST_F(QueryMatch, EveryValueType) {
  // Several values are chosen to expose a comparison in the wrong width or sign: 4000000000 is
  // negative as a signed 32-bit number, and 9223372036854775808 is one more than a signed 64-bit
  // number can hold. In the saturation row, 300 becomes 127, the largest int8, and so equals the
  // stored value.
  const std::vector<TypeCase> cases = {
      {B_INT8_TYPE, Bytes<int8_t>(-3), "v == -3", true},
      {B_INT8_TYPE, Bytes<int8_t>(-3), "v < 0", true},
      {B_INT8_TYPE, Bytes<int8_t>(127), "v == 300", true},  // the query value saturates at the type
      {B_UINT8_TYPE, Bytes<uint8_t>(200), "v > 100", true},
      {B_UINT8_TYPE, Bytes<uint8_t>(200), "v > 250", false},
      {B_CHAR_TYPE, Bytes<char>('x'), "v == xylophone", true},  // the first byte
      {B_INT16_TYPE, Bytes<int16_t>(-300), "v < -200", true},
      {B_UINT16_TYPE, Bytes<uint16_t>(60000), "v > 50000", true},
      {B_INT32_TYPE, Bytes<int32_t>(-70000), "v == -70000", true},
      {B_INT32_TYPE, Bytes<int32_t>(-70000), "v > -69999", false},
      {B_UINT32_TYPE, Bytes<uint32_t>(4000000000u), "v > 3000000000", true},
      {B_SIZE_T_TYPE, Bytes<uint32_t>(7), "v >= 7", true},
      {B_SSIZE_T_TYPE, Bytes<int32_t>(-7), "v <= -7", true},
      {B_TIME_TYPE, Bytes<int32_t>(1700000000), "v > 1600000000", true},
      {B_INT64_TYPE, Bytes<int64_t>(1000000000000), "v >= 1000000000000", true},
      {B_INT64_TYPE, Bytes<int64_t>(999), "v > 1000", false},
      {B_OFF_T_TYPE, Bytes<int64_t>(-5), "v < 0", true},
      {B_UINT64_TYPE, Bytes<uint64_t>(9223372036854775808u), "v > 9223372036854775807", true},
      {B_FLOAT_TYPE, Bytes<float>(1.5f), "v < 1.75", true},
      {B_FLOAT_TYPE, Bytes<float>(1.5f), "v == 1.5", true},
      {B_DOUBLE_TYPE, Bytes<double>(0.001), "v == 1e-3", true},
      {B_DOUBLE_TYPE, Bytes<double>(1000.0), "v == 1000", true},
      {B_BOOL_TYPE, Bytes<uint8_t>(1), "v == true", true},
      {B_BOOL_TYPE, Bytes<uint8_t>(1), "v == no", false},
      {B_BOOL_TYPE, Bytes<uint8_t>(0), "v == false", true},
      {B_BOOL_TYPE, Bytes<uint8_t>(0), "v != 1", true},
      {B_STRING_TYPE, Text("1000"), "v == 1000", true},
      {B_STRING_TYPE, Text("999"), "v > 1000", true},  // texts compare byte-wise
      {B_STRING_TYPE, Text("Hello"), "v == hello", false},
      {B_MIME_STRING_TYPE, Text("text/plain"), "v == text/*", true},
      {B_STRING_TYPE, std::vector<uint8_t>{'a', 'b'}, "v == ab", true},  // stored without its NUL
      {B_INT32_TYPE, {7, 0, 0, 0, 1, 2}, "v == 7", true},  // longer than its type: the leading bytes
  };
  int i = 0;
  for (const TypeCase& c : cases) {
    // The running number gives each row a file of its own, typed0, typed1 and so on, so no value
    // is left over from the row before.
    FSO* fso = NewFile(("typed" + std::to_string(i++)).c_str());
    SetAttribute(fso, "v", c.type, c.value.data(), c.value.size());
    objects = {fso};
    EXPECT_EQ(Matching(c.query), c.matches ? fso->trueName : "")
        << TypeCodeAsString(c.type) << ": " << c.query << "\n" << LogText();
  }
}

// The 12 bytes are split into three 4-byte elements, and one element that satisfies the relation
// is enough. So `nums != 7` holds through -2 and 40 although 7 is present, while `nums > 40` fails
// because the largest element is only equal.
TEST_F(QueryMatch, NumbersOfAMultipleKeywordIndexAreElements) {
  FSO* fso = NewFile("numbers");
  int32_t elements[3] = {7, -2, 40};
  SetAttribute(fso, "nums", B_INT32_TYPE, elements, sizeof(elements));
  objects = {fso};
  EXPECT_EQ(Matching("nums == -2"), "numbers");
  EXPECT_EQ(Matching("nums > 30"), "numbers");
  EXPECT_EQ(Matching("nums > 40"), "");
  EXPECT_EQ(Matching("nums != 7"), "numbers");

  // A last piece shorter than the type is reported and skipped.
  FSO* partial = NewFile("partial");
  // The first four bytes read as 9 in little-endian order. The two left over would read as 1 + 2 *
  // 256 = 513, which the second query uses to show that they are not compared.
  uint8_t six[6] = {9, 0, 0, 0, 1, 2};
  SetAttribute(partial, "nums", B_INT32_TYPE, six, sizeof(six));
  objects = {partial};
  kernel::ClearLog();
  EXPECT_EQ(Matching("nums == 9"), "partial");
  EXPECT_EQ(Matching("nums == 513"), "");
  // The log was cleared before both queries, so the single report expected here is the total for
  // the two.
  EXPECT_EQ(LogCount("KOMU:DoesFileMatchParseTree: Keyword size of 2 is too small for attribute \"nums\" (" +
                     std::string(TypeCodeAsString(B_INT32_TYPE)) + "=4 bytes) at offset 4 of 6, skipping comparison for that keyword for " +
                     FSOAsString(partial) + "."),
            1)
      << LogText();
}

TEST_F(QueryMatch, ProblemsAreReportedOncePerTypeAndFailTheComparison) {
  FSO* raw = NewFile("raw");
  SetAttribute(raw, "v", B_RAW_TYPE, "xyz", 3);
  FSO* text1 = NewFile("text1");
  SetText(text1, "v", "abc");
  FSO* text2 = NewFile("text2");
  SetText(text2, "v", "");
  FSO* shortValue = NewFile("short");
  SetAttribute(shortValue, "v", B_INT32_TYPE, "\x01\x02", 2);
  // The order matters: text1 comes before text2, so the one message about the bad pattern must
  // name text1.
  objects = {raw, text1, text2};

  EXPECT_EQ(Matching("v == []"), "");
  EXPECT_EQ(LogCount("KOMU:DoesFileMatchParseTree: Don't know generic size of type " +
                     std::string(TypeCodeAsString(B_RAW_TYPE)) + ".  Will fail all comparisons.  Was testing attribute \"v\" of " +
                     FSOAsString(raw) + "."),
            1)
      << LogText();
  // The two texts share one cache: the bad pattern is reported once.
  EXPECT_EQ(LogCount("KOMU:DoesFileMatchParseTree: Pattern \"[]\" is bad: [..] construct is empty (ie []).  Will fail all tests using it.  Was testing " +
                     std::string(TypeCodeAsString(B_STRING_TYPE)) + " attribute \"v\" of " + FSOAsString(text1) + "."),
            1)
      << LogText();
  // Counted again without the object's name, so that a second report naming text2 would be
  // noticed.
  EXPECT_EQ(LogCount("is bad"), 1);
  // An invalid pattern is no pattern for the ordering relations.
  EXPECT_EQ(Matching("v > []"), "text1");
  // A presence test does not look at the value, so even the raw attribute, which fails every
  // comparison, is listed.
  EXPECT_EQ(Matching("v <> []"), "raw text1 text2");

  objects = {shortValue};
  kernel::ClearLog();
  // The stored bytes 1 and 2 would make 513 if read as two bytes. The value must fail because its
  // type needs four.
  EXPECT_EQ(Matching("v == 513"), "");
  EXPECT_EQ(LogCount("Keyword size of 2 is too small for attribute \"v\""), 1) << LogText();
}

// One node meets values of several types in turn: the cache is rebuilt for
// each change of type, and each type is compared as its own.
TEST_F(QueryMatch, OneComparisonServesSeveralTypes) {
  FSO* asInteger = NewFile("int");
  SetNumber<int64_t>(asInteger, "v", B_INT64_TYPE, 1000);
  FSO* asDouble = NewFile("double");
  SetNumber<double>(asDouble, "v", B_DOUBLE_TYPE, 1000.0);
  FSO* asText = NewFile("text");
  SetText(asText, "v", "1000");
  FSO* asOtherText = NewFile("other");
  SetText(asOtherText, "v", "1000.0");
  // The type changes from integer to double to text, then back to integer and to text again, so a
  // type met earlier has to work after others have replaced it in the cache. The two texts in a
  // row cover the case without a change.
  objects = {asInteger, asDouble, asText, asOtherText, asInteger, asText};
  EXPECT_EQ(Matching("v == 1000"), "int double text int text");
  // An integer attribute reads the value as the integer 1000; the double
  // compares 1000.0 with 1000.5; the texts compare byte-wise with "1000.5".
  EXPECT_EQ(Matching("v >= 1000.5"), "int int");
}

TEST_F(QueryMatch, OverrideAttributeReplacesWhatTheObjectHolds) {
  // Both pointers are taken before `objects` is replaced below, since the indices refer to the
  // fixture's list.
  FSO* a = objects[0];
  FSO* notes = objects[3];
  Record blue = TextRecord(std::string("blue") + '\0');
  objects = {a};
  // a.txt really holds red. The empty result shows that the stored value is not consulted once the
  // name is overridden.
  EXPECT_EQ(Matching("colour == red", "colour", blue.get()), "");
  EXPECT_EQ(Matching("colour == blue", "colour", blue.get()), "a.txt");
  EXPECT_EQ(Matching("colour == blue && rating == 5", "colour", blue.get()), "a.txt");
  EXPECT_EQ(Matching("<> colour", "colour", nullptr), "");  // the override says: absent
  EXPECT_EQ(Matching(">< colour", "colour", nullptr), "a.txt");
  EXPECT_EQ(Matching("rating == 5", "colour", nullptr), "a.txt");  // other attributes are read as they are

  // Name and size can be overridden as well. The file is called notes and has size 0, so both
  // matches below can come only from the records, while the listed name is still the object's own.
  Record name = TextRecord(std::string("x.txt") + '\0');
  objects = {notes};
  EXPECT_EQ(Matching("name == *.txt", "name", name.get()), "notes");
  Record size = NumberRecord<uint64_t>(B_UINT64_TYPE, 4096);
  EXPECT_EQ(Matching("size > 1000", "size", size.get()), "notes");
}

TEST_F(QueryMatch, NoTreeMatchesEverythingAndNoObjectNothing) {
  ExpectBugLines("corrupt parse tree?");
  QueryMatchBuffers buffers;
  EXPECT_TRUE(DoesFileMatchParseTree(objects[0], nullptr, nullptr, nullptr, &buffers));
  Parsed parsed = Parse("name == *");
  EXPECT_FALSE(DoesFileMatchParseTree(nullptr, parsed.tree, nullptr, nullptr, &buffers));
  // The stamp is spoiled in a copy, which leaves the fixture's real object intact for the checks
  // that follow.
  FSO dead = *objects[0];
  dead.magic = 0;  // fails the stamp test
  EXPECT_FALSE(DoesFileMatchParseTree(&dead, parsed.tree, nullptr, nullptr, &buffers));
  // The caller may also pass no buffers, and the answer must be the same.
  EXPECT_TRUE(DoesFileMatchParseTree(objects[0], parsed.tree, nullptr, nullptr, nullptr, nullptr));

  // All other fields are zero, so the unknown kind alone must lead to the message and to the
  // answer false.
  ParseTreeNode bogus = {};
  bogus.nodeKind = 5;
  kernel::ClearLog();
  EXPECT_FALSE(DoesFileMatchParseTree(objects[0], &bogus, nullptr, nullptr, &buffers));
  EXPECT_EQ(LogCount("KOMU:DoesFileMatchParseTree: Bug!  Shouldn't get here, corrupt parse tree?"), 1);
}

// The stored 300 characters are cut to 255 before the comparison, but the query's text is not. So
// 255 k's are equal, the full 300 are not, and the pattern `k*` accepts what is left.
TEST_F(QueryMatch, LongKeywordsAreCutToTheBuffer) {
  FSO* fso = NewFile("long");
  std::string value(300, 'k');
  SetText(fso, "colour", value);
  objects = {fso};
  EXPECT_EQ(Matching("colour == " + std::string(255, 'k')), "long");
  EXPECT_EQ(Matching("colour == " + value), "");
  EXPECT_EQ(Matching("colour == k*"), "long");
}

}  // namespace
