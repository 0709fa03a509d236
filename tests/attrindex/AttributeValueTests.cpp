// Attribute values entering and leaving user indices: keyword splitting,
// repeats, type conversions and refusals, objects and names that are never
// indexed, and the index's own modification date.
#include "IndexFixture.h"

#include "kernel/Kernel.h"

namespace {

// Feeds attribute values straight to the index code and checks which keys appear in or vanish from
// a user index. The values are records built in memory; the tests do not store them on the file.
// AddOrRemoveAttributeInIndex finds the index by attribute name in the indices directory, compares
// types, cuts the value into keywords and adds or removes one key for each, paired with the
// object. Key counts, notifications, log lines and the index's modification date show the outcome.
// Two tests near the end call the key text formatter and the one-key function directly.
class AttributeValues : public IndexFixture {
 protected:
  // The base setup must come first, since making the file needs its volume. Clearing comes last,
  // so tests that expect no notification or log line start from empty lists.
  void SetUp() override {
    IndexFixture::SetUp();
    file = NewFile("carrier");
    indicesDirectory = IndicesDirectory();
    kernel::ClearNotifications();
    kernel::ClearLog();
  }
  // A null fso stands for the carrier file, because a default argument cannot name a non-static
  // member.
  status_t Add(const char* name, Record& record, FSO* fso = nullptr) {
    return AddOrRemoveAttributeInIndex(volume, true, indicesDirectory, name, record.get(), fso ? fso : file);
  }
  // Removal works out the keys from the value again, so the record must hold the same value as the
  // one that was added.
  status_t Remove(const char* name, Record& record, FSO* fso = nullptr) {
    return AddOrRemoveAttributeInIndex(volume, false, indicesDirectory, name, record.get(), fso ? fso : file);
  }
  FSO* file = nullptr;
  FSO* indicesDirectory = nullptr;
};

TEST_F(AttributeValues, TextWordsAreKeysAndRepeatsAreHarmless) {
  FSO* color = NewIndex("color", B_STRING_TYPE, true);
  // Three words are separated by runs of blanks. The runs yield no empty keywords, and the second
  // "red" meets its own key, so two keys remain.
  Record value = TextRecord("  red  green red");
  EXPECT_EQ(Add("color", value), B_OK) << LogText();
  EXPECT_TRUE(HasTextKey(color, "red", file));
  EXPECT_TRUE(HasTextKey(color, "green", file));
  EXPECT_EQ(KeyCount(color), 2);
  // In an index of several keywords a repeat costs one log line and nothing more: the answer stays
  // B_OK and no third notification is sent.
  EXPECT_EQ(LogCount("You are wasting time with duplicate keys in a multiple keyword attribute because key (" +
                     KeyText("red", file) + ") is already in"), 1)
      << LogText();
  std::vector<kernel::Notification> sent = IndexNotifications(color);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, KeyText("red", file));
  EXPECT_EQ(sent[1].name, KeyText("green", file));

  kernel::ClearLog();
  kernel::ClearNotifications();
  // The first "red" takes the key away, so the last one finds nothing to delete. That is logged
  // once and does not change the answer.
  EXPECT_EQ(Remove("color", value), B_OK);
  EXPECT_EQ(KeyCount(color), 0);
  EXPECT_EQ(LogCount("Key (" + KeyText("red", file) + ") can't be deleted from"), 1) << LogText();
  sent = IndexNotifications(color);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].op, B_ENTRY_REMOVED);
  EXPECT_EQ(sent[1].op, B_ENTRY_REMOVED);
}

TEST_F(AttributeValues, EveryControlByteSeparatesWords) {
  FSO* tags = NewIndex("tags", B_STRING_TYPE, true);
  // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it. The NUL in the middle must separate words too and not end the
  // value.
  const char raw[] = "a\tb\nc\0d\x1f" "e  ";
  Record value = MakeRecord(B_STRING_TYPE, raw, sizeof(raw));  // NUL included
  EXPECT_EQ(Add("tags", value), B_OK);
  for (const char* word : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(HasTextKey(tags, word, file)) << word;
  // Exactly five keys: neither the trailing blanks nor the final NUL produce an empty one.
  EXPECT_EQ(KeyCount(tags), 5);
}

TEST_F(AttributeValues, FixedSizeValuesSplitIntoElements) {
  FSO* numbers = NewIndex("numbers", B_INT32_TYPE, true);
  // Twelve bytes are cut into three four-byte elements. The second 7 repeats a key that this file
  // already has, which leaves 7 and -2.
  int32_t elements[3] = {7, -2, 7};
  Record three = MakeRecord(B_INT32_TYPE, elements, sizeof(elements));
  EXPECT_EQ(Add("numbers", three), B_OK);
  EXPECT_TRUE(HasKey<int32_t>(numbers, 7, file));
  EXPECT_TRUE(HasKey<int32_t>(numbers, -2, file));
  EXPECT_EQ(KeyCount(numbers), 2);

  // Six bytes: one element, the two trailing bytes are too small for a key.
  FSO* other = NewFile("other");
  kernel::ClearLog();
  // The first four bytes are 9 in little-endian order. The other two start at offset 4 and cannot
  // fill an element, so they are reported and dropped while the addition still succeeds.
  uint8_t six[6] = {9, 0, 0, 0, 1, 2};
  Record partial = MakeRecord(B_INT32_TYPE, six, sizeof(six));
  EXPECT_EQ(Add("numbers", partial, other), B_OK);
  EXPECT_TRUE(HasKey<int32_t>(numbers, 9, other));
  // Two keys from the first file and one from the other.
  EXPECT_EQ(KeyCount(numbers), 3);
  EXPECT_TRUE(LogContains(std::string("Keyword size of 2 is too small for attribute \"numbers\" (") +
                          TypeCodeAsString(B_INT32_TYPE) + "=4 bytes) at offset 4 of 6"))
      << LogText();
}

TEST_F(AttributeValues, LongTextIsIndexedByItsFirst255Bytes) {
  FSO* notes = NewIndex("notes", B_STRING_TYPE, false);
  std::string text(300, 'q');
  Record value = TextRecord(text);
  EXPECT_EQ(Add("notes", value), B_OK) << LogText();
  EXPECT_TRUE(HasTextKey(notes, text.substr(0, 255), file));
  EXPECT_EQ(KeyCount(notes), 1);
  // Removal has to shorten the text to the same 255 bytes. If it looked for all 300, the key would
  // not be found and the count would stay at 1.
  EXPECT_EQ(Remove("notes", value), B_OK);
  EXPECT_EQ(KeyCount(notes), 0);
}

TEST_F(AttributeValues, TextWithOrWithoutItsNulIsTheSameKey) {
  FSO* title = NewIndex("title", B_STRING_TYPE, false);
  // A size of 5 takes in the literal's NUL after the four letters.
  Record withNul = MakeRecord(B_STRING_TYPE, "moon", 5);
  Record withoutNul = TextRecord("moon");
  EXPECT_EQ(Add("title", withNul), B_OK);
  EXPECT_TRUE(HasTextKey(title, "moon", file));
  // Added with the NUL and removed without it: the count reaches 0 only if both forms lead to the
  // same key.
  EXPECT_EQ(Remove("title", withoutNul), B_OK);
  EXPECT_EQ(KeyCount(title), 0);
  EXPECT_FALSE(LogContains("not there")) << LogText();
}

TEST_F(AttributeValues, EmptyValueAddsNoKeyButDatesTheIndex) {
  FSO* title = NewIndex("title", B_STRING_TYPE, true);
  // Set to 0 so that a new date can be told from the one the index got when it was made.
  title->modificationDate = 0;
  Record empty = TextRecord("");
  bigtime_t before = kernel::real_time_clock_usecs();
  EXPECT_EQ(Add("title", empty), B_OK);
  EXPECT_EQ(KeyCount(title), 0);
  EXPECT_GE(title->modificationDate, before);
  // Unlike the empty value this one has bytes, but all of them are separators, so it too yields no
  // keyword and still dates the index.
  Record blanks = TextRecord("   ");
  title->modificationDate = 0;
  EXPECT_EQ(Add("title", blanks), B_OK);
  EXPECT_EQ(KeyCount(title), 0);
  EXPECT_GE(title->modificationDate, before);
  EXPECT_TRUE(kernel::Notifications().empty());
}

TEST_F(AttributeValues, SingleKeywordRepeatIsReportedAsABug) {
  ExpectBugLines("is already in index");
  FSO* title = NewIndex("title", B_STRING_TYPE, false);
  Record value = TextRecord("same");
  EXPECT_EQ(Add("title", value), B_OK);
  kernel::ClearNotifications();
  // Reset after the first, successful addition, which dates the index itself.
  title->modificationDate = 0;
  // An index of single keywords treats the same key for the same object as an error, where an
  // index of several keywords accepts the repeat with B_OK.
  EXPECT_EQ(Add("title", value), B_ERROR);
  EXPECT_TRUE(LogContains("Bug!  It seems that key (" + KeyText("same", file) + ") is already in")) << LogText();
  // The size counts the four letters of "same" and a NUL, and -1 is the B_ERROR that was answered.
  EXPECT_TRUE(LogContains("Error -1 when adding keyword with size of 5, attribute \"title\"")) << LogText();
  EXPECT_TRUE(LogContains("May now be missing entries in the index.")) << LogText();
  EXPECT_EQ(title->modificationDate, 0);  // a failed addition does not date the index
  EXPECT_EQ(KeyCount(title), 1);
  EXPECT_TRUE(kernel::Notifications().empty());
}

TEST_F(AttributeValues, MissingIndexIsANoOp) {
  Record value = TextRecord("anything");
  // An attribute without an index is an ordinary case, so both directions succeed without a
  // notification or a log line.
  EXPECT_EQ(Add("no such index", value), B_OK);
  EXPECT_EQ(Remove("no such index", value), B_OK);
  // Without the indices directory only standard indices can be found.
  FSO* color = NewIndex("color", B_STRING_TYPE, false);
  EXPECT_EQ(AddOrRemoveAttributeInIndex(volume, true, nullptr, "color", value.get(), file), B_OK);
  // The index exists, but with no directory to search it is not found and gets no key.
  EXPECT_EQ(KeyCount(color), 0);
  EXPECT_TRUE(kernel::Notifications().empty());
  EXPECT_TRUE(kernel::LogLines().empty()) << LogText();
}

TEST_F(AttributeValues, IndexObjectsAndSizeOfNonFilesAreNeverIndexed) {
  FSO* color = NewIndex("color", B_STRING_TYPE, false);
  Record value = TextRecord("red");
  // The index is the object that carries the attribute here, as well as the index the name leads
  // to. The answer is B_OK although nothing is added.
  EXPECT_EQ(Add("color", value, color), B_OK);  // an attribute on an index
  EXPECT_EQ(KeyCount(color), 0);

  FSO* directory = NewDirectory("folder");
  kernel::ClearNotifications();
  // The same record is tried on a directory and then on a file, so the kind of object alone
  // decides whether a size key is made.
  Record size = NumberRecord<uint64_t>(B_UINT64_TYPE, 5);
  EXPECT_EQ(Add("size", size, directory), B_OK);
  EXPECT_FALSE(HasKey<uint64_t>(SizeIndex(), 5, directory));
  EXPECT_EQ(Add("size", size), B_OK);  // on a file it is indexed
  EXPECT_TRUE(HasKey<uint64_t>(SizeIndex(), 5, file));
  // One notification in all, which means the skipped directory sent none.
  EXPECT_EQ(IndexNotifications(SizeIndex()).size(), 1u);
}

TEST_F(AttributeValues, NotIndexInTheIndicesDirectoryIsPretendedAway) {
  // A plain directory is placed where an index is looked for, so the search by name succeeds but
  // what it finds cannot hold keys.
  FSO* stray = AllocateDirectoryFSO(volume, "stray");
  ASSERT_EQ(AddFreshFSOToDirectory(volume, stray, indicesDirectory), B_OK);
  Record value = TextRecord("v");
  EXPECT_EQ(Add("stray", value), B_OK);
  EXPECT_TRUE(LogContains("While looking for an index for attribute \"stray\" in")) << LogText();
  EXPECT_TRUE(LogContains("which is not an index!  Now pretending that no index exists.")) << LogText();
  // The object found must be released again even though it is rejected; a count above 0 would mean
  // the lookup left it loaded.
  EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(stray)), 0);
}

// Which attribute types an index accepts: the same type, or any type of the
// index's element size, whose bytes are then read as the index's type.
struct TypeCase {
  uint32_t indexType;
  uint32_t attributeType;
  std::vector<uint8_t> data;
  status_t expected;
};

TEST_F(AttributeValues, TypeCombinations) {
  auto bytes = [](auto value) {
    std::vector<uint8_t> out(sizeof(value));
    memcpy(out.data(), &value, sizeof(value));
    return out;
  };
  // An int32 of -1 is FF FF FF FF and becomes the key 4294967295 in a B_UINT32_TYPE index; the
  // bits are kept, not converted. B_DOUBLE_TYPE fits an eight-byte index but not a four-byte one.
  // B_RAW_TYPE and type 0 are refused although their data has just the right length, because the
  // type decides and not the number of bytes.
  const TypeCase cases[] = {
      {B_STRING_TYPE, B_MIME_STRING_TYPE, {'t', 'e', 'x', 't', '/', 'x'}, B_OK},
      {B_INT32_TYPE, B_TIME_TYPE, bytes(int32_t(1234)), B_OK},
      {B_UINT32_TYPE, B_INT32_TYPE, bytes(int32_t(-1)), B_OK},
      {B_UINT32_TYPE, B_FLOAT_TYPE, bytes(1.5f), B_OK},
      {B_INT64_TYPE, B_DOUBLE_TYPE, bytes(2.5), B_OK},
      {B_INT32_TYPE, B_DOUBLE_TYPE, bytes(2.5), INDEX_TYPE_MISMATCH},
      {B_STRING_TYPE, B_INT32_TYPE, bytes(int32_t(5)), INDEX_TYPE_MISMATCH},
      {B_INT64_TYPE, B_RAW_TYPE, bytes(int64_t(5)), INDEX_TYPE_MISMATCH},
      {B_INT8_TYPE, 0, bytes(int8_t(5)), INDEX_TYPE_MISMATCH},
  };
  int n = 0;
  for (const TypeCase& c : cases) {
    // A separate index for each case keeps its key count and date free of the cases before it.
    std::string name = "typed" + std::to_string(n++);
    FSO* index = NewIndex(name.c_str(), c.indexType, false);
    kernel::ClearLog();
    Record value = MakeRecord(c.attributeType, c.data.data(), c.data.size());
    index->modificationDate = 0;
    EXPECT_EQ(Add(name.c_str(), value), c.expected)
        << TypeCodeAsString(c.indexType) << " <- " << TypeCodeAsString(c.attributeType) << "\n" << LogText();
    if (c.expected == B_OK) {
      // The value's bytes, read as the index's type, are the key.
      ThingRecord key;
      // Cleared as a whole because the copy below may fill just part of the record, as few as four
      // bytes here.
      memset(&key, 0, sizeof(key));
      // An element size of 0 marks an index of text, whose keys vary in length and are looked up
      // as strings.
      if (index->index.elementSize == 0) {
        std::string text(c.data.begin(), c.data.end());
        EXPECT_TRUE(HasTextKey(index, text, file)) << name;
      } else {
        memcpy(key.bytes, c.data.data(), c.data.size());
        // The tree stores the object's address beside the key, so the check asks for this pair and
        // not merely for the key.
        EXPECT_TRUE(AVLDupKeyAndValueExists(index->index.keyTree, &key, reinterpret_cast<uintptr_t>(file))) << name;
      }
      EXPECT_NE(index->modificationDate, 0);
    } else {
      EXPECT_EQ(KeyCount(index), 0) << name;
      // As with a failed keyword, a value refused for its type leaves the date of the index alone.
      EXPECT_EQ(index->modificationDate, 0);
      EXPECT_TRUE(LogContains("Data type of attribute \"" + name + "\" is " + TypeCodeAsString(c.attributeType) +
                              ", which isn't even vaguely similar to the index type of"))
          << LogText();
    }
    // Nothing stays locked or loaded either way.
    EXPECT_EQ(kernel::VnodeReferenceCount(volume->nsid, VnodeIDOf(index)), 0) << name;
    EXPECT_EQ(WriteLock(index), B_OK);
    EXPECT_EQ(WriteUnlock(index), B_OK);
  }
}

TEST_F(AttributeValues, NotificationNamesTheKeyTextAndTheFakeView) {
  FSO* count = NewIndex("count", B_INT64_TYPE, false);
  Record seven = NumberRecord<int64_t>(B_INT64_TYPE, 7);
  EXPECT_EQ(Add("count", seven), B_OK);
  std::vector<kernel::Notification> sent = IndexNotifications(count);
  ASSERT_EQ(sent.size(), 1u);
  char expected[32];
  // The name is the value as text, a blank, and a # followed by eight hex digits taken from the
  // object.
  snprintf(expected, sizeof(expected), "7 #%08X", Low32(file));
  EXPECT_EQ(sent[0].name, expected);
  EXPECT_TRUE(sent[0].hasName);
  EXPECT_EQ(sent[0].op, B_ENTRY_CREATED);
  EXPECT_EQ(sent[0].vnidA, VnodeIDOf(count));
  // The third vnid is one above the file's own, so it names the fake view and not the file.
  EXPECT_EQ(sent[0].vnidC, VnodeIDOf(file) + 1);

  // A refused notification is reported and changes nothing else.
  kernel::FailNotifications(B_ERROR);
  // The key is gone whether or not the notification gets through, so the answer stays B_OK and the
  // failure appears in the log alone.
  EXPECT_EQ(Remove("count", seven), B_OK);
  // Notifications work again from here, so the failure does not reach beyond the removal.
  kernel::FailNotifications(B_OK);
  EXPECT_EQ(KeyCount(count), 0);
  EXPECT_TRUE(LogContains("B_ENTRY_REMOVED notification for removing")) << LogText();
  EXPECT_TRUE(LogContains("(key " + std::string(expected) + "), error code -1.")) << LogText();
}

TEST_F(AttributeValues, KeyTextFallsBackAndDropsTheSuffixWhenLong) {
  char buffer[INDEX_KEY_TEXT_SIZE];
  ThingRecord key;
  // The suffix takes 10 characters: a blank, the # and eight digits. With 246 characters of text
  // the total would be 256 and the suffix is dropped; with 245 it comes to 255 and is kept.
  std::string text(246, 'k');
  AVLDupSetOutOfLineText(&key, text.c_str());
  EXPECT_EQ(std::string(FormatIndexKeyText(&key, B_STRING_TYPE, file, buffer)), text);
  text.resize(245);
  AVLDupSetOutOfLineText(&key, text.c_str());
  EXPECT_EQ(std::string(FormatIndexKeyText(&key, B_STRING_TYPE, file, buffer)), KeyText(text, file));
  // B_RAW_TYPE has no text form, so a question mark stands in for the value and the suffix follows
  // as usual.
  EXPECT_EQ(std::string(FormatIndexKeyText(&key, B_RAW_TYPE, file, buffer)), KeyText("?", file));
}

TEST_F(AttributeValues, OneKeyRefusesBadSizes) {
  FSO* numbers = NewIndex("numbers", B_INT32_TYPE, false);
  int32_t value = 1;
  // The arguments after the type are the element size, the object, the data and the size of the
  // data. A size of 0 gets a message of its own, apart from the general mismatch tested next.
  EXPECT_EQ(AddOrRemoveOneKeyInIndex(volume, true, numbers, B_INT32_TYPE, 4, file, &value, 0), B_ERROR);
  EXPECT_TRUE(LogContains("Key's data is size 0; even empty strings have 1 byte.")) << LogText();
  EXPECT_EQ(AddOrRemoveOneKeyInIndex(volume, true, numbers, B_INT32_TYPE, 4, file, &value, 2), B_ERROR);
  EXPECT_TRUE(LogContains("Key's data is size 2 while we were expecting 4.")) << LogText();
  // Data and element size agree at 3, so the size comparison passes and the refusal comes from
  // there being no key of that width.
  EXPECT_EQ(AddOrRemoveOneKeyInIndex(volume, true, numbers, B_INT32_TYPE, 3, file, &value, 3), B_ERROR);
  EXPECT_TRUE(LogContains("Unhandled data element size of 3, type")) << LogText();
  EXPECT_EQ(KeyCount(numbers), 0);

  // A fixed-size single-keyword value longer than 255 bytes is cut to 256 and refused.
  std::vector<uint8_t> big(300, 1);
  Record record = MakeRecord(B_INT32_TYPE, big.data(), big.size());
  EXPECT_EQ(Add("numbers", record), B_ERROR);
  EXPECT_TRUE(LogContains("Key's data is size 256 while we were expecting 4.")) << LogText();
  // Removing goes on past a failed keyword and answers 0.
  EXPECT_EQ(Remove("numbers", record), B_OK);
  EXPECT_TRUE(LogContains("when removing keyword with size of 256")) << LogText();
}

}  // namespace
