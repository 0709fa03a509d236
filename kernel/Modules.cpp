// The module loader: only the area malloc module exists. References are
// counted per module; putting a module that nobody holds is a caller's bug and
// is reported instead of letting the count go negative.
#include <atomic>
#include <cstring>
#include <mutex>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "kernel/KernelInternal.h"
#include "kernel/PoolInternal.h"

namespace kernel {
namespace {

std::mutex g_moduleMutex;
int g_areaMallocReferences = 0;  // guarded by g_moduleMutex
std::atomic<status_t> g_failNextGetModule{B_OK};

bool IsAreaMalloc(const char* path) {
  return path && std::strcmp(path, AREA_MALLOC_MODULE_NAME) == 0;
}

}  // namespace

status_t get_module(const char* path, module_info** info) {
  if (!info)
    return B_BAD_VALUE;
  if (status_t fault = g_failNextGetModule.exchange(B_OK); fault != B_OK)
    return fault;
  if (!IsAreaMalloc(path))
    return B_NAME_NOT_FOUND;
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  g_areaMallocReferences++;
  *info = &internal::AreaMallocModule()->header;
  return B_OK;
}

status_t put_module(const char* path) {
  if (!IsAreaMalloc(path))
    return B_NAME_NOT_FOUND;
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  if (g_areaMallocReferences <= 0) {
    internal::LogLine("kernel: put_module(%s): Bug! module not held\n", path);
    return B_BAD_VALUE;
  }
  g_areaMallocReferences--;
  return B_OK;
}

void FailNextGetModule(status_t status) { g_failNextGetModule.store(status); }

int ModuleReferenceCount(const char* path) {
  if (!IsAreaMalloc(path))
    return 0;
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  return g_areaMallocReferences;
}

}  // namespace kernel
