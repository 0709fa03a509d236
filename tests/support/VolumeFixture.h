// Test fixture: a freshly mounted volume ("MountDir=/RAM" unless a derived
// fixture overrides MountParameters()) with the kernel stand-in reset for each
// test: clock 1000 times faster, log, notifications and pool faults cleared.
// TearDown unmounts and expects success, and fails a test that logged a
// "Bug!" line or left more semaphores alive than before the mount, unless the
// test said it expects them (ExpectBugLines, ExpectLeakedSemaphores).
//
//   class MyTest : public VolumeFixture {};
//   TEST_F(MyTest, Something) { ... volume ... root ... host ... }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Host.h"
#include "kernel/Harness.h"
#include "support/FaultHarness.h"
#include "support/TestVolume.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"
#include "volume/VolumeLimits.h"

// What the volume counts against its data limit beyond the allowances of its
// objects: file data, reservations and attributes.
inline int64_t DataAndAttributeBytes(const DiskVolume* volume) {
  return volume->totalFileSize - ObjectCountOf(volume) * OBJECT_ALLOWANCE_BYTES;
}

class VolumeFixture : public ::testing::Test {
 protected:
  // The parameter string the volume is mounted with.
  virtual std::string MountParameters() const { return "MountDir=/RAM"; }
  // Kernel time runs this many times faster than real time: lock timeouts of
  // seconds take milliseconds. Suites whose threads must never time out on a
  // loaded machine run at real time (1).
  virtual double KernelClockSpeed() const { return 100; }

  void SetUp() override {
    kernel::SetClockSpeed(KernelClockSpeed());
    kernel::PoolResetFaults();
    kernel::ClearNotifications();
    kernel::ClearLog();
    kernel::ClearBugLines();
    semaphoresBeforeMount_ = kernel::LiveSemaphoreCount();
    ASSERT_EQ(host.Mount(MountParameters()), B_OK) << LogText();
    volume = static_cast<DiskVolume*>(host.ns());
    ASSERT_TRUE(IsValidVolume(volume));
    root = volume->rootDirectory;
    ASSERT_TRUE(IsValidFSO(root));
    kernel::ClearLog();  // tests see only their own lines
  }

  void TearDown() override {
    kernel::PoolResetFaults();
    if (host.mounted()) {
      EXPECT_EQ(host.Unmount(), B_OK) << LogText();
    }
    std::string unexpected;
    for (const std::string& line : kernel::BugLines()) {
      if (!bugLinesExpected_ || line.find(expectedBugPart_) == std::string::npos) unexpected += line + "\n";
    }
    EXPECT_EQ(unexpected, "") << "\"Bug!\" lines the test did not expect";
    if (!semaphoreLeakExpected_) {
      EXPECT_EQ(kernel::LiveSemaphoreCount(), semaphoresBeforeMount_) << "semaphores left alive after the unmount";
    }
    volume = nullptr;
    root = nullptr;
  }

  // The test provokes "Bug!" lines that contain part (any, when empty) on purpose.
  void ExpectBugLines(const std::string& part = "") {
    bugLinesExpected_ = true;
    expectedBugPart_ = part;
  }
  // The test leaves semaphores alive on purpose (or cannot help it).
  void ExpectLeakedSemaphores() { semaphoreLeakExpected_ = true; }

  // Fault runs on this volume (support/FaultHarness.h); the test sets the
  // operation. A failed run must also give back what it reserved against the
  // data limit and the object slots it took.
  FaultRuns Faults() const {
    FaultRuns runs = FaultRunsOn(volume->poolHandle, host.nsid());
    const DiskVolume* counted = volume;
    runs.counters = [counted] {
      return "data total " + std::to_string(counted->totalFileSize) + ", objects " +
             std::to_string(ObjectCountOf(counted));
    };
    return runs;
  }

  // The log since the last clear, one line each (for failure messages).
  static std::string LogText() {
    std::string text;
    for (const std::string& line : kernel::LogLines()) text += line + "\n";
    return text;
  }
  // True when some log line contains `part`.
  static bool LogContains(const std::string& part) {
    for (const std::string& line : kernel::LogLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Number of log lines that contain `part`.
  static int LogCount(const std::string& part) {
    int count = 0;
    for (const std::string& line : kernel::LogLines()) {
      if (line.find(part) != std::string::npos) count++;
    }
    return count;
  }

  komutest::TestVolume host;
  DiskVolume* volume = nullptr;
  FSO* root = nullptr;

 private:
  bool bugLinesExpected_ = false;
  std::string expectedBugPart_;
  bool semaphoreLeakExpected_ = false;
  int semaphoresBeforeMount_ = 0;
};
