// New extended attributes are text when their bytes are UTF-8 text.
#include <gtest/gtest.h>

#include <string>

#include "daemon/Utf8Text.h"

namespace {

TEST(DaemonUtf8Text, TellsTextFromRawBytes) {
  struct Case {
    std::string bytes;
    bool text;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("with its NUL\0", 13), true},
      {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte forms
      {std::string("nul\0inside", 10), false},
      {std::string("two NULs\0\0", 10), false},
      {"\xff", false},
      {"\xc3", false},                  // cut short
      {"\xe2\x82", false},              // cut short
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80 continuation first", false},
      {"\xc3\x28", false},              // lead without continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(komudaemon::IsUtf8Text(c.bytes.data(), c.bytes.size()), c.text);
  }
}

}  // namespace
