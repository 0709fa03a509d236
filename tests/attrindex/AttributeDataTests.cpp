// What attribute reads and writes put in and take out: positions, the end of
// the value, the size limits, types, reserved names, and the arguments every
// operation refuses before it touches anything.
#include <climits>
#include <functional>

#include "AttributeFixture.h"

namespace {

// Runs attribute writes, reads, stats, renames and removals through the host on newly made files,
// then compares statuses, returned lengths, stored bytes, log lines, notifications and pool use
// with what is expected. Many tests walk a table of cases under SCOPED_TRACE, which names the
// failing case. The log and the notification list are shared and keep growing, so a test clears
// them just before the calls whose output it examines. Lengths are passed by pointer and
// overwritten by the call, so they are set again before reuse. The last test bypasses the host and
// hands raw records to the KOMU_ functions.
class AttributeData : public AttributeFixture {
 protected:
  // The pointer is the record held by the object itself, so comparing two results shows whether a
  // write kept the record. Look it up again after a write that grows the value.
  AttributeRecord* RecordOf(vnode_id vnid, const char* name) { return FindAttribute(ObjectOf(vnid), name); }
};

// The count constructor is needed because a string built from a literal of NULs would stop at the
// first one and come out empty.
std::string Zeros(size_t count) { return std::string(count, '\0'); }

// The writes of a case all go to one attribute of one new file. The expected string is the whole
// value after the last of them, not the result of each step.
struct PositionCase {
  const char* what;
  std::vector<std::pair<off_t, std::string>> writes;  // in order
  std::string expected;
};

TEST_F(AttributeData, WritesAtPositionsNeverShortenAndGapsReadAsZero) {
  // The value ends at the larger of its old end and position plus length. Writing "abc" at 0 and
  // "de" at 6 gives max(3, 6 + 2) = 8 bytes, with bytes 3 to 5 zero. A length of 0 at 10 moves the
  // end to 10 although no byte is copied, while a length of 0 at 2 of a six-byte value leaves it
  // alone.
  const PositionCase cases[] = {
      {"a shorter write at 0 replaces only its bytes", {{0, std::string(20, 'a')}, {0, "0123456789"}},
       "0123456789" + std::string(10, 'a')},
      {"a new attribute written at 100", {{100, "WXYZ"}}, Zeros(100) + "WXYZ"},
      {"a write past the end leaves a zero gap", {{0, "abc"}, {6, "de"}}, "abc" + Zeros(3) + "de"},
      {"length 0 beyond the end extends", {{0, "abc"}, {10, ""}}, "abc" + Zeros(7)},
      {"length 0 inside changes nothing", {{0, "abcdef"}, {2, ""}}, "abcdef"},
      {"length 0 at 0 makes an empty value", {{0, ""}}, ""},
      {"a write in the middle", {{0, "abcdef"}, {2, "XY"}}, "abXYef"},
      {"a write across the end", {{0, "abcdef"}, {4, "XYZ"}}, "abcdXYZ"},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.what);
    vnode_id file = MakeObject(kFile);
    // Leave a freed block of the size about to be needed full of ones, so
    // that gaps read as zero because they were cleared, not by chance.
    ASSERT_EQ(Write(file, "scratch", std::string(c.expected.size(), '\xFF')), B_OK);
    ASSERT_EQ(host.RemoveAttr(file, "scratch"), B_OK);
    // Writing and removing "scratch" concern the same file and would otherwise appear in the list
    // of changes compared below.
    kernel::ClearNotifications();
    for (const auto& [position, bytes] : c.writes) {
      size_t length = 0;
      ASSERT_EQ(Write(file, "value", bytes, position, B_RAW_TYPE, &length), B_OK) << LogText();
      EXPECT_EQ(length, bytes.size());  // the length is left as given
    }
    // Read asks for 4096 bytes by default, more than any case stores, so a value that came out too
    // long would show here as well as in the size from Stat.
    EXPECT_EQ(Read(file, "value"), c.expected);
    EXPECT_EQ(Stat(file, "value").size, static_cast<int64_t>(c.expected.size()));
    // One notification is due per write, even for a write of length 0 that alters no byte: "length
    // 0 inside changes nothing" still expects two.
    EXPECT_EQ(AttributeChanges(file), std::vector<std::string>(c.writes.size(), "value"));
  }
}

TEST_F(AttributeData, WriteWithinTheValueKeepsItsRecordAndAGrowingOneReplacesIt) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "value", std::string(100, 'v')), B_OK);
  AttributeRecord* record = RecordOf(file, "value");
  // Taken once the 100-byte value exists, so the next write has to fit in the memory already held.
  size_t bytes = PoolBytes();
  // Position 50 plus 50 bytes ends at exactly 100, the present size. It is the largest write from
  // there that still fits, so the record must stay where it is.
  ASSERT_EQ(Write(file, "value", std::string(50, 'w'), 50), B_OK);
  EXPECT_EQ(RecordOf(file, "value"), record);
  EXPECT_EQ(PoolBytes(), bytes);  // nothing allocated

  // Position 100 is the first byte after the value, so a single byte is enough to need a larger
  // record of 101 bytes.
  ASSERT_EQ(Write(file, "value", "x", 100), B_OK);
  // Fetched anew because the growing write may have freed the record seen before; the old pointer
  // is not followed after that write.
  AttributeRecord* grown = RecordOf(file, "value");
  EXPECT_EQ(grown->attrSize, 101u);
  EXPECT_EQ(Read(file, "value"), std::string(50, 'v') + std::string(50, 'w') + "x");
  EXPECT_EQ(grown->attrType, B_RAW_TYPE);
}

// Read cuts its result to the length the call returned, so comparing with the expected string
// checks both the bytes and the reported length.
struct ReadCase {
  off_t position;
  size_t count;
  std::string expected;
};

TEST_F(AttributeData, ReadsStopAtTheEndOfTheValue) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "digits", "0123456789"), B_OK);
  // Ten bytes are stored, so 10 bytes asked for at position 8 give the two that remain, "89".
  // Starting at the end or beyond it is no error and gives nothing. Position 0x70000000 with a
  // count of 0 ends exactly on the size limit and is therefore still accepted.
  const ReadCase cases[] = {
      {0, 4, "0123"}, {3, 0, ""}, {8, 10, "89"}, {10, 5, ""}, {100, 5, ""}, {0x70000000, 0, ""},
  };
  for (const ReadCase& c : cases) {
    status_t status = B_ERROR;
    EXPECT_EQ(Read(file, "digits", c.position, c.count, 0, &status), c.expected) << c.position;
    EXPECT_EQ(status, B_OK) << c.position;
  }
}

struct RangeCase {
  off_t position;
  size_t length;
};

// Ranges reaching past 0x70000000, and negative positions, are refused before
// any byte moves; the length comes back as 0.
TEST_F(AttributeData, RangesBeyondTheLimitAreRefusedWithEFBIG) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "limit", "kept"), B_OK);
  // The first and third pairs both end at 0x70000001, one past the limit. 0x70000001 with length 0
  // and INT64_MIN with length 0 are refused for their position alone. INT64_MAX + 1 and 1 +
  // SIZE_MAX would wrap round in 64-bit arithmetic, so a check that merely compares the sum could
  // take them for small ranges.
  const RangeCase cases[] = {
      {0x70000000, 1}, {0, 0x70000001}, {0x6FFFFFFF, 2}, {0x70000001, 0},
      {-1, 1},         {INT64_MAX, 1},  {1, SIZE_MAX},   {INT64_MIN, 0},
  };
  // Eight bytes are enough although the lengths go up to SIZE_MAX, because a refused range must
  // not reach the copying. Were bytes moved first, the call would run past this buffer.
  char buffer[8] = "abcdefg";
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.position);
    // "limit" exists and "fresh" does not. Both must give the range error, so even a read of a
    // missing attribute reports its range and not B_ENTRY_NOT_FOUND.
    for (const char* name : {"limit", "fresh"}) {
      kernel::ClearLog();
      size_t length = c.length;
      EXPECT_EQ(host.WriteAttr(file, name, B_RAW_TYPE, buffer, &length, c.position), ATTRIBUTE_RANGE_TOO_BIG);
      EXPECT_EQ(length, 0u);
      EXPECT_TRUE(LogContains("KOMU_write_attr: total size ")) << LogText();
      // The refused write has just set the length to 0; without the reset the read would be tried
      // with an empty range, which some of these positions allow.
      length = c.length;
      EXPECT_EQ(host.ReadAttr(file, name, 0, buffer, &length, c.position), ATTRIBUTE_RANGE_TOO_BIG);
      EXPECT_EQ(length, 0u);
      EXPECT_TRUE(LogContains("KOMU_read_attr: End offset (")) << LogText();
    }
  }
  kernel::ClearLog();
  size_t length = 1;
  // Fixes the numbers in the message: 0x70000000 is 1879048192, and one byte more makes the total
  // 1879048193.
  host.WriteAttr(file, "limit", B_RAW_TYPE, buffer, &length, 0x70000000);
  EXPECT_TRUE(LogContains("KOMU_write_attr: total size 1879048193 (1879048192 + 1) is too big for ")) << LogText();
  EXPECT_EQ(Read(file, "limit"), "kept");
  // None of the refused writes may have created the attribute, not even as an empty one.
  Stat(file, "fresh", B_ENTRY_NOT_FOUND);
  EXPECT_EQ(AttributeChanges(file).size(), 1u);  // only the first write
}

// A read is allowed when either type is 0, when both are equal, or when both are among
// B_STRING_TYPE and B_MIME_STRING_TYPE. Equal width is not enough: B_INT32_TYPE read as
// B_UINT32_TYPE is refused although both take four bytes.
struct TypeCase {
  uint32_t stored;
  uint32_t requested;
  bool readable;
};

TEST_F(AttributeData, ReadsAgreeOnTypesOrAreRefused) {
  const TypeCase cases[] = {
      {B_STRING_TYPE, B_STRING_TYPE, true},   {B_STRING_TYPE, B_MIME_STRING_TYPE, true},
      {B_MIME_STRING_TYPE, B_STRING_TYPE, true}, {B_STRING_TYPE, 0, true},
      {0, B_INT32_TYPE, true},                {B_INT32_TYPE, B_INT32_TYPE, true},
      {B_INT32_TYPE, B_STRING_TYPE, false},   {B_INT32_TYPE, B_UINT32_TYPE, false},
      {B_RAW_TYPE, B_STRING_TYPE, false},
  };
  vnode_id file = MakeObject(kFile);
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(TypeCodeAsString(c.stored)) + " read as " + TypeCodeAsString(c.requested));
    ASSERT_EQ(Write(file, "typed", "1234", 0, c.stored), B_OK);
    // Cleared after the write, so that the lines examined below come from the read.
    kernel::ClearLog();
    status_t status = B_ERROR;
    std::string value = Read(file, "typed", 0, 16, c.requested, &status);
    if (c.readable) {
      EXPECT_EQ(status, B_OK);
      EXPECT_EQ(value, "1234");
    } else {
      EXPECT_EQ(status, B_BAD_VALUE);
      // An empty result means the refused read returned length 0, since Read fills its buffer
      // beforehand and keeps as many bytes as the call reports.
      EXPECT_EQ(value, "");
      EXPECT_TRUE(LogContains("KOMU_read_attr: Attribute \"typed\" type " + std::string(TypeCodeAsString(c.stored)) +
                              " doesn't match requested type " + TypeCodeAsString(c.requested)))
          << LogText();
      EXPECT_TRUE(LogContains(".  This is a problem, will return an EINVAL error.")) << LogText();
    }
    // A write of type 0 keeps the type already stored. Without this removal the case that stores 0
    // would inherit B_STRING_TYPE from the case before it, and its read as B_INT32_TYPE would be
    // refused.
    ASSERT_EQ(host.RemoveAttr(file, "typed"), B_OK);
  }
}

TEST_F(AttributeData, TypeZeroKeepsTheStoredTypeAndAnyOtherReplacesIt) {
  vnode_id file = MakeObject(kFile);
  int32_t number = 42;
  std::string bytes(reinterpret_cast<const char*>(&number), sizeof(number));
  ASSERT_EQ(Write(file, "count", bytes, 0, B_INT32_TYPE), B_OK);
  // Giving a type to a new attribute replaces nothing, so no warning is due yet.
  EXPECT_FALSE(LogContains("Warning")) << LogText();

  // The bytes are written as usual; the type of 0 affects just the stored type, which stays
  // B_INT32_TYPE, and the log says so.
  ASSERT_EQ(Write(file, "count", bytes, 0, 0), B_OK);
  EXPECT_EQ(Stat(file, "count").type, B_INT32_TYPE);
  EXPECT_TRUE(LogContains("KOMU_write_attr: Warning - NOT replacing \"count\" attribute type " +
                          std::string(TypeCodeAsString(B_INT32_TYPE)) + " with new type " + TypeCodeAsString(0) +
                          ", for "))
      << LogText();
  EXPECT_TRUE(LogContains(", because the new type is zero.")) << LogText();

  kernel::ClearLog();
  // One write changes both type and size here: the value grows from 4 to 9 bytes while its type
  // becomes B_STRING_TYPE.
  ASSERT_EQ(Write(file, "count", "forty-two", 0, B_STRING_TYPE), B_OK);
  EXPECT_EQ(Stat(file, "count").type, B_STRING_TYPE);
  EXPECT_TRUE(LogContains("KOMU_write_attr: Warning - replacing \"count\" attribute type " +
                          std::string(TypeCodeAsString(B_INT32_TYPE)) + " with new type " +
                          TypeCodeAsString(B_STRING_TYPE) + ", for "))
      << LogText();
  // Shows that the new type is the one reads are checked against, since a request for
  // B_MIME_STRING_TYPE would have been refused while the value was B_INT32_TYPE.
  EXPECT_EQ(Read(file, "count", 0, 100, B_MIME_STRING_TYPE), "forty-two");

  // The same type again says nothing; a new attribute written untyped stays untyped.
  kernel::ClearLog();
  ASSERT_EQ(Write(file, "count", "43", 0, B_STRING_TYPE), B_OK);
  ASSERT_EQ(Write(file, "plain", "x", 0, 0), B_OK);
  EXPECT_FALSE(LogContains("Warning")) << LogText();
  EXPECT_EQ(Stat(file, "plain").type, 0u);
}

TEST_F(AttributeData, ReservedNamesAreNeverStored) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "ordinary", "x"), B_OK);
  // The baselines are taken with "ordinary" in place, so any memory or size key left behind by a
  // refused call shows as a difference at the end.
  size_t bytes = PoolBytes();
  int32_t sizeKeys = KeyCount(SizeIndex());
  for (const char* name : {"name", "size", "last_modified"}) {
    SCOPED_TRACE(name);
    kernel::ClearLog();
    kernel::ClearNotifications();
    size_t length = 8;
    // The data is well formed, eight bytes under an eight-byte type, so the name is the sole
    // reason for the refusal.
    EXPECT_EQ(host.WriteAttr(file, name, B_UINT64_TYPE, "12345678", &length, 0), B_NOT_ALLOWED);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(LogContains("KOMU_write_attr: Can't change reserved attribute \"" + std::string(name) + "\" in "))
        << LogText();
    // The source exists, which leaves the reserved target as the reason. The attribute must keep
    // its old name, as the count and the read after the loop confirm.
    EXPECT_EQ(host.RenameAttr(file, "ordinary", name), B_NOT_ALLOWED);
    EXPECT_TRUE(LogContains("KOMU_rename_attr: Can't rename to a reserved attribute \"" + std::string(name) +
                            "\" in "))
        << LogText();
    status_t status = B_OK;
    Read(file, name, 0, 8, 0, &status);
    // Reserved names are barred as targets of a write or rename. When one is read, examined,
    // removed or renamed from, it is simply an attribute that is not there, hence
    // B_ENTRY_NOT_FOUND and not B_NOT_ALLOWED.
    EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
    Stat(file, name, B_ENTRY_NOT_FOUND);
    EXPECT_EQ(host.RemoveAttr(file, name), B_ENTRY_NOT_FOUND);
    EXPECT_EQ(host.RenameAttr(file, name, "other"), B_ENTRY_NOT_FOUND);
    EXPECT_TRUE(AttributeChanges(file).empty());
  }
  EXPECT_EQ(AVLDupGetTreeCount(ObjectOf(file)->attributes), 1);
  EXPECT_EQ(Read(file, "ordinary"), "x");
  EXPECT_EQ(KeyCount(SizeIndex()), sizeKeys);
  EXPECT_EQ(PoolBytes(), bytes);
}

// One refused call of each operation, described for the messages.
struct RefusalCase {
  const char* what;
  std::function<status_t(komuhost::Volume&, vnode_id)> call;
  status_t expected;
  const char* line;  // nullptr: the call prints no line
};

TEST_F(AttributeData, BadArgumentsAreRefusedBeforeAnythingIsTouched) {
  char buffer[4] = "abc";
  // Each call has exactly one bad argument, with the others usable, so the answer can be traced to
  // it. The lengths are locals of the lambdas and start at 3 whenever a case runs.
  const RefusalCase cases[] = {
      {"write without a name",
       [&](komuhost::Volume& h, vnode_id v) { size_t n = 3; return h.WriteAttr(v, nullptr, 0, buffer, &n, 0); },
       B_ERROR, "KOMU_write_attr: NULL or otherwise bad arguments when writing to "},
      {"write with an empty name",
       [&](komuhost::Volume& h, vnode_id v) { size_t n = 3; return h.WriteAttr(v, "", 0, buffer, &n, 0); },
       B_ERROR, "KOMU_write_attr: NULL or otherwise bad arguments when writing to "},
      {"write without a length",
       [&](komuhost::Volume& h, vnode_id v) { return h.WriteAttr(v, "a", 0, buffer, nullptr, 0); }, B_ERROR,
       "KOMU_write_attr: NULL or otherwise bad arguments when writing to "},
      {"write of bytes without a buffer",
       [&](komuhost::Volume& h, vnode_id v) { size_t n = 3; return h.WriteAttr(v, "a", 0, nullptr, &n, 0); },
       B_ERROR, "KOMU_write_attr: NULL or otherwise bad arguments when writing to "},
      {"read without a name",
       [&](komuhost::Volume& h, vnode_id v) { size_t n = 3; return h.ReadAttr(v, nullptr, 0, buffer, &n, 0); },
       B_ERROR, "KOMU_read_attr: NULL or otherwise bad arguments when writing to "},
      {"read without a length",
       [&](komuhost::Volume& h, vnode_id v) { return h.ReadAttr(v, "a", 0, buffer, nullptr, 0); }, B_ERROR,
       "KOMU_read_attr: NULL or otherwise bad arguments when writing to "},
      {"read of bytes without a buffer",
       [&](komuhost::Volume& h, vnode_id v) { size_t n = 3; return h.ReadAttr(v, "a", 0, nullptr, &n, 0); },
       B_ERROR, "KOMU_read_attr: NULL or otherwise bad arguments when writing to "},
      {"remove with an empty name", [](komuhost::Volume& h, vnode_id v) { return h.RemoveAttr(v, ""); }, B_ERROR,
       "KOMU_remove_attr: NULL or otherwise bad arguments when removing attributes from "},
      {"rename without an old name",
       [](komuhost::Volume& h, vnode_id v) { return h.RenameAttr(v, nullptr, "b"); }, B_ERROR,
       "KOMU_rename_attr: NULL or otherwise bad arguments when renaming attributes of "},
      {"rename to an empty name", [](komuhost::Volume& h, vnode_id v) { return h.RenameAttr(v, "a", ""); },
       B_ERROR, "KOMU_rename_attr: NULL or otherwise bad arguments when renaming attributes of "},
      {"stat without a name", [](komuhost::Volume& h, vnode_id v) {
         komuhost::Volume::AttributeInfo info;
         return h.StatAttr(v, "", &info);
       },
       B_ERROR, "KOMU_stat_attr: NULL or otherwise bad arguments when examining "},
      {"stat without a record", [](komuhost::Volume& h, vnode_id v) { return h.StatAttr(v, "a", nullptr); },
       B_ERROR, "KOMU_stat_attr: NULL or otherwise bad arguments when examining "},
  };
  vnode_id file = MakeObject(kFile);
  // With "a" present, no call naming it can fail merely because the attribute is missing; renaming
  // "a" to an empty name, for instance, would find its source.
  ASSERT_EQ(Write(file, "a", "kept"), B_OK);
  size_t bytes = PoolBytes();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    kernel::ClearNotifications();
    EXPECT_EQ(c.call(host, file), c.expected);
    EXPECT_TRUE(LogContains(c.line)) << LogText();
    EXPECT_TRUE(AttributeChanges(file).empty());
  }
  EXPECT_EQ(Read(file, "a"), "kept");
  EXPECT_EQ(PoolBytes(), bytes);
}

// Covers what the table of refused calls cannot see, as its lengths die with the lambdas: a caller
// that did pass a length gets 0 back even when the name is the bad argument.
TEST_F(AttributeData, LengthIsZeroAfterRefusedArguments) {
  vnode_id file = MakeObject(kFile);
  char buffer[4] = "abc";
  size_t length = 3;
  EXPECT_EQ(host.WriteAttr(file, "", 0, buffer, &length, 0), B_ERROR);
  EXPECT_EQ(length, 0u);
  length = 3;
  EXPECT_EQ(host.ReadAttr(file, nullptr, 0, buffer, &length, 0), B_ERROR);
  EXPECT_EQ(length, 0u);
}

TEST_F(AttributeData, FakeSymbolicLinkViewsHaveNoAttributes) {
  vnode_id file = MakeObject(kFile);
  ASSERT_EQ(Write(file, "a", "on the object"), B_OK);
  // The view is addressed by the object's vnid plus an offset. The object really has an attribute
  // "a", so B_FILE_ERROR shows that the view does not pass requests on to it.
  vnode_id view = file + VIEW_FAKE_SYMBOLIC_LINK;
  char buffer[16] = {};
  // The start and end texts enclose the description of the object, which varies from run to run
  // and is not compared.
  struct ViewCase {
    const char* what;
    std::function<status_t()> call;
    const char* start;  // nullptr: no line at all
    const char* end;
  };
  const char* const noAttributes = " don't have attributes.";
  const ViewCase cases[] = {
      {"write", [&] { size_t n = 3; return host.WriteAttr(view, "a", 0, "abc", &n, 0); },
       "KOMU_write_attr: Can't write to fake objects like ", "."},
      {"read", [&] { size_t n = 3; return host.ReadAttr(view, "a", 0, buffer, &n, 0); }, nullptr, nullptr},
      {"remove", [&] { return host.RemoveAttr(view, "a"); }, "KOMU_remove_attr: Fake objects like ", noAttributes},
      {"rename", [&] { return host.RenameAttr(view, "a", "b"); }, "KOMU_rename_attr: Fake objects like ",
       noAttributes},
      {"stat", [&] { komuhost::Volume::AttributeInfo info; return host.StatAttr(view, "a", &info); },
       "KOMU_stat_attr: Fake objects like ", noAttributes},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::ClearLog();
    EXPECT_EQ(c.call(), B_FILE_ERROR);
    std::vector<std::string> lines = kernel::LogLines();
    if (c.start == nullptr) {
      EXPECT_TRUE(lines.empty()) << LogText();
      // A case without a line has no end text either and leaves lines empty, so the checks below
      // must be skipped.
      continue;
    }
    // Must stop the test on failure, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << LogText();
    // With a start position of 0, rfind can match at the beginning and nowhere else, which makes
    // it a prefix test.
    EXPECT_EQ(lines[0].rfind(c.start, 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.end)) << lines[0];
  }
  EXPECT_EQ(Read(file, "a"), "on the object");
}

// Records that fail their stamp tests, handed to the slots directly.
TEST_F(AttributeData, InvalidVolumeAndObjectRecordsAreRefused) {
  vnode_id file = MakeObject(kFile);
  void* node = ObjectOf(file);
  alignas(8) static DiskVolume notAVolume = {};
  alignas(8) static FSO notAnObject = {};
  struct StampCase {
    void* ns;
    void* node;
    const char* line;
  };
  // Each case pairs one zero-filled record with a valid partner, so the line in the log tells
  // whether the volume or the object was rejected.
  const StampCase stamps[] = {
      {&notAVolume, node, ": invalid input disk volume pointer $"},
      {volume, &notAnObject, ": invalid input FSO pointer $"},
  };
  char buffer[8] = "abc";
  attr_info info;
  for (const StampCase& s : stamps) {
    SCOPED_TRACE(s.line);
    size_t length = 3;
    kernel::ClearLog();
    EXPECT_EQ(KOMU_write_attr(s.ns, s.node, "a", 0, buffer, &length, 0), B_ERROR);
    EXPECT_EQ(length, 0u);
    // The write has set the length to 0, so it is restored to show that the read clears it too.
    length = 3;
    EXPECT_EQ(KOMU_read_attr(s.ns, s.node, "a", 0, buffer, &length, 0), B_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(KOMU_remove_attr(s.ns, s.node, "a"), B_ERROR);
    EXPECT_EQ(KOMU_rename_attr(s.ns, s.node, "a", "b"), B_ERROR);
    EXPECT_EQ(KOMU_stat_attr(s.ns, s.node, "a", &info), B_ERROR);
    for (const char* operation : {"KOMU_write_attr", "KOMU_read_attr", "KOMU_remove_attr", "KOMU_rename_attr",
                                  "KOMU_stat_attr"}) {
      // The log was cleared once for the five calls, and each of them must have added exactly one
      // line under its own name.
      EXPECT_EQ(LogCount(std::string(operation) + s.line), 1) << LogText();
    }
  }
  // After ten refused calls the object still has no attribute tree, not even an empty one.
  EXPECT_EQ(ObjectOf(file)->attributes, nullptr);
}

}  // namespace
