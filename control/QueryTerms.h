// Which attributes a query text compares, read on the host side without the
// file system's parser: the attribute names "name", "size" and
// "last_modified" are what stat and a directory listing show anyway, every
// other name is a stored attribute whose value only a reader of the object
// may learn (a query for `secret=="a*"`, then `secret=="b*"` ... would spell
// out any value otherwise).
//
// The scanner cuts the text into tokens by the file system's own rules and
// takes as an attribute name every text that a relation follows ("a == b":
// a) or that a unary relation ("<>", "><") precedes where no text came just
// before it ("<> a"). In a query the file system accepts these are exactly
// its comparisons' attribute names; a text it would refuse may be read more
// broadly, never less: the answer errs towards "needs read permission".
//
// Thread safety: a pure function.
#pragma once

#include <string>

namespace komuctl {

// Whether the query (read up to its first NUL, as the file system reads it)
// compares any attribute other than name, size and last_modified, or cannot
// be read with certainty.
bool QueryNamesStoredAttributes(const std::string& query);

// Whether the query may name an attribute kept for Linux's xattr namespaces
// ("posix:...", see posix/XattrNamespaces.h), which queries never reach.
bool QueryNamesLinuxOnlyAttributes(const std::string& query);

}  // namespace komuctl
