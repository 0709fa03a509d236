// The area malloc module's table, for the module loader (Modules.cpp).
#pragma once

#include "kernel/AreaMalloc.h"

namespace kernel::internal {
area_malloc_module_info* AreaMallocModule();
}  // namespace kernel::internal
