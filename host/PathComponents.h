// Paths as the host resolves them, one component at a time: "" and "/" name
// the root, "a/b" and "/a/b" alike, and empty components are skipped.
//
// Thread safety: pure functions.
#pragma once

#include <deque>
#include <string>

namespace komuhost {

// Splits path at "/" into its non-empty components, in order, in front of
// `rest` (so that a link's text is resolved before what followed the link).
void PrependPathComponents(const std::string& path, std::deque<std::string>* rest);

}  // namespace komuhost
