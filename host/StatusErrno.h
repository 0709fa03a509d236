// What a status value of the file system means to a Linux program: the errno
// that a kernel hands back for it. One table (StatusErrno.cpp) holds every
// status the file system and its kernel stand-in can answer, each beside its
// errno and the reason for the choice.
//
// 0 answers 0. -1 (a bad pointer or an internal inconsistency) and any code
// not in the table answer EIO and log one line naming the operation and the
// code, so that a status nobody foresaw is seen and mapped.
//
// Thread safety: the table is constant; logging goes through dprintf.
#pragma once

#include "kernel/KernelTypes.h"

namespace komuhost {

// The errno for status (positive, 0 for B_OK). operation names the request in
// the log line for unmapped codes (e.g. "lookup").
int ErrnoForStatus(status_t status, const char* operation);

// The errno of an attribute call's status, where "not found" means that the
// attribute is missing (ENODATA, as getxattr answers it), not the object.
int ErrnoForAttributeStatus(status_t status, const char* operation);

// The table's own answer, without logging: false for -1 and unknown codes.
bool StatusHasErrno(status_t status, int* error);

}  // namespace komuhost
