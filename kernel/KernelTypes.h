// Types, status codes and constants shared by the kernel stand-in and the
// file system. They carry the platform's own names, none of which collide with
// the C library, so they live at global scope; the kernel's *functions* live
// in namespace kernel (see Kernel.h) because several of them (dprintf,
// geteuid, open, write, malloc) do collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int32_t status_t;
typedef int32_t sem_id;
typedef int32_t nspace_id;
typedef int32_t port_id;
typedef int32_t team_id;
typedef int64_t vnode_id;   // high 32 bits always zero for this file system
typedef int64_t bigtime_t;  // microseconds

// Status values. Every error is negative; the groups follow the platform's
// numbering (general 0x80000000, OS 0x80001000, storage 0x80006000, POSIX
// 0x80007000) so that the hexadecimal forms in diagnostics read as expected.
constexpr status_t B_OK = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_NO_MEMORY = static_cast<status_t>(0x80000000u);
constexpr status_t B_IO_ERROR = static_cast<status_t>(0x80000001u);
constexpr status_t B_PERMISSION_DENIED = static_cast<status_t>(0x80000002u);
constexpr status_t B_BAD_INDEX = static_cast<status_t>(0x80000003u);
constexpr status_t B_BAD_TYPE = static_cast<status_t>(0x80000004u);
constexpr status_t B_BAD_VALUE = static_cast<status_t>(0x80000005u);
constexpr status_t B_MISMATCHED_VALUES = static_cast<status_t>(0x80000006u);
constexpr status_t B_NAME_NOT_FOUND = static_cast<status_t>(0x80000007u);
constexpr status_t B_NAME_IN_USE = static_cast<status_t>(0x80000008u);
constexpr status_t B_TIMED_OUT = static_cast<status_t>(0x80000009u);
constexpr status_t B_INTERRUPTED = static_cast<status_t>(0x8000000Au);
constexpr status_t B_WOULD_BLOCK = static_cast<status_t>(0x8000000Bu);
constexpr status_t B_CANCELED = static_cast<status_t>(0x8000000Cu);
constexpr status_t B_NO_INIT = static_cast<status_t>(0x8000000Du);
constexpr status_t B_BUSY = static_cast<status_t>(0x8000000Eu);
constexpr status_t B_NOT_ALLOWED = static_cast<status_t>(0x8000000Fu);
constexpr status_t B_BAD_SEM_ID = static_cast<status_t>(0x80001000u);
constexpr status_t B_NO_MORE_SEMS = static_cast<status_t>(0x80001001u);
constexpr status_t B_BAD_ADDRESS = static_cast<status_t>(0x80001301u);
constexpr status_t B_FILE_ERROR = static_cast<status_t>(0x80006000u);
constexpr status_t B_FILE_NOT_FOUND = static_cast<status_t>(0x80006001u);
constexpr status_t B_FILE_EXISTS = static_cast<status_t>(0x80006002u);
constexpr status_t B_ENTRY_NOT_FOUND = static_cast<status_t>(0x80006003u);
constexpr status_t B_NAME_TOO_LONG = static_cast<status_t>(0x80006004u);
constexpr status_t B_NOT_A_DIRECTORY = static_cast<status_t>(0x80006005u);
constexpr status_t B_DIRECTORY_NOT_EMPTY = static_cast<status_t>(0x80006006u);
constexpr status_t B_DEVICE_FULL = static_cast<status_t>(0x80006007u);
constexpr status_t B_READ_ONLY_DEVICE = static_cast<status_t>(0x80006008u);
constexpr status_t B_IS_A_DIRECTORY = static_cast<status_t>(0x80006009u);
constexpr status_t B_NO_MORE_FDS = static_cast<status_t>(0x8000600Au);
constexpr status_t B_CROSS_DEVICE_LINK = static_cast<status_t>(0x8000600Bu);
constexpr status_t B_LINK_LIMIT = static_cast<status_t>(0x8000600Cu);
constexpr status_t B_BUSTED_PIPE = static_cast<status_t>(0x8000600Du);
constexpr status_t B_UNSUPPORTED = static_cast<status_t>(0x8000600Eu);
constexpr status_t B_PARTITION_TOO_SMALL = static_cast<status_t>(0x8000600Fu);
constexpr status_t B_EDEADLK = static_cast<status_t>(0x80007003u);  // EDEADLK

// acquire_sem_etc flags.
constexpr uint32_t B_CAN_INTERRUPT = 1;
constexpr uint32_t B_RELATIVE_TIMEOUT = 8;
// Ours, not the platform's: the request goes ahead of every waiter that did
// not use the flag (see acquire_sem_etc in Kernel.h).
constexpr uint32_t B_AHEAD_OF_WAITERS = 0x10000;

// set_sem_owner: the kernel team, which outlives the program that mounted.
constexpr team_id B_SYSTEM_TEAM = 2;

// Node-monitor opcodes (notify_listener) and the live query message code.
constexpr int32_t B_ENTRY_CREATED = 1;
constexpr int32_t B_ENTRY_REMOVED = 2;
constexpr int32_t B_ENTRY_MOVED = 3;
constexpr int32_t B_STAT_CHANGED = 4;
constexpr int32_t B_ATTR_CHANGED = 5;
constexpr uint32_t B_QUERY_UPDATE = 0x51555044;  // 'QUPD'

// Open flags of the platform's file calls (kernel::open). The C library owns
// the plain O_ names as macros, so these carry a K_ prefix; the stand-in
// translates them to the host's values. O_TEXT and O_BINARY select nothing on
// this platform (files are byte streams) and are accepted as no-ops.
constexpr int K_O_RDONLY = 0x0000;
constexpr int K_O_WRONLY = 0x0001;
constexpr int K_O_RDWR = 0x0002;
constexpr int K_O_ACCMODE = 0x0003;
constexpr int K_O_EXCL = 0x0100;
constexpr int K_O_CREAT = 0x0200;
constexpr int K_O_TRUNC = 0x0400;
constexpr int K_O_APPEND = 0x0800;
constexpr int K_O_TEXT = 0x4000;
constexpr int K_O_BINARY = 0x8000;

// Area malloc pool arguments.
constexpr uint32_t B_ANY_KERNEL_ADDRESS = 4;
constexpr uint32_t B_NO_LOCK = 0;
constexpr uint32_t B_FULL_LOCK = 2;
constexpr uint32_t B_READ_WRITE_AREA = 3;  // B_READ_AREA | B_WRITE_AREA
