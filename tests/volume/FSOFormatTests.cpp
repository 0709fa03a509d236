// The diagnostic texts of objects and type codes: their exact forms, the
// rotation of their buffers, and staying inside the buffers whatever the
// length of the names involved.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/Harness.h"
#include "support/VolumeFixture.h"
#include "volume/FSO.h"

namespace {

// Real objects are allocated on the fixture's volume, and their texts are compared with strings
// built around Hex, which prints addresses the way the formatter does. FSOAsString and
// TypeCodeAsString both return pointers into rotating buffers, so a text needed for longer is
// copied into a std::string. Objects passed through Make are released by TearDown, newest first.
// The size below is the bound that a text must stay under.
constexpr size_t kFSOStringSize = 2048;

// Only the low 32 bits are shown, in capitals and without leading zeros, so null gives $0.
std::string Hex(const void* p) {
  char text[16];
  snprintf(text, sizeof text, "$%X", Low32(p));
  return text;
}

class FSOFormat : public VolumeFixture {
 protected:
  // The permissions are added to the type bits that the allocator set. A link must be made after
  // its target, because TearDown works backwards through the list.
  FSO* Make(FSO* fso, uint32_t permissions) {
    EXPECT_NE(fso, nullptr);
    fso->mode |= permissions;
    made.push_back(fso);
    return fso;
  }
  void TearDown() override {
    // Going backwards frees links before the objects they point to. The first extra parent is
    // removed again and again because the list closes up after each removal, and the array pointer
    // becomes null with the last one.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      FSO* fso = *it;
      while (fso->extraParents != nullptr) RemoveQELTLinkReferenceFromFSO(volume, fso, fso->extraParents[0]);
      DeallocateAnyFSO(volume, fso);
    }
    // The volume has to outlive the objects, since releasing them needs its pool.
    VolumeFixture::TearDown();
  }
  std::vector<FSO*> made;
};

TEST_F(FSOFormat, NullInvalidAndOtherViewCodes) {
  EXPECT_STREQ(FSOAsString(nullptr), "NULL-FSO");

  // A record whose header was uninitialised fails the stamp test.
  FSO* record = static_cast<FSO*>(volume->poolAllocate(volume->poolHandle, FSOSizeForKind(FSO_KIND_FILE)));
  ASSERT_TRUE(InitialiseFSO(volume, record, FSO_KIND_FILE, "gone"));
  ASSERT_EQ(UninitialiseFSO(volume, record), 0);
  EXPECT_EQ(FSOAsString(record), "INVALID-FSO " + Hex(record));
  EXPECT_EQ(FSOAsString(reinterpret_cast<char*>(record) + 1), "INVALID-FSO " + Hex(reinterpret_cast<char*>(record) + 1));
  // UninitialiseFSO leaves the memory allocated, which is why the record could still be examined.
  // It never went through Make, so it is returned here.
  volume->poolFree(volume->poolHandle, record);

  // View codes other than 0 and 1 name nothing, even on a live object.
  FSO* file = Make(AllocateFileFSO(volume, "f"), 0644);
  // The view code sits in the low bits of the address, and the text shows the pointer as passed,
  // code included.
  const char* odd = reinterpret_cast<const char*>(file) + 3;
  EXPECT_EQ(FSOAsString(odd), "INVALID-FSO " + Hex(odd));
}

TEST_F(FSOFormat, ObjectTextsByKind) {
  // Objects take their owner from the calling identity, so fixing it gives the texts a known U1000
  // G100.
  kernel::ScopedIdentity identity(1000, 100);
  FSO* file = Make(AllocateFileFSO(volume, "notes.txt"), 0x1ED);
  EXPECT_EQ(FSOAsString(file), "file " + Hex(file) + " (notes.txt) ---rwxr-xr-x U1000 G100");

  FSO* all = Make(AllocateDirectoryFSO(volume, "all"), 0xFFF);
  EXPECT_EQ(FSOAsString(all), "directory " + Hex(all) + " (all) ugsrwxrwxrwx U1000 G100");
  // 0xA44 is 1010 0100 0100 in binary, one bit for each of the twelve letters: u and s, then the
  // owner's x, then the others' r. The type bits are not shown.
  FSO* some = Make(AllocateIndexFSO(volume, "idx", B_INT64_TYPE, false), 0xA44);
  EXPECT_EQ(FSOAsString(some), "index " + Hex(some) + " (idx) u-s--x---r-- U1000 G100");

  FSO* symlink = Make(AllocateSymbolicLinkFSO(volume, "ln", "../target"), 0x1FF);
  EXPECT_EQ(FSOAsString(symlink), "symbolic link " + Hex(symlink) + " (ln) ---rwxrwxrwx U1000 G100 -> \"../target\"");

  FSO* qelt = Make(AllocateQELTLinkFSO(volume, "q", file), 0);
  EXPECT_EQ(FSOAsString(qelt), "QELT link " + Hex(qelt) + " (q) ------------ U1000 G100 -> " + Hex(file) +
                                   " \"notes.txt\"");
  FSO* realTarget = qelt->qelt.target;
  qelt->qelt.target = nullptr;
  EXPECT_EQ(FSOAsString(qelt), "QELT link " + Hex(qelt) + " (q) ------------ U1000 G100 -> $0 \"Invalid!\"");
  // The target and, further down, the kind are put back so that TearDown releases the object as it
  // was allocated.
  qelt->qelt.target = realTarget;

  // The fake symbolic link view describes the object behind it.
  const char* view = reinterpret_cast<const char*>(file) + VIEW_FAKE_SYMBOLIC_LINK;
  EXPECT_EQ(FSOAsString(view), "fake symbolic link " + Hex(view) + " to file " + Hex(file) +
                                   " (notes.txt) ---rwxr-xr-x U1000 G100");

  file->kind = 12;
  EXPECT_EQ(FSOAsString(file), "Invalid-Thing-Type " + Hex(file) + " (notes.txt) ---rwxr-xr-x U1000 G100");
  file->kind = FSO_KIND_FILE;
}

TEST_F(FSOFormat, ExtraParentsList) {
  FSO* file = Make(AllocateFileFSO(volume, "f"), 0);
  FSO* a = Make(AllocateQELTLinkFSO(volume, "a", file), 0);
  FSO* b = Make(AllocateQELTLinkFSO(volume, "b", file), 0);
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, file, a));
  ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, file, b));
  std::string text = FSOAsString(file);
  std::string expectedTail = " with extra parents (" + Hex(a) + " \"a\", " + Hex(b) + " \"b\")";
  // A shorter text would make the subtraction below wrap around and substr throw.
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(text.substr(text.size() - expectedTail.size()), expectedTail);
}

TEST_F(FSOFormat, LongListOfExtraParentsIsCutInsideTheBuffer) {
  FSO* file = Make(AllocateFileFSO(volume, "f"), 0);
  // The names alone come to 40 times 60, or 2400 characters, more than the buffer holds.
  for (int i = 0; i < 40; i++) {
    std::string name(60, static_cast<char>('A' + i % 26));
    FSO* link = Make(AllocateQELTLinkFSO(volume, name.c_str(), file), 0);
    ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, file, link));
  }
  std::string text = FSOAsString(file);
  EXPECT_LT(text.size(), kFSOStringSize);
  // The lower bound shows that the list fills most of the buffer before it is cut.
  EXPECT_GT(text.size(), 1748u);
  EXPECT_EQ(text.substr(text.size() - 4), "...)");
  // Cut between entries: the entry before the cut is complete.
  EXPECT_EQ(text.substr(text.size() - 7), "\", ...)");
}

// Names far longer than the buffer: the text is cut with "...", the fixed
// parts still show, and nothing is written past the buffer (ASan watches).
TEST_F(FSOFormat, HugeNamesStayInsideTheBuffer) {
  std::string huge(100000, 'n');
  FSO* file = Make(AllocateFileFSO(volume, huge.c_str()), 0x1A4);
  std::string text = FSOAsString(file);
  EXPECT_LT(text.size(), kFSOStringSize);
  // The name is cut inside its parentheses, so the mode and owner still follow it. 0x1A4 is octal
  // 0644.
  EXPECT_NE(text.find("nnn...) ---rw-r--r-- U"), std::string::npos) << text.substr(text.size() - 40);

  FSO* symlink = Make(AllocateSymbolicLinkFSO(volume, huge.c_str(), huge.c_str()), 0);
  for (int i = 0; i < 30; i++) {
    FSO* link = Make(AllocateQELTLinkFSO(volume, huge.c_str(), symlink), 0);
    ASSERT_TRUE(AddQELTLinkReferenceToFSO(volume, symlink, link));
  }
  text = FSOAsString(symlink);
  EXPECT_LT(text.size(), kFSOStringSize);
  // Name, link path and parents list are each too long here. Each must still appear, so none may
  // use up the space of those after it.
  EXPECT_NE(text.find(" -> \"nnn"), std::string::npos);
  EXPECT_NE(text.find(" with extra parents ("), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "...)");

  FSO* qelt = Make(AllocateQELTLinkFSO(volume, "q", symlink), 0);
  text = FSOAsString(qelt);
  EXPECT_LT(text.size(), kFSOStringSize);
  // The target's name is cut inside its quotes, and the closing quote is kept.
  EXPECT_EQ(text.substr(text.size() - 5), "n...\"");
}

TEST_F(FSOFormat, FourRotatingBuffers) {
  FSO* file = Make(AllocateFileFSO(volume, "f"), 0);
  const char* texts[5];
  for (const char*& text : texts) text = FSOAsString(file);
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_NE(texts[1], texts[2]);
  EXPECT_NE(texts[2], texts[3]);
  // The first and fourth are neighbours as well once the rotation wraps around.
  EXPECT_NE(texts[0], texts[3]);
  EXPECT_EQ(texts[4], texts[0]) << "the fifth call reuses the first buffer";

  // One message can show four objects.
  const char* a = FSOAsString(nullptr);
  const char* b = FSOAsString(file);
  const char* c = FSOAsString(root);
  const char* d = FSOAsString(nullptr);
  EXPECT_STREQ(a, "NULL-FSO");
  EXPECT_EQ(std::string(b).rfind("file ", 0), 0u);
  EXPECT_EQ(std::string(c).rfind("directory ", 0), 0u);
  EXPECT_STREQ(d, "NULL-FSO");
}

TEST(TypeCodeFormat, Texts) {
  EXPECT_STREQ(TypeCodeAsString(B_STRING_TYPE), "CSTR ($43535452)");
  // The bytes are read from high to low. The zero byte becomes a question mark, and the number
  // loses its leading zeros.
  EXPECT_STREQ(TypeCodeAsString(0x00414243), "?ABC ($414243)");
  EXPECT_STREQ(TypeCodeAsString(0xFFFFFFFFu), "???? ($FFFFFFFF)");
  // 0x1F is replaced by a question mark, while the space, the tilde and 0x7F are kept as they are.
  EXPECT_STREQ(TypeCodeAsString(0x1F207E7Fu), "? ~\x7f ($1F207E7F)");
  EXPECT_STREQ(TypeCodeAsString(0), "???? ($0)");

  const char* texts[5];
  for (const char*& text : texts) text = TypeCodeAsString(B_INT32_TYPE);
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_NE(texts[0], texts[3]);
  EXPECT_EQ(texts[4], texts[0]);
}

}  // namespace
