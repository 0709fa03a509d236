// Decimal numbers read and written in the "C" locale.
//
// The text forms of things are part of the file system's interface (index
// entry names, query constants), so they must not change with the locale a
// program happens to run in: a German locale would otherwise read "2.5" as 2
// and print 2.5 as "2,5". Every conversion here runs against the "C" locale
// object, which the C library hands out without allocating.
//
// The integer readers also keep the 32-bit long of the platform the file
// system was written for: strtol there saturates at the 32-bit range, where
// the 64-bit strtol of the host would answer a value that no longer fits.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

#include "avldup/AVLDupInternal.h"

namespace {

locale_t CLocale() {
  static const locale_t g_CLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return g_CLocale;
}

// The standard readers report range errors through errno; callers of this
// module do not expect it to change.
class PreservedErrno {
 public:
  PreservedErrno() : saved_(errno) {}
  ~PreservedErrno() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace

int64_t ReadSignedDecimal64(const char* text) {
  PreservedErrno preserved;
  locale_t c = CLocale();
  return c != static_cast<locale_t>(0) ? strtoll_l(text, nullptr, 10, c) : strtoll(text, nullptr, 10);
}

uint64_t ReadUnsignedDecimal64(const char* text) {
  PreservedErrno preserved;
  locale_t c = CLocale();
  return c != static_cast<locale_t>(0) ? strtoull_l(text, nullptr, 10, c)
                                       : strtoull(text, nullptr, 10);
}

int32_t ReadSignedDecimal32(const char* text) {
  int64_t value = ReadSignedDecimal64(text);
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

// strtoul negates a negative number within its own width (-1 becomes the
// largest value), and saturates when the magnitude does not fit.
uint32_t ReadUnsignedDecimal32(const char* text) {
  int64_t signedValue = ReadSignedDecimal64(text);
  if (signedValue < 0) {
    if (signedValue < -int64_t(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(static_cast<uint64_t>(signedValue));
  }
  uint64_t value = ReadUnsignedDecimal64(text);
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

double ReadDouble(const char* text) {
  PreservedErrno preserved;
  locale_t c = CLocale();
  return c != static_cast<locale_t>(0) ? strtod_l(text, nullptr, c) : strtod(text, nullptr);
}

void WriteDoubleG(double value, char* buffer, size_t bufferSize) {
  PreservedErrno preserved;
  locale_t c = CLocale();
  // The thread's locale is switched only for this one call.
  locale_t previous = c != static_cast<locale_t>(0) ? uselocale(c) : static_cast<locale_t>(0);
  snprintf(buffer, bufferSize, "%g", value);
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
}
