// Every status the file system answers has its errno; -1 and codes nobody
// mapped answer EIO and are logged, known codes are not.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/StatusErrno.h"
#include "kernel/Harness.h"

namespace {

// Checks how file system statuses become errno values, through StatusHasErrno, which tells whether
// a status is mapped, and ErrnoForStatus, which also logs the unmapped ones. A table of known
// pairs must leave the log empty, while codes outside it must answer EIO with a log line each.
// Attribute calls are checked last, for the one answer that differs. The log is shared, so tests
// that look at it clear it first.
struct Case {
  status_t status;
  int error;
};

// The base that small error numbers are added to: kPosix + 1 is 0x80007001, paired with E2BIG. The
// cast makes it a negative status.
constexpr status_t kPosix = static_cast<status_t>(0x80007000u);

// Written out by hand from the meaning of each code, not copied from the table.
const Case kCases[] = {
    {B_OK, 0},
    {B_NO_MEMORY, ENOMEM},
    {B_IO_ERROR, EIO},
    {B_PERMISSION_DENIED, EACCES},
    {B_BAD_INDEX, EINVAL},
    {B_BAD_TYPE, EINVAL},
    {B_BAD_VALUE, EINVAL},
    {B_MISMATCHED_VALUES, EINVAL},
    {B_NAME_NOT_FOUND, ENOENT},
    {B_NAME_IN_USE, EEXIST},
    {B_TIMED_OUT, ETIMEDOUT},
    {B_INTERRUPTED, EINTR},
    {B_WOULD_BLOCK, EAGAIN},
    {B_CANCELED, ECANCELED},
    {B_NO_INIT, ENXIO},
    {B_BUSY, EBUSY},
    {B_NOT_ALLOWED, EPERM},
    {B_BAD_SEM_ID, EIO},
    {B_NO_MORE_SEMS, ENOMEM},
    {B_BAD_ADDRESS, EFAULT},
    {B_FILE_ERROR, EBADF},
    {B_FILE_NOT_FOUND, ENOENT},
    {B_FILE_EXISTS, EEXIST},
    {B_ENTRY_NOT_FOUND, ENOENT},
    {B_NAME_TOO_LONG, ENAMETOOLONG},
    {B_NOT_A_DIRECTORY, ENOTDIR},
    {B_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {B_DEVICE_FULL, ENOSPC},
    {B_READ_ONLY_DEVICE, EROFS},
    {B_IS_A_DIRECTORY, EISDIR},
    {B_NO_MORE_FDS, EMFILE},
    {B_CROSS_DEVICE_LINK, EXDEV},
    {B_LINK_LIMIT, ELOOP},
    {B_BUSTED_PIPE, EPIPE},
    {B_UNSUPPORTED, ENOSYS},
    {B_PARTITION_TOO_SMALL, ENOSPC},
    {kPosix + 1, E2BIG},
    {B_EDEADLK, EDEADLK},
    {kPosix + 4, EFBIG},
    {kPosix + 5, EMLINK},
    {kPosix + 9, ENOSYS},
    {kPosix + 10, ENOTTY},
    {kPosix + 17, ERANGE},
    {static_cast<status_t>(0x8000A000u), ENOTTY},  // the invalid control code
};

TEST(StatusErrno, EachStatusHasItsErrnoAndIsNotLogged) {
  kernel::ClearLog();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << static_cast<unsigned>(c.status));
    // No expected errno has this value, so a call that returns true without setting error is
    // caught, even for B_OK with its 0.
    int error = -12345;
    EXPECT_TRUE(komuhost::StatusHasErrno(c.status, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(komuhost::ErrnoForStatus(c.status, "test"), c.error);
  }
  EXPECT_TRUE(kernel::LogLines().empty());
}

TEST(StatusErrno, MinusOneAndUnknownCodesAnswerEioWithOneLogLineEach) {
  // Includes a gap between mapped codes (kPosix + 2), a positive number, and -2 right beside
  // B_ERROR.
  const status_t unknown[] = {B_ERROR, static_cast<status_t>(0x80006010u), kPosix + 2, 1, -2};
  for (status_t status : unknown) {
    SCOPED_TRACE(testing::Message() << "status " << status);
    // Cleared for each status, so the single line expected below belongs to this one. Both calls
    // run before the count, so StatusHasErrno must not log.
    kernel::ClearLog();
    int error = 0;
    EXPECT_FALSE(komuhost::StatusHasErrno(status, &error));
    EXPECT_EQ(komuhost::ErrnoForStatus(status, "getattr"), EIO);
    std::vector<std::string> lines = kernel::LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // The line has to name the operation passed in and the status in decimal.
    EXPECT_NE(lines[0].find("getattr"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::to_string(status)), std::string::npos) << lines[0];
  }
  // Leaves no expected line behind for a later test.
  kernel::ClearLog();
}

}  // namespace

// An attribute call's "not found" is a missing attribute; its other answers
// are the table's.
TEST(StatusErrno, AnAttributeThatIsNotFoundIsNoData) {
  // The table answers ENOENT for this same status.
  EXPECT_EQ(komuhost::ErrnoForAttributeStatus(B_ENTRY_NOT_FOUND, "getxattr"), ENODATA);
  // Compared with the general function and not with a fixed errno, so the two must agree whatever
  // the table says.
  EXPECT_EQ(komuhost::ErrnoForAttributeStatus(B_PERMISSION_DENIED, "getxattr"),
            komuhost::ErrnoForStatus(B_PERMISSION_DENIED, "getxattr"));
  EXPECT_EQ(komuhost::ErrnoForAttributeStatus(B_OK, "getxattr"), 0);
}
