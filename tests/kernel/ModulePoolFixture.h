// A test holding the area malloc module and one pool of 1 MiB from it. On
// the way out the pool's faults are lifted, the pool is deleted and the
// module put back, so that each test ends with the module's count balanced.
#pragma once

#include <gtest/gtest.h>

#include "kernel/Harness.h"
#include "kernel/Kernel.h"

class ModulePoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    module_info* info = nullptr;
    ASSERT_EQ(kernel::get_module(AREA_MALLOC_MODULE_NAME, &info), B_OK);
    module_ = reinterpret_cast<area_malloc_module_info*>(info);
    pool_ = module_->create_pool(B_ANY_KERNEL_ADDRESS, 1048576, B_NO_LOCK, B_READ_WRITE_AREA);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    kernel::PoolResetFaults();
    if (pool_) {
      EXPECT_EQ(module_->delete_pool(pool_), B_OK);
    }
    EXPECT_EQ(kernel::put_module(AREA_MALLOC_MODULE_NAME), B_OK);
  }

  area_malloc_module_info* module_ = nullptr;
  void* pool_ = nullptr;
};
