// The names of control sockets, and binding and connecting to them, for
// both ends of the control protocol (ControlProtocol.h).
//
// A daemon's socket lives in the abstract namespace (no file to clean up, no
// directory to share) under kSocketPrefix and kRandomHexDigits hex digits
// from getrandom(2). Anyone may bind any abstract name, so a name that could
// be worked out before the mount (from its device number, say) could be
// taken first by another user; a random one cannot. The tools learn the name
// from the mount itself (Discovery.h).
//
// Thread safety: no state.
#pragma once

#include <cstddef>
#include <string>

namespace komuctl {

constexpr char kSocketPrefix[] = "komufs-control/";
// 128 bits: nobody binds the name before the daemon does by guessing it.
constexpr size_t kRandomHexDigits = 32;
// sun_path less the leading NUL of the abstract namespace.
constexpr size_t kMaxSocketNameBytes = 107;

// kSocketPrefix and kRandomHexDigits fresh random digits; false with *error
// when the system has no randomness to give.
bool RandomSocketName(std::string* name, std::string* error);

// Whether name has the form RandomSocketName makes.
bool IsRandomSocketName(const std::string& name);

// A new listening stream socket (close-on-exec) bound under a fresh random
// name, which *name receives; another name is drawn while one is in use.
// -1 with *error when no socket could be bound.
int ListenUnderRandomName(int backlog, std::string* name, std::string* error);

// A new stream socket (close-on-exec) bound to the abstract name, not
// listening: what a test's squatter holds. -1 with errno set.
int BindAbstract(const std::string& name);

// A new stream socket (close-on-exec) connected to the abstract name; -1
// with errno set (ECONNREFUSED when nobody listens there).
int ConnectAbstract(const std::string& name);

}  // namespace komuctl
