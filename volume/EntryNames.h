// The rules every new entry name follows (the create operations and index
// creation share them).
#pragma once

#include "kernel/KernelTypes.h"

// Longest entry name in bytes, without its NUL.
constexpr int MAX_ENTRY_NAME_LENGTH = 255;

// The name rules of all four operations: 0; B_NAME_TOO_LONG for more than
// MAX_ENTRY_NAME_LENGTH bytes; B_BAD_VALUE for an empty name or one made only
// of periods (those are lookup names: ".", "..", extra parents). Prints the
// operation's message (operationName is e.g. "KOMU_create"). name must not be
// nullptr.
status_t CheckNewEntryName(const char* operationName, const char* name);
