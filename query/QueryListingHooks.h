// What the listing engine calls back into for a query listing
// (DirQueryHooks, listing/DirectoryListing.h): testing one candidate against
// the query's tree, and disposing of the query state record when the cookie
// is freed (taking a live query out of the live query list first).
#pragma once

#include "listing/DirectoryListing.h"

extern const DirQueryHooks g_QueryListingHooks;
