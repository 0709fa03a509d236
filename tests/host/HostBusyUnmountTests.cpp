// Unmounting a volume that is still in use: refused with B_BUSY while a file
// is open or a reference is held, as a kernel refuses it, unless forced.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "filedata/FileOperations.h"
#include "host/Host.h"
#include "kernel/Harness.h"
#include "kernel/Kernel.h"
#include "support/TestVolume.h"

namespace {

TEST(HostBusyUnmount, RefusedWhileInUseAndDoneOnceLetGo) {
  struct Case {
    const char* what;
    // Makes the volume busy; the answer undoes it.
    std::function<std::function<void()>(komuhost::Volume&)> use;
  } cases[] = {
      {"an open file",
       [](komuhost::Volume& host) {
         auto* file = new komuhost::Volume::OpenFile;
         EXPECT_EQ(host.Create(host.rootVnid(), "open", KOMU_O_RDWR, 0644, file), B_OK);
         return std::function<void()>([&host, file] {
           EXPECT_EQ(host.Close(file), B_OK);
           delete file;
         });
       }},
      {"a held reference",
       [](komuhost::Volume& host) {
         EXPECT_EQ(host.Mkdir(host.rootVnid(), "held", 0755), B_OK);
         vnode_id vnid = 0;
         EXPECT_EQ(host.Resolve("held", false, &vnid), B_OK);
         return std::function<void()>([&host, vnid] { EXPECT_EQ(host.Put(vnid), B_OK); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    komutest::TestVolume host;
    ASSERT_EQ(host.Mount("MountDir=/busy"), B_OK);
    int pools = kernel::LivePoolCount();
    std::function<void()> letGo = c.use(host);
    EXPECT_EQ(host.Unmount(), B_BUSY);
    EXPECT_TRUE(host.mounted());
    EXPECT_EQ(kernel::LivePoolCount(), pools);  // nothing was taken down
    vnode_id vnid = 0;
    EXPECT_EQ(host.Lookup("", &vnid), B_OK);  // still usable
    letGo();
    EXPECT_EQ(host.Unmount(), B_OK);
    EXPECT_FALSE(host.mounted());
    EXPECT_EQ(kernel::LivePoolCount(), pools - 1);
  }
}

TEST(HostBusyUnmount, ForcedUnmountGoesThroughAndSaysItWasBusy) {
  komuhost::Volume host;
  ASSERT_EQ(host.Mount("MountDir=/forced"), B_OK);
  komuhost::Volume::OpenFile file;
  ASSERT_EQ(host.Create(host.rootVnid(), "open", KOMU_O_RDWR, 0644, &file), B_OK);
  EXPECT_EQ(host.Unmount(true), B_BUSY);
  EXPECT_FALSE(host.mounted());
  EXPECT_EQ(host.referencedAtUnmount(), 1);
}

}  // namespace
