// addattr, catattr, listattr and rmattr on a real mount. Needs root and
// /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ToolFixture.h"

namespace {

using komutest::Quoted;
using komutest::ToolResult;

// Runs the komu command line on files of a mounted volume and compares exit status, stdout and
// stderr with the text expected. Files named through At lie on the mount, while those under
// directory lie outside it and serve as value files or as targets that must be refused. Komu runs
// a command as the test's own user, or as another user when its second argument is true; KomuAs
// picks the uid and groups. What a test stores stays in its files, so later steps often read what
// earlier ones wrote and their order matters. Some tests also use the xattr system calls, as a
// view of the same attributes that does not pass through the tools.
class AttributeTools : public komutest::ToolMount {};

// Each row goes in with addattr, comes back as text through catattr, and is then looked up in
// listattr's JSON for its type and stored size.
TEST_F(AttributeTools, EveryTypeReadsBackInItsTextFormAndSize) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), "x"));
  struct Case {
    const char* type;
    const char* text;
    const char* shown;  // what catattr shows
    // Bytes stored, not characters typed: "text/plain" has 10 characters and takes 11 with its
    // NUL, while "-128" as an int8 takes 1.
    int size;
  } cases[] = {
      {"string", "hello world", "hello world", 12},  // stored with its NUL
      {"mime", "text/plain", "text/plain", 11},
      {"int8", "-128", "-128", 1},
      {"uint8", "255", "255", 1},
      {"int16", "-32768", "-32768", 2},
      {"uint16", "65535", "65535", 2},
      {"int32", "-2147483648", "-2147483648", 4},
      {"uint32", "4294967295", "4294967295", 4},
      {"int64", "-9223372036854775807", "-9223372036854775807", 8},
      {"uint64", "18446744073709551615", "18446744073709551615", 8},
      {"int32", "+17", "17", 4},
      {"bool", "yes", "True", 1},
      {"bool", "0", "False", 1},
      {"char", "x", "x", 1},
      {"time", "86400", "86400 seconds since January 1, 1970, Coordinated Universal Time.", 4},
      {"time", "1970-01-02 00:00:01Z", "86401 seconds since January 1, 1970, Coordinated Universal Time.", 4},
      {"time", "86402 seconds since January 1, 1970, Coordinated Universal Time.",  // catattr's own form reads back
       "86402 seconds since January 1, 1970, Coordinated Universal Time.", 4},
      {"raw", "0x00ff7f", "0x00ff7f", 3},
  };
  for (const Case& c : cases) {
    // Rows of one type share a name, so a later row overwrites an earlier one: "+17" replaces
    // -2147483648 in a_int32, and all three time rows go to a_time.
    std::string name = std::string("a_") + c.type;
    ToolResult r = Komu("addattr -t " + std::string(c.type) + " " + name + " " + Quoted(c.text) + " f");
    ASSERT_EQ(r.status, 0) << c.type << ": " << r.err;
    EXPECT_EQ(r.err, "");
    r = Komu("catattr " + name + " f");
    EXPECT_EQ(r.status, 0) << c.type << ": " << r.err;
    // The whole line is compared, so a normalized form counts as well: "yes" must come back as
    // True and "+17" without its sign.
    EXPECT_EQ(r.out, "f : " + std::string(c.type) + " : " + c.shown + "\n") << c.type;
    r = Komu("listattr --json f");
    ASSERT_EQ(r.status, 0) << r.err;
    bool seen = false;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      nlohmann::json object = nlohmann::json::parse(line);
      // The listing also holds the attributes of earlier rows and a closing line of totals. That
      // line has no "name", so value() answers "" for it and it is skipped.
      if (object.value("name", "") != name) continue;
      seen = true;
      EXPECT_EQ(object["type"], c.type);
      EXPECT_EQ(object["size"], c.size) << c.type;
    }
    // Without this check a listing that lacks the attribute would pass, since the comparisons in
    // the loop would not run.
    EXPECT_TRUE(seen) << c.type;
  }
  // float and double through their own text forms.
  ASSERT_EQ(Komu("addattr -t double d 2.5 f").status, 0);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves open how
  // many digits follow 2.5.
  EXPECT_EQ(Komu("catattr d f").out.rfind("f : double : 2.5", 0), 0u);
  ASSERT_EQ(Komu("addattr -t float x -0.25 f").status, 0);
  EXPECT_EQ(Komu("catattr x f").out.rfind("f : float : -0.25", 0), 0u);
}

TEST_F(AttributeTools, RawBytesGoInFromAFileAndOutWithDashR) {
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. Four bytes, a space, "binary" and the newline make 12.
  std::string bytes("\0\x01\xfe\xff binary\n", 12);
  ASSERT_TRUE(komutest::WriteFile(directory + "/value", bytes));
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  ToolResult r = Komu("addattr -t raw -f " + Quoted(directory + "/value") + " blob f");
  ASSERT_EQ(r.status, 0) << r.err;
  r = Komu("catattr -r blob f");
  EXPECT_EQ(r.status, 0) << r.err;
  // With -r the output is the value alone, without the "f : raw : " prefix and without an added
  // newline.
  EXPECT_EQ(r.out, bytes);
  // Writing a shorter value of another type replaces the whole value.
  ASSERT_EQ(Komu("addattr -t int16 blob 7 f").status, 0);
  // Both type and length must change: if any of the 12 old bytes stayed, the value would not be a
  // plain two-byte int16.
  EXPECT_EQ(Komu("catattr blob f").out, "f : int16 : 7\n");
}

// Many rows lie one step past a limit, such as 128 for int8 or 4294967296 for uint32. Others are
// malformed text: spaces around a number, trailing letters, an empty value, or a day that does not
// exist.
TEST_F(AttributeTools, ValuesThatDoNotFitTheirTypeAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(komutest::WriteFile(At("a"), ""));
  ASSERT_TRUE(komutest::WriteFile(At("b"), ""));
  ASSERT_TRUE(komutest::WriteFile(directory + "/three", "abc"));
  struct Case {
    const char* type;
    const char* value;
  } bad[] = {
      {"int8", "128"}, {"int8", "-129"}, {"uint8", "256"}, {"uint8", "-1"},
      {"int16", "32768"}, {"uint16", "65536"}, {"int32", "notanumber"}, {"int32", "2147483648"},
      {"int32", "-2147483649"}, {"int32", "12abc"}, {"int32", " 12"}, {"int32", "12 "}, {"int32", ""},
      {"int32", "0x10"}, {"int32", "1.5"}, {"uint32", "4294967296"}, {"uint32", "-1"},
      {"int64", "9223372036854775808"}, {"uint64", "18446744073709551616"}, {"uint64", "-0"},
      {"float", "1e39"}, {"float", "nan"}, {"float", "2.5x"}, {"double", "1e400"}, {"double", "inf"},
      {"double", ""}, {"bool", "maybe"}, {"bool", "2"}, {"bool", ""}, {"bool", "yess"},
      {"time", "yesterday"}, {"time", "2147483648"}, {"time", "2024-02-30"}, {"time", "2024-13-01"},
      {"time", "2024-01-01 25:00"}, {"time", "2024-01-01x"}, {"time", "1e5"}, {"time", "2100-01-01"},
      {"char", ""}, {"char", "ab"}, {"raw", "0xabc"}, {"raw", "zz"},
  };
  for (const Case& c : bad) {
    // Two files are named so that the error shows the value is judged once for the whole command,
    // not once per file.
    std::string args = std::string("addattr -t ") + c.type + " v " + Quoted(c.value) + " a b";
    ToolResult r = Komu(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    // One line naming the file, the attribute and the value, and what the type takes.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args << ": " << r.err;
    EXPECT_EQ(r.err.rfind("komu addattr: a (and 1 more): v: ", 0), 0u) << args << ": " << r.err;
    // The raw rows are left out because their message speaks of hexadecimal digits; its wording is
    // checked with the usage errors in a later test.
    if (std::string(c.type) != "raw") {
      EXPECT_NE(r.err.find(std::string("\"") + c.value + "\" is not "), std::string::npos) << args << ": " << r.err;
      EXPECT_NE(r.err.find(c.type), std::string::npos) << args << ": " << r.err;
    }
  }
  // A value file of the wrong width for a fixed-size type.
  ToolResult r = Komu("addattr -t int32 -f " + Quoted(directory + "/three") + " v a");
  EXPECT_EQ(r.status, 1);
  // The file holds "abc", 3 bytes where an int32 needs 4. It is neither padded nor cut, and the
  // message gives both sizes.
  EXPECT_EQ(r.err, "komu addattr: a: v: " + directory + "/three holds 3 bytes, " +
                       "an int32 (a whole number from -2147483648 to 2147483647) is 4; nothing was written\n");
  // One look at the end covers all the refusals above: a single value that slipped through would
  // leave "v" in the listing.
  for (const char* file : {"a", "b"}) {
    r = Komu(std::string("listattr ") + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << file;  // nothing was stored
  }
  // --help says what each type takes.
  r = Komu("addattr --help");
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"bool    a bool (yes, no", "time    a time (seconds since 1970", "int8    an int8 (a whole number from -128 to 127)"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST_F(AttributeTools, ToolsAndExtendedAttributesSeeEachOther) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  // No -t is given, so the value is stored as a string, the default type.
  ASSERT_EQ(Komu("addattr note 'from komu' f").status, 0);
  char value[64] = {};
  ssize_t n = getxattr(At("f").c_str(), "user.note", value, sizeof value);
  ASSERT_GT(n, 0);
  // The length 10 takes in the literal's own terminating NUL after its 9 characters, to match what
  // addattr stored.
  EXPECT_EQ(std::string(value, static_cast<size_t>(n)), std::string("from komu", 10));  // with its NUL
  // 13 is the text without a NUL, so catattr must also cope with a string value that is not
  // terminated.
  ASSERT_EQ(setxattr(At("f").c_str(), "user.other", "from setxattr", 13, 0), 0);
  ToolResult r = Komu("catattr other f");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "f : string : from setxattr\n");
  ASSERT_EQ(Komu("rmattr note f").status, 0);
  EXPECT_LT(getxattr(At("f").c_str(), "user.note", value, sizeof value), 0);
  // ENODATA tells a removed attribute from a call that failed for another reason, such as a
  // missing file.
  EXPECT_EQ(errno, ENODATA);
}

// trusted.*, security.* and the ACLs are kept under "posix:": the tools
// neither show nor reach them (a tool user could otherwise forge a trusted
// attribute or read one through a query); user.* stays shared.
TEST_F(AttributeTools, LinuxOnlyNamespacesStayOutOfTheTools) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), ""));
  // Linux lets only a process with CAP_SYS_ADMIN set trusted.* attributes, one reason this test
  // runs as root.
  ASSERT_EQ(setxattr(At("f").c_str(), "trusted.t", "T", 1, 0), 0);
  ASSERT_EQ(setxattr(At("f").c_str(), "user.u", "U", 1, 0), 0);
  ToolResult r = Komu("listattr f");
  EXPECT_EQ(r.status, 0) << r.err;
  // user.u appears without its "user." prefix, and trusted.t does not appear at all.
  EXPECT_EQ(r.out, "u\n");
  // Each command names the attribute by its inner "posix:" name, so hiding it from listings would
  // not be enough. Reading, writing, removing, querying and indexing must each refuse it.
  for (const char* args : {"catattr posix:trusted.t f", "addattr posix:trusted.t forged f", "rmattr posix:trusted.t f",
                           "query 'posix:trusted.t==T'", "mkindex posix:trusted.t"}) {
    SCOPED_TRACE(args);
    r = Komu(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Linux's xattr namespaces"), std::string::npos) << r.err;
  }
  char value[8] = {};
  // The length is still 1 and the byte still T, so neither the forged value nor the removal got
  // through.
  EXPECT_EQ(getxattr(At("f").c_str(), "trusted.t", value, sizeof value), 1);
  EXPECT_EQ(value[0], 'T');
}

TEST_F(AttributeTools, ListattrGivesNamesTypesSizesAndTotal) {
  ASSERT_TRUE(komutest::WriteFile(At("a"), ""));
  ASSERT_TRUE(komutest::WriteFile(At("b"), ""));
  ASSERT_EQ(Komu("addattr -t int32 n 5 a b").status, 0);
  ASSERT_EQ(Komu("addattr s abc a").status, 0);
  ToolResult r = Komu("listattr a");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "n\ns\n");
  r = Komu("listattr -l a b");
  EXPECT_EQ(r.status, 0) << r.err;
  // The total for a is 4 bytes of int32 plus 4 for "abc" with its NUL. With two files each listing
  // gets a heading; the single file above had none.
  EXPECT_EQ(r.out, "a:\nint32\t4\tn\nstring\t4\ts\n2 attributes, 8 bytes in all\n"
                   "b:\nint32\t4\tn\n1 attributes, 4 bytes in all\n");
  // A file that fails between two others: its error, their listings, exit 1.
  r = Komu("listattr a missing b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "a:\nn\ns\nb:\nn\n");
  EXPECT_EQ(r.err, "komu listattr: missing: No such file or directory\n");
  r = Komu("listattr --json b");
  // The text is compared exactly, with keys in alphabetical order, so adding a key to the output
  // breaks this expectation.
  EXPECT_EQ(r.out, "{\"file\":\"b\",\"name\":\"n\",\"size\":4,\"type\":\"int32\"}\n"
                   "{\"attributes\":1,\"file\":\"b\",\"total\":4}\n");
}

TEST_F(AttributeTools, EachFailureIsOneLineNamingTheFileAndTheRestIsDone) {
  ASSERT_TRUE(komutest::WriteFile(At("good"), ""));
  ASSERT_TRUE(komutest::WriteFile(directory + "/outside", ""));
  std::string outside = Quoted(directory + "/outside");
  // The good file stands between two that fail, for different reasons, so stopping at the first
  // error would leave it without its attribute.
  ToolResult r = Komu("addattr -t int32 n 1 missing good " + outside);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu addattr: missing: No such file or directory\n"
                   "komu addattr: " + directory + "/outside: not on a komufs volume\n");
  EXPECT_EQ(Komu("catattr n good").out, "good : int32 : 1\n");  // the good file got its attribute

  r = Komu("catattr nothing good");
  EXPECT_EQ(r.status, 1);
  // The file exists here and only the attribute is missing, so the message names both.
  EXPECT_EQ(r.err, "komu catattr: good: no attribute \"nothing\"\n");
  r = Komu("rmattr nothing good");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu rmattr: good: no attribute \"nothing\"\n");

  // Mistakes in the command itself. Only a part of each message is fixed, and the exit status need
  // only be nonzero.
  struct Case {
    const char* args;
    const char* inError;
  } usage[] = {
      {"addattr -t raw n 0xabc good", "even number of hexadecimal digits"},
      {"addattr -t raw n zz good", "hexadecimal digits"},
      {"addattr -t nosuchtype n 1 good", "nosuchtype"},
      {"addattr n onlyvalue", "a VALUE and at least one FILE"},
      {"catattr", "NAME is required"},
      {"nosuchcommand", "subcommand"},
  };
  for (const Case& c : usage) {
    r = Komu(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    // Both streams are searched, so a row does not depend on which of them carries the message.
    EXPECT_NE((r.err + r.out).find(c.inError), std::string::npos) << c.args << ": " << r.err << r.out;
  }
  EXPECT_EQ(Komu("listattr good").out, "n\n");  // nothing above changed the file
}

TEST_F(AttributeTools, AnotherUserIsHeldToTheFileSystemsPermissions) {
  // Mode 0644 with root as owner gives other users read permission but not write, which is the
  // split tested below.
  ASSERT_TRUE(komutest::WriteFile(At("rootfile"), "", 0644));
  ASSERT_EQ(Komu("addattr note mine rootfile").status, 0);
  // Reading is allowed, writing and removing are not.
  ToolResult r = Komu("catattr note rootfile", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rootfile : string : mine\n");
  r = Komu("addattr note theirs rootfile", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rootfile: Permission denied"), std::string::npos) << r.err;
  r = Komu("rmattr note rootfile", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  // Read again as root, to show that the refused write and removal left the value alone.
  EXPECT_EQ(Komu("catattr note rootfile").out, "rootfile : string : mine\n");
  // Their own file is theirs to change.
  ASSERT_EQ(chmod(mountPoint.c_str(), 0777), 0);
  ASSERT_EQ(komutest::RunCommand("cd " + Quoted(mountPoint) +
                                 " && setpriv --reuid=65534 --regid=65534 --clear-groups touch theirs").status, 0);
  r = Komu("addattr -t int64 n 12 theirs", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Komu("catattr n theirs").out, "theirs : int64 : 12\n");
}

TEST_F(AttributeTools, PrivateDirectoriesAndUnreadableFilesKeepTheirAttributes) {
  // kOther owns nothing here and belongs to kShared only in the rows that say so.
  constexpr unsigned kOwner = 2001, kOther = 2002, kShared = 3000;
  // Directories come before their files. p shuts others out by its path, p/closed also by its own
  // mode 0600, and g opens to members of kShared.
  Owned("p", 0700, kOwner, kOwner);
  Owned("p/f", 0644, kOwner, kOwner, "");
  Owned("p/closed", 0600, kOwner, kOwner, "");
  Owned("g", 0750, kOwner, kShared);
  Owned("g/f", 0664, kOwner, kShared, "");
  for (const char* file : {"p/f", "p/closed", "g/f"})
    ASSERT_EQ(setxattr(At(file).c_str(), "user.note", "hidden", 7, 0), 0) << file;
  struct Case {
    const char* args;
    // Supplementary groups the command runs with; empty for none.
    std::vector<unsigned> groups;
    const char* error;  // part of stderr; nullptr: succeeds
  } closed[] = {
      // The kernel refuses the tool's own look at the path already; the
      // daemon's refusal for a request that comes anyway is tested in
      // ControlPermissionTests.cpp.
      {"catattr note p/f", {}, "p/f: Permission denied"},
      {"listattr p/f", {}, "p/f: Permission denied"},
      {"addattr note mine p/f", {}, "p/f: Permission denied"},
      {"rmattr note p/f", {}, "p/f: Permission denied"},
      {"catattr note g/f", {}, "g/f: Permission denied"},
      {"catattr note g/f", {kShared}, nullptr},  // a supplementary group grants
      {"addattr note ours g/f", {kShared}, nullptr},
  };
  // Rows run in order: the last one writes "ours" to g/f, which the check after the loop reads
  // back.
  for (const Case& c : closed) {
    ToolResult r = KomuAs(kOther, c.args, c.groups);
    if (c.error == nullptr) {
      EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.args << ": " << r.err;
  }
  EXPECT_EQ(Komu("catattr note g/f").out, "g/f : string : ours\n");
  // Opened: the path counts at once; the file's own bits still do.
  ASSERT_EQ(chmod(At("p").c_str(), 0755), 0);
  EXPECT_EQ(KomuAs(kOther, "catattr note p/f").out, "p/f : string : hidden\n");
  EXPECT_EQ(KomuAs(kOther, "listattr p/closed").out, "note\n");  // as listxattr: the path is enough
  ToolResult r = KomuAs(kOther, "catattr note p/closed");
  EXPECT_EQ(r.status, 1);
  // The refusal now names the file and the missing read permission, where the same user was
  // stopped at the path before.
  EXPECT_NE(r.err.find("no read permission on " + At("p/closed") + ": Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(KomuAs(kOwner, "catattr note p/closed").out, "p/closed : string : hidden\n");
}

}  // namespace
