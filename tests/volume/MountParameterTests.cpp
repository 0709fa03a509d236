// The mount parameter string: keywords, TAB rules, escapes, value lengths,
// MountDir forms and number ranges, through the parser's two passes and
// through a real mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/Harness.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/MountParameters.h"

namespace {

// Both passes over one text into a scratch volume, as mount runs them.
struct Parsed {
  // Bytes of area the text needs, as the pass without a volume returns it, or a negative error
  // code.
  int32_t sizing = 0;
  // Result of the pass that writes into the area. It stays 0 when sizing fails, since that pass is
  // then skipped.
  int32_t filling = 0;
  // Zeroed, so a text pointer that no keyword sets reads as null. The tests use that to tell an
  // absent value from an empty one.
  DiskVolume volume{};
  // Owns the bytes the volume's text pointers refer to. Moving a Parsed keeps the vector's buffer
  // and so the pointers, but a copy's pointers would still refer to the original's area.
  std::vector<char> area;
};

Parsed Parse(const std::string& text) {
  Parsed parsed;
  parsed.sizing = ParseMountCommandArguments(nullptr, text.c_str());
  // A negative size is an error code and can't be used as a length for the area.
  if (parsed.sizing < 0) return parsed;
  // The filler is the letter U rather than zero, so a text written without its NUL would run on
  // into U's and fail the string comparisons.
  parsed.area.assign(parsed.sizing, '\x55');
  parsed.volume.extraSpace = parsed.area.data();
  parsed.volume.extraSpaceSize = parsed.sizing;
  // The settings start from known values, because the parser leaves them alone when a number is
  // out of range. NumberRanges sees them again as 50000000 and 6.
  parsed.volume.maxTotalFileSize = DEFAULT_MAX_TOTAL_FILE_SIZE;
  parsed.volume.dumpCompressionMethod = "None";
  parsed.volume.dumpZlibCompressionLevel = 6;
  parsed.filling = ParseMountCommandArguments(&parsed.volume, text.c_str());
  return parsed;
}

// Counts the log lines that contain the part anywhere. The log builds up across parses, so a
// caller that needs an exact count clears it first.
int CountLines(const std::string& part) {
  std::vector<std::string> lines = kernel::LogLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

TEST(MountParameters, ValuesAndKeywordsInAnyCase) {
  Parsed p = Parse("mountdir=/boot/home/RAM\tDUMPFILEPATH=/tmp/dump\tDumpCompressionMethod=zlibDeflate\t"
                   "maxvolumesize=1000\tDumpZlibCompressionLevel=0");
  ASSERT_GT(p.sizing, 0);
  // Both passes must agree on the byte count, here 57: the three texts take 14, 9 and 11
  // characters, each plus a NUL, and 20 bytes are spare.
  EXPECT_EQ(p.filling, p.sizing);
  EXPECT_STREQ(p.volume.mountParentPath, "/boot/home/RAM");
  EXPECT_STREQ(p.volume.dumpFilePath, "/tmp/dump");
  EXPECT_STREQ(p.volume.dumpCompressionMethod, "zlibDeflate");
  EXPECT_EQ(p.volume.maxTotalFileSize, 1000);
  EXPECT_EQ(p.volume.dumpZlibCompressionLevel, 0);
  // Texts plus their NULs plus 20 spare bytes; numbers add nothing.
  EXPECT_EQ(p.sizing, static_cast<int32_t>(15 + 10 + 12 + 20));
  // Every text lies inside the area.
  for (const char* text : {static_cast<const char*>(p.volume.mountParentPath),
                           static_cast<const char*>(p.volume.dumpFilePath), p.volume.dumpCompressionMethod}) {
    EXPECT_GE(text, p.area.data());
    // This is the address of the NUL, so the terminator has to lie inside the area as well.
    EXPECT_LT(text + strlen(text), p.area.data() + p.area.size());
  }
}

TEST(MountParameters, EmptyTextGivesNoPairs) {
  Parsed p = Parse("");
  EXPECT_EQ(p.sizing, 20);
  EXPECT_EQ(p.volume.mountParentPath, nullptr);
}

TEST(MountParameters, TabRules) {
  // After a value, a run of TABs counts as one separator, and TABs at the end start no new
  // keyword.
  Parsed twoTabs = Parse("MountDir=/a\t\tDumpFilePath=/b\t\t\t");
  EXPECT_STREQ(twoTabs.volume.mountParentPath, "/a");
  EXPECT_STREQ(twoTabs.volume.dumpFilePath, "/b");

  kernel::ClearLog();
  Parsed leadingTab = Parse("\tMountDir=/a");
  EXPECT_EQ(leadingTab.volume.mountParentPath, nullptr) << "the TAB belongs to the keyword";
  EXPECT_EQ(CountLines("Keyword \"\tMountDir\" isn't recognized, ignoring it."), 2) << "once per pass";

  // No blanks are skipped: a blank is part of the value.
  Parsed blank = Parse("MountDir= /a");
  EXPECT_STREQ(blank.volume.mountParentPath, " /a");

  // A keyword with nothing after its equals sign still stores a text: the pointer leads to an
  // empty string instead of staying null.
  Parsed emptyValue = Parse("DumpFilePath=\tMountDir=/x");
  EXPECT_STREQ(emptyValue.volume.dumpFilePath, "");
  EXPECT_STREQ(emptyValue.volume.mountParentPath, "/x");
}

TEST(MountParameters, KeywordWithoutEqualsSignFails) {
  for (const char* text : {"MountDir", "MountDir=/a\tMaxVolumeSize", "MountDir=/a\t\tjunk"}) {
    SCOPED_TRACE(text);
    kernel::ClearLog();
    // The sizing pass already refuses the text, so no volume or area is needed to see the error.
    EXPECT_EQ(ParseMountCommandArguments(nullptr, text), B_BAD_VALUE);
  }
  // The log is cleared for each text, so this line comes from the last one, where two TABs precede
  // the bad keyword.
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:ParseMountCommandArguments: Keyword \"junk\" isn't followed by an equals sign.");
}

TEST(MountParameters, KeywordsCountTheirFirst29CharactersAndMayBeEscaped) {
  kernel::ClearLog();
  // The real keyword has 24 characters, so five X's bring it to 29 and the Y's fall off. Even the
  // cut form is not a known keyword, so the 3 is ignored.
  std::string longKeyword = "DumpZlibCompressionLevelXXXXXYYYYY";  // 34 characters
  Parse(longKeyword + "=3");
  EXPECT_EQ(CountLines("Keyword \"DumpZlibCompressionLevelXXXXX\" isn't recognized"), 2);

  // A backslash before an ordinary letter such as D just disappears, so this still matches
  // MountDir.
  Parsed escaped = Parse("Mount\\Dir=/e");
  EXPECT_STREQ(escaped.volume.mountParentPath, "/e");
}

TEST(MountParameters, ValuesAreDecoded) {
  // The C++ literals double each backslash, so the parser sees one. Three digits are octal: 040 is
  // 32, a blank, and 123 is 83, the letter S. 777 would be 511 and is capped at 255.
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"MountDir=/My\\040Disk", "/My Disk"},
      {"MountDir=/a\\tb", "/a\tb"},
      {"MountDir=/a\\\\b", "/a\\b"},
      {"MountDir=/a\\=b", "/a=b"},
      {"MountDir=/x\\101\\102C", "/xABC"},
      {"MountDir=/x\\7777", std::string("/x\xff") + "7"},  // three digits at most, capped at 255
      {"MountDir=/ab\\12", "/ab"},                        // a pending escape at the end is lost
      {"MountDir=/ab\\123", "/abS"},                      // three digits complete at the end
      {"MountDir=/a\\\nb", "/ab"},                        // a continuation
      {"MountDir=/a\\000b", "/a"},                        // a NUL ends the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    ASSERT_GT(p.sizing, 0);
    EXPECT_EQ(p.filling, p.sizing);
    ASSERT_NE(p.volume.mountParentPath, nullptr);
    EXPECT_EQ(std::string(p.volume.mountParentPath), c.expected);
  }
}

TEST(MountParameters, DecodedValueLengthLimit) {
  // The longest value accepted: 64999 bytes and a NUL make 65000, and the 20 spare bytes bring the
  // size to 65020.
  Parsed accepted = Parse("DumpFilePath=" + std::string(64999, 'a'));
  EXPECT_EQ(accepted.sizing, 64999 + 1 + 20);
  EXPECT_EQ(accepted.filling, accepted.sizing);
  EXPECT_EQ(strlen(accepted.volume.dumpFilePath), 64999u);

  kernel::ClearLog();
  EXPECT_EQ(ParseMountCommandArguments(nullptr, ("DumpFilePath=" + std::string(65000, 'a')).c_str()),
            B_NAME_TOO_LONG);
  EXPECT_EQ(kernel::LogLines().back(),
            "KOMU:ParseMountCommandArguments: Argument is 65000 bytes, over 65k, too long!  Keyword: DumpFilePath");

  // The limit is on the decoded bytes: 65000 escapes of four characters each.
  std::string escaped;
  for (int i = 0; i < 65000; i++) escaped += "\\101";
  EXPECT_EQ(ParseMountCommandArguments(nullptr, ("DumpFilePath=" + escaped).c_str()), B_NAME_TOO_LONG);
  // Dropping the first four characters removes one whole escape, which leaves 64999 decoded bytes,
  // just within the limit, although the text is still almost 260000 characters long.
  EXPECT_EQ(ParseMountCommandArguments(nullptr, ("DumpFilePath=" + escaped.substr(4)).c_str()), 64999 + 1 + 20);
}

TEST(MountParameters, NumberRanges) {
  struct Case {
    std::string text;
    int64_t maxTotalFileSize;
    int32_t zlibLevel;
  } cases[] = {
      {"MaxVolumeSize=0", 50000000, 6},
      {"MaxVolumeSize=-5", 50000000, 6},
      {"MaxVolumeSize=lots", 50000000, 6},
      {"MaxVolumeSize=", 50000000, 6},
      {"MaxVolumeSize=1", 1, 6},
      {"MaxVolumeSize=2147483647", 2147483647, 6},
      {"MaxVolumeSize=2147483648", 2147483648, 6},  // the limit is 64-bit
      {"MaxVolumeSize=4294967297", 4294967297, 6},  // no wrap to 1
      {"MaxVolumeSize=" + std::to_string(MAX_VOLUME_LIMIT), MAX_VOLUME_LIMIT, 6},
      {"MaxVolumeSize=" + std::to_string(MAX_VOLUME_LIMIT + 1), 50000000, 6},
      {"MaxVolumeSize=99999999999999999999", 50000000, 6},
      {"MaxVolumeSize=1000kB", 1000, 6},           // strtol reads the leading digits
      {"DumpZlibCompressionLevel=10", 50000000, 6},
      {"DumpZlibCompressionLevel=-1", 50000000, 6},
      {"DumpZlibCompressionLevel=0", 50000000, 0},
      {"DumpZlibCompressionLevel=9", 50000000, 9},
      {"MaxVolumeSize=7\tMaxVolumeSize=0", 7, 6},  // a later out-of-range value keeps the earlier one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // MountDir comes first so that its text is already in the area when the number is decoded. A
    // number written at the wrong place would damage it.
    Parsed p = Parse("MountDir=/n\t" + c.text);
    ASSERT_EQ(p.filling, p.sizing);
    EXPECT_EQ(p.volume.maxTotalFileSize, c.maxTotalFileSize);
    EXPECT_EQ(p.volume.dumpZlibCompressionLevel, c.zlibLevel);
    EXPECT_STREQ(p.volume.mountParentPath, "/n") << "numbers do not overwrite earlier texts";
  }
}

// A numeric value is decoded into the spare room behind the texts; a long one
// must neither be cut (and misread) nor run past the area.
TEST(MountParameters, LongNumbersAreReadWhole) {
  // The value must survive whole and be read as decimal. Cut within the zeros it would be 0, which
  // is out of range and leaves the default; read as octal it would stop at the 9 and give 32.
  std::string zeros(200, '0');
  Parsed p = Parse("MaxVolumeSize=" + zeros + "4096\tMountDir=/z");
  ASSERT_EQ(p.filling, p.sizing);
  EXPECT_EQ(p.volume.maxTotalFileSize, 4096);
  EXPECT_STREQ(p.volume.mountParentPath, "/z");

  // 64998 zeros and the 3 make 64999 digits, the longest value allowed. Level 0 is valid too, so
  // only a 3 proves that the last digit was reached.
  Parsed huge = Parse("MountDir=/z\tDumpZlibCompressionLevel=" + std::string(64998, '0') + "3");
  ASSERT_EQ(huge.filling, huge.sizing);
  EXPECT_EQ(huge.volume.dumpZlibCompressionLevel, 3);
}

// The value of an unknown keyword is decoded into the area too; a long one
// must fit there with its NUL.
TEST(MountParameters, LongValuesOfUnknownKeywordsStayInsideTheArea) {
  // Each value is longer than the 20 spare bytes, so the sizing pass has to allow for it although
  // no field will point to it. In the last text the two leading TABs are themselves the keyword.
  for (const std::string& text : {"Colour=" + std::string(300, 'b'), "MountDir=/a\tColour=" + std::string(300, 'b'),
                                  "\t\t=" + std::string(22, '\xb2')}) {
    SCOPED_TRACE(text.substr(0, 20));
    Parsed p = Parse(text);
    ASSERT_GT(p.sizing, 0);
    EXPECT_EQ(p.filling, p.sizing);
  }
}

class MountDirForms : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::SetClockSpeed(1000);
    kernel::ClearLog();
  }
  // A new host for each test, but shared by the cases inside one, so every successful mount is
  // unmounted before the next.
  komuhost::Volume host;
};

TEST_F(MountDirForms, NameAndParentPath) {
  struct Case {
    const char* text;
    const char* name;
    const char* parent;
  } cases[] = {
      {"MountDir=/RAM", "RAM", ""},
      {"MountDir=/boot/home/RAM", "RAM", "/boot/home"},
      {"mountdir=/RAM", "RAM", ""},
      {"MountDir=/My\\040Disk", "My Disk", ""},
      {"MaxVolumeSize=5000\t\tMountDir=//x", "x", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(host.Mount(c.text), B_OK);
    DiskVolume* volume = static_cast<DiskVolume*>(host.ns());
    EXPECT_STREQ(volume->rootDirectory->trueName, c.name);
    // After a mount this field holds only the part before the last slash, while the parser alone
    // leaves the full path in it. For /RAM that part is empty, for //x it is a single slash.
    EXPECT_STREQ(volume->mountParentPath, c.parent);
    EXPECT_EQ(volume->mountParentPathLength, static_cast<int32_t>(strlen(c.parent)));
    EXPECT_EQ(host.Unmount(), B_OK);
  }
}

TEST_F(MountDirForms, MalformedOrMissingMountDirIsRefused) {
  const char* malformed =
      "KOMU_mount: \"MountDir\" parameter should be a string with an absolute path (leading slash, no trailing "
      "slash).";
  const char* missing =
      "KOMU_mount: Need the mount point directory, use MountDir=/blah in the mount() arguments, tab separated "
      "from other arguments in the parameter string.";
  std::string tooLong = "MountDir=/" + std::string(1023, 'x');  // 1024 bytes
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"MountDir=/", malformed},
      {"MountDir=RAM/", malformed},
      {"MountDir=RAM", malformed},
      {"MountDir=", malformed},
      {tooLong, malformed},
      {"DumpFilePath=/x", missing},
      {"", missing},
      {"\tMountDir=/RAM", missing},
  };
  // An empty MountDir counts as malformed, not missing. The leading TAB turns the keyword into an
  // unknown one, so that mount ends up without a directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // Taken before the attempt, to check that a refused mount leaves no memory pool behind.
    int pools = kernel::LivePoolCount();
    kernel::ClearLog();
    EXPECT_EQ(host.Mount(c.text), B_BAD_VALUE);
    std::vector<std::string> lines = kernel::LogLines();
    // The message is searched for in the whole log, because other lines, such as the one about an
    // unknown keyword, may stand beside it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end());
    EXPECT_EQ(kernel::LivePoolCount(), pools);
  }
  // 1023 bytes is the longest mount point.
  ASSERT_EQ(host.Mount("MountDir=/" + std::string(1022, 'x')), B_OK);
  // The leading slash takes one of the 1023 bytes, so the root directory's name has 1022.
  EXPECT_EQ(strlen(static_cast<DiskVolume*>(host.ns())->rootDirectory->trueName), 1022u);
  EXPECT_EQ(host.Unmount(), B_OK);
}

TEST_F(MountDirForms, UnknownKeywordIsReportedTwiceAndTheMountGoesOn) {
  ASSERT_EQ(host.Mount("MountDir=/RAM\tColour=blue"), B_OK);
  // Once for each parser pass, which shows that mount runs both.
  EXPECT_EQ(CountLines("KOMU:ParseMountCommandArguments: Keyword \"Colour\" isn't recognized, ignoring it."), 2);
  EXPECT_EQ(host.Unmount(), B_OK);
}

TEST_F(MountDirForms, ParseFailuresAreReportedByMount) {
  EXPECT_EQ(host.Mount("MountDir=/RAM\tbroken"), B_BAD_VALUE);
  // The number is B_BAD_VALUE in decimal; mount logs the parser's code and returns it unchanged.
  EXPECT_EQ(CountLines("KOMU_mount: Unable to parse arguments string, code -2147483643."), 1);
  // This value also lacks the leading slash, but the length error comes from the parser and is
  // returned before the form of the path matters.
  EXPECT_EQ(host.Mount("MountDir=" + std::string(65000, 'a')), B_NAME_TOO_LONG);
}

TEST_F(MountDirForms, SettingsReachTheVolume) {
  ASSERT_EQ(host.Mount("MountDir=/RAM\tMaxVolumeSize=12345\tDumpZlibCompressionLevel=2\tDumpFilePath=/tmp/d"),
            B_OK);
  DiskVolume* volume = static_cast<DiskVolume*>(host.ns());
  EXPECT_EQ(volume->maxTotalFileSize, 12345);
  EXPECT_EQ(volume->dumpZlibCompressionLevel, 2);
  EXPECT_STREQ(volume->dumpFilePath, "/tmp/d");
  EXPECT_EQ(host.Unmount(), B_OK);
}

}  // namespace
