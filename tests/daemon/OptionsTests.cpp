// The daemon's command line and the mount parameter string built from it.
#define FUSE_USE_VERSION 314
#include <fuse_opt.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "daemon/Options.h"
#include "host/Host.h"
#include "kernel/Harness.h"
#include "volume/DiskVolume.h"
#include "volume/FSO.h"

namespace {

// The tests pass multiples of this as the machine's memory, so percentages and defaults come out
// the same wherever they run: 25% of 4 GiB is this very value.
constexpr uint64_t kGiB = 1ull << 30;

TEST(DaemonSize, ReadsSizesAsTmpfsDoes) {
  struct Case {
    const char* text;
    int64_t bytes;
  };
  // The page minimum is a floor and not a rounding step: 3K is raised to 4096, but 5k stays 5120
  // although that is no multiple of a page. A percentage is cut to whole bytes, so 60% of 4 GiB
  // gives 2576980377. The last row is 2^61 - 1, the largest size accepted.
  const Case cases[] = {
      {"1", 4096},  // never less than a page, as tmpfs
      {"4096", 4096},
      {"1k", 4096},
      {"3K", 4096},
      {"5k", 5120},
      {"10m", 10ll << 20},
      {"1G", 1ll << 30},
      {"2047m", 2047ll << 20},
      {"0", komudaemon::kMaxVolumeSize},     // 0: no limit but the volume's own
      {"25%", static_cast<int64_t>(kGiB)},
      {"2147483647", 2147483647},
      {"2g", 2ll << 30},  // no 32-bit cap: a volume holds what memory holds
      {"2147483648", 2147483648},
      {"1t", 1ll << 40},
      {"60%", static_cast<int64_t>(4 * kGiB * 60 / 100)},
      {"1e", 1ll << 60},
      {"2305843009213693951", komudaemon::kMaxVolumeSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -1, so a parser that returned true without storing a size would fail the
    // comparison below.
    int64_t bytes = -1;
    std::string error;
    EXPECT_TRUE(komudaemon::ParseSize(c.text, 4 * kGiB, &bytes, &error)) << error;
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST(DaemonSize, RefusesWhatNoVolumeHoldsWithAMessage) {
  // Several of these sit on a limit. 2e and 2305843009213693952 are both 2^61, one byte above the
  // maximum. 16e is 2^64, which would wrap to 0 in 64 bits and so turn into "no limit" if the
  // suffix were applied unchecked. 9223372036854775807 fits an int64_t but is still more than a
  // volume may hold.
  const char* bad[] = {"", "k", "1x", "1kk", "-1", "1.5g", "99999999999999999999", "16e", "2e",
                       "2305843009213693952", "9223372036854775807", "101%"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // The value 77 is a marker: a refused text must leave the caller's size as it was, not half
    // parsed or zeroed.
    int64_t bytes = 77;
    std::string error;
    EXPECT_FALSE(komudaemon::ParseSize(text, 8 * kGiB, &bytes, &error));
    EXPECT_EQ(bytes, 77);
    EXPECT_NE(error.find("size="), std::string::npos) << error;
  }
}

// Half of the memory is taken without an upper cap. A memory size of 0 must not lead to a volume
// of 0 bytes, so it falls back to the maximum instead.
TEST(DaemonSize, DefaultIsHalfOfMemory) {
  EXPECT_EQ(komudaemon::DefaultSize(2 * kGiB), static_cast<int64_t>(kGiB));
  EXPECT_EQ(komudaemon::DefaultSize(64 * kGiB), static_cast<int64_t>(32 * kGiB));  // no 2 GiB cap
  EXPECT_EQ(komudaemon::DefaultSize(0), komudaemon::kMaxVolumeSize);  // unknown memory
}

TEST(DaemonObjectLimitOption, ReadsCountsAsTmpfsReadsNrInodes) {
  struct Case {
    const char* text;
    int64_t count;
  };
  // Unlike a size, a count has no minimum, so 1 stays 1, and it may reach INT64_MAX. 8589934591 is
  // 2^33 - 1, and with the g suffix it gives 2^63 - 2^30, which still fits.
  const Case cases[] = {
      {"0", 0},  // no limit
      {"1", 1},
      {"5000", 5000},
      {"2k", 2048},
      {"3K", 3072},
      {"1m", 1ll << 20},
      {"4G", 4ll << 30},
      {"9223372036854775807", INT64_MAX},
      {"8589934591g", 8589934591ll << 30},  // the largest count a g suffix gives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t count = -1;
    std::string error;
    EXPECT_TRUE(komudaemon::ParseObjectLimit(c.text, &count, &error)) << error;
    EXPECT_EQ(count, c.count);
  }
  // 8589934592g is exactly 2^63, one more than an int64_t holds, so the overflow has to be noticed
  // when the suffix is applied. The t suffix and percentages, which sizes accept, are refused for
  // counts.
  const char* bad[] = {"", "k", "1x", "1t", "1kk", "-1", "1.5k", "10%", "9223372036854775808", "8589934592g",
                       "99999999999999999999"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    int64_t count = 77;
    std::string error;
    EXPECT_FALSE(komudaemon::ParseObjectLimit(text, &count, &error));
    EXPECT_EQ(count, 77);
    // The position argument 0 makes rfind a test for a prefix: the message has to begin with the
    // option's name, not just contain it.
    EXPECT_EQ(error.rfind("nr_inodes=", 0), 0u) << error;
  }
}

// 4 GiB in pages of 4096 bytes is 1048576 pages, half of which is 524288. With pages of 65536
// bytes it is 65536 pages and a limit of 32768. An unknown page size must yield 0, no limit, just
// as unknown memory does.
TEST(DaemonObjectLimitOption, DefaultIsHalfThePagesOfMemory) {
  EXPECT_EQ(komudaemon::DefaultObjectLimit(4 * kGiB, 4096), 524288);
  EXPECT_EQ(komudaemon::DefaultObjectLimit(4 * kGiB, 65536), 32768);
  EXPECT_EQ(komudaemon::DefaultObjectLimit(0, 4096), 0);  // unknown memory: no limit
  EXPECT_EQ(komudaemon::DefaultObjectLimit(4 * kGiB, 0), 0);
}

// Runs ParseOptions over argv; the arguments left for libfuse come back.
struct Parsed {
  bool ok;
  std::string error;
  komudaemon::Options options;
  std::vector<std::string> left;
};

// The strings are taken by value because libfuse wants writable char pointers, and these point
// straight into the vector's strings, which therefore must not be resized or moved while args is
// in use. Memory is fixed at 4 GiB for each caller.
Parsed Parse(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(pointers.size()), pointers.data());
  Parsed parsed;
  parsed.ok = komudaemon::ParseOptions(&args, 4 * kGiB, &parsed.options, &parsed.error);
  // The arguments are copied before fuse_opt_free_args, since parsing may have replaced argv with
  // memory that this call releases.
  for (int i = 0; i < args.argc; ++i) parsed.left.push_back(args.argv[i]);
  fuse_opt_free_args(&args);
  return parsed;
}

// Compares whole arguments, so options that libfuse has joined must be looked for in their joined
// form, such as "allow_other,ro".
bool Has(const std::vector<std::string>& args, const std::string& arg) {
  for (const std::string& a : args)
    if (a == arg) return true;
  return false;
}

TEST(DaemonOptions, TakesItsOwnAndLeavesLibfusesOptions) {
  Parsed p = Parse({"komufs", "-f", "-o", "size=1g,dump=/tmp/d,dump_compression=zlib,dump_level=9,allow_other",
                    "-o", "ro,name=Work", "-o", "default_permissions,poll_us=0,nr_inodes=10k",
                    "-o", "state=/var/lib/k.state,checkpoint=300", "/mnt/x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.size, 1ll << 30);
  EXPECT_EQ(p.options.objectLimit, 10240);
  EXPECT_EQ(p.options.dumpPath, "/tmp/d");
  // The short name in the option is translated to the method name that the volume's dump settings
  // use.
  EXPECT_EQ(p.options.dumpCompression, "zlibDeflate");
  EXPECT_EQ(p.options.dumpLevel, 9);
  EXPECT_EQ(p.options.statePath, "/var/lib/k.state");
  EXPECT_EQ(p.options.checkpointSeconds, 300u);
  EXPECT_TRUE(p.options.readOnly);
  EXPECT_TRUE(p.options.kernelChecksPermissions);
  EXPECT_EQ(p.options.pollMicros, 0u);
  EXPECT_EQ(p.options.name, "Work");
  // There is just one argument that is not an option, and it is taken as the mount point, so no
  // source is recorded.
  EXPECT_EQ(p.options.source, "");
  EXPECT_TRUE(Has(p.left, "-f"));
  EXPECT_TRUE(Has(p.left, "/mnt/x"));
  // The two options came from different -o groups. Those passed through are gathered into one list
  // in their order, while the ones ParseOptions adds itself arrive as separate -o arguments, as
  // the next checks show.
  EXPECT_TRUE(Has(p.left, "allow_other,ro")) << testing::PrintToString(p.left);
  EXPECT_TRUE(Has(p.left, "-odefault_permissions")) << testing::PrintToString(p.left);
  EXPECT_TRUE(Has(p.left, "-ofsname=Work")) << testing::PrintToString(p.left);
  EXPECT_TRUE(Has(p.left, "-osubtype=komufs"));
  // Options meant for the daemon must not remain, because libfuse refuses mount options it does
  // not know.
  for (const std::string& arg : p.left) {
    EXPECT_EQ(arg.find("size="), std::string::npos) << arg;
    EXPECT_EQ(arg.find("nr_inodes="), std::string::npos) << arg;
    EXPECT_EQ(arg.find("state="), std::string::npos) << arg;
    EXPECT_EQ(arg.find("checkpoint="), std::string::npos) << arg;
  }
}

// A state file's name and limits fill what the options left to defaults;
// values no option could give are not taken.
TEST(DaemonOptions, AStateFileFillsOnlyWhatTheOptionsLeftOut) {
  struct Case {
    const char* options;
    const char* savedName;
    int64_t savedSize;
    int64_t savedObjects;
    const char* name;  // what the options hold afterwards
    // Here and in objects, -1 means that the value from before the state file was applied must
    // still stand. It cannot be confused with 0, which for objects is a real setting, no limit.
    int64_t size;
    int64_t objects;
  };
  // The third row shows that a saved object limit of 0 is adopted, whereas the saved size of 0 in
  // the fourth is not. That row also drops a name with a slash, and the last one a size just above
  // the maximum and a negative count.
  const Case cases[] = {
      {"state=/s", "Kept", 64 << 20, 3000, "Kept", 64 << 20, 3000},
      {"state=/s,name=Mine,size=1m,nr_inodes=7", "Kept", 64 << 20, 3000, "Mine", 1 << 20, 7},
      {"state=/s,size=1m", "Kept", 64 << 20, 0, "Kept", 1 << 20, 0},
      {"state=/s,nr_inodes=9", "a/b", 0, 3000, "", -1, 9},
      {"state=/s", "", komudaemon::kMaxVolumeSize + 1, -1, "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Parsed p = Parse({"komufs", "-o", c.options, "/mnt/x"});
    ASSERT_TRUE(p.ok) << p.error;
    // Read before AdoptStateSettings changes the options: the default object limit depends on the
    // page size of the machine, so the table cannot spell it out.
    const int64_t defaultSize = p.options.size, defaultObjects = p.options.objectLimit;
    komudaemon::AdoptStateSettings(c.savedName, c.savedSize, c.savedObjects, &p.options);
    EXPECT_EQ(p.options.name, c.name);
    EXPECT_EQ(p.options.size, c.size < 0 ? defaultSize : c.size);
    EXPECT_EQ(p.options.objectLimit, c.objects < 0 ? defaultObjects : c.objects);
  }
}

// The atime options decide the policy; only noatime means something to
// libfuse (MS_NOATIME), which knows neither relatime nor strictatime.
TEST(DaemonOptions, AtimeOptionsAndRemount) {
  using komuposix::AtimePolicy;
  struct Case {
    const char* options;
    AtimePolicy policy;
    bool noatimeForLibfuse;
  };
  // In the last row the later relatime decides the policy, yet noatime is still handed to libfuse:
  // the two outcomes are tracked separately.
  const Case cases[] = {
      {"size=1m", AtimePolicy::kRelative, false},       {"relatime", AtimePolicy::kRelative, false},
      {"strictatime", AtimePolicy::kStrict, false},     {"atime", AtimePolicy::kStrict, false},
      {"noatime,nodiratime", AtimePolicy::kNever, true}, {"noatime,relatime", AtimePolicy::kRelative, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Parsed p = Parse({"komufs", "-o", c.options, "/mnt/x"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.atime, c.policy);
    std::string all;
    for (const std::string& arg : p.left) all += arg + " ";
    EXPECT_EQ(all.find("noatime") != std::string::npos, c.noatimeForLibfuse) << all;
    EXPECT_EQ(all.find("relatime"), std::string::npos) << all;
    EXPECT_EQ(all.find("strictatime"), std::string::npos) << all;
    // This shorter search text also catches nodiratime, which is taken out even where noatime
    // stays.
    EXPECT_EQ(all.find("diratime"), std::string::npos) << all;
    EXPECT_FALSE(p.options.remount);
  }
  // This is the argument order of the mount helper: source, mount point, then options. dev and
  // suid have to be accepted along with remount.
  Parsed p = Parse({"komufs", "komufs", "/mnt/x", "-o", "remount,ro,dev,suid"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.remount);
  EXPECT_TRUE(p.options.readOnly);
  p = Parse({"komufs", "-o", "ro,remount,rw", "/mnt/x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.options.remount);
  EXPECT_FALSE(p.options.readOnly) << "the last of ro and rw counts";
}

TEST(DaemonOptions, DefaultsWithoutOptions) {
  Parsed p = Parse({"komufs", "/mnt/x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.size, static_cast<int64_t>(2 * kGiB));  // half of 4 GiB
  // The expected value comes from the same function, with the real page size. The check after it
  // rules out that both sides agree merely because each is 0.
  EXPECT_EQ(p.options.objectLimit, komudaemon::DefaultObjectLimit(4 * kGiB, static_cast<uint64_t>(sysconf(_SC_PAGESIZE))));
  EXPECT_GT(p.options.objectLimit, 0);
  EXPECT_EQ(p.options.dumpPath, "");
  EXPECT_EQ(p.options.dumpCompression, "");
  // -1 stands for no level given, as 0 is itself a level that can be set.
  EXPECT_EQ(p.options.dumpLevel, -1);
  EXPECT_FALSE(p.options.readOnly);
  EXPECT_TRUE(p.options.kernelChecksPermissions);
  EXPECT_TRUE(Has(p.left, "-odefault_permissions")) << "the kernel's POSIX check is the default";
  EXPECT_FALSE(p.options.directoryGroupAlways);
  EXPECT_FALSE(p.options.rootUid || p.options.rootGid || p.options.rootMode);
  EXPECT_EQ(p.options.pollMicros, 50u);
  EXPECT_TRUE(Has(p.left, "-ofsname=komufs"));
}

TEST(DaemonOptions, PermissionAndRootOptions) {
  Parsed p = Parse({"komufs", "-o", "fs_permissions,grpid,uid=1000,gid=100,mode=0750", "/mnt/x"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.options.kernelChecksPermissions);
  EXPECT_FALSE(Has(p.left, "-odefault_permissions"));
  for (const std::string& arg : p.left) EXPECT_EQ(arg.find("fs_permissions"), std::string::npos) << arg;
  EXPECT_TRUE(p.options.directoryGroupAlways);
  EXPECT_EQ(p.options.rootUid, 1000u);
  EXPECT_EQ(p.options.rootGid, 100u);
  EXPECT_EQ(p.options.rootMode, 0750u);
  // Without mode=, the owner decides: a root directory owned by uid 0 is open to everybody with
  // the sticky bit, one owned by another user is writable by that user alone.
  EXPECT_EQ(komudaemon::DefaultRootMode(0), 01777u);
  EXPECT_EQ(komudaemon::DefaultRootMode(1000), 0755u);

  // 4294967295 is (uid_t)-1, which chown takes as "leave the owner alone", so it cannot name an
  // owner. Modes are read as octal: 8 is no octal digit, and 17777 has a bit above 07777.
  for (const char* bad : {"uid=", "uid=-1", "uid=4294967295", "uid=12a", "gid=x", "mode=8", "mode=17777", "mode="}) {
    Parsed refused = Parse({"komufs", "-o", bad, "/mnt/x"});
    EXPECT_FALSE(refused.ok) << bad;
    // The first four characters are "uid=", "gid=" or "mode", enough to see that the message names
    // the option at fault.
    EXPECT_NE(refused.error.find(std::string(bad).substr(0, 4)), std::string::npos) << refused.error;
  }
}

// With two arguments that are not options, the first is the source. It has to be removed, or
// libfuse would be given a second argument beside the mount point.
TEST(DaemonOptions, TheMountHelpersSourceIsTakenOutAndNamesTheFileSystem) {
  Parsed p = Parse({"komufs", "scratch", "/mnt/x", "-o", "rw,size=1m"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.source, "scratch");
  EXPECT_FALSE(Has(p.left, "scratch"));
  EXPECT_TRUE(Has(p.left, "/mnt/x"));
  EXPECT_TRUE(Has(p.left, "-ofsname=scratch"));
}

TEST(DaemonOptions, GivenFsnameAndSubtypeAreKept) {
  // The text reaching the parser is a\,b, where the backslash keeps the comma inside the value
  // instead of starting another option.
  Parsed p = Parse({"komufs", "-o", "fsname=a\\,b,subtype=mine", "/mnt/x"});
  ASSERT_TRUE(p.ok) << p.error;
  for (const std::string& arg : p.left) {
    EXPECT_EQ(arg.find("fsname=komufs"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("subtype=komufs"), std::string::npos) << arg;
  }
}

TEST(DaemonOptions, BadValuesAreOneLineErrors) {
  // Some rows go one past a limit: level 10, 86401 seconds (a day and one second) and 100001
  // microseconds. The last has three arguments that are not options, one more than a source and a
  // mount point.
  const std::vector<std::vector<std::string>> bad = {
      {"komufs", "-o", "size=lots", "/m"},
      {"komufs", "-o", "nr_inodes=lots", "/m"},
      {"komufs", "-o", "nr_inodes=", "/m"},
      {"komufs", "-o", "dump_compression=bzip2", "/m"},
      {"komufs", "-o", "dump_level=10", "/m"},
      {"komufs", "-o", "dump_level=", "/m"},
      {"komufs", "-o", "dump=", "/m"},
      {"komufs", "-o", "state=", "/m"},
      {"komufs", "-o", "state=/s,checkpoint=", "/m"},
      {"komufs", "-o", "state=/s,checkpoint=-5", "/m"},
      {"komufs", "-o", "state=/s,checkpoint=86401", "/m"},
      {"komufs", "-o", "checkpoint=60", "/m"},  // nothing to write it to
      {"komufs", "-o", "name=a/b", "/m"},
      {"komufs", "-o", "name=", "/m"},
      {"komufs", "-o", "poll_us=", "/m"},
      {"komufs", "-o", "poll_us=-1", "/m"},
      {"komufs", "-o", "poll_us=100001", "/m"},
      {"komufs", "-o", "poll_us=99999999999999999999", "/m"},
      {"komufs", "a", "b", "c"},
  };
  for (const auto& argv : bad) {
    SCOPED_TRACE(testing::PrintToString(argv));
    Parsed p = Parse(argv);
    EXPECT_FALSE(p.ok);
    EXPECT_FALSE(p.error.empty());
    EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  }
}

// The string mounts a volume whose MountDir is exactly the mount point, for
// any byte of a path, with the limit and dump settings given.
TEST(DaemonMountParameters, EveryByteOfTheMountPointSurvives) {
  // Holds separators, a control character, a byte that is not valid UTF-8 and a two-byte
  // character. The final part contains a backslash followed by the digits 040 as plain text, which
  // must not come back as a space after the parameter string is decoded.
  std::string awkward = "/tmp/a\tb\\c\nd e\x01\xff\xc3\xa9" + std::string(100, 'x') + "/vol\\040ume";
  komudaemon::Options options;
  options.size = 123456789;
  options.dumpPath = "/tmp/dump\tfile";
  options.dumpCompression = "zlibDeflate";
  options.dumpLevel = 0;
  std::string parameters, error;
  ASSERT_TRUE(komudaemon::BuildMountParameters(options, awkward, &parameters, &error)) << error;

  // Emptied first so that the log lines examined at the end belong to this mount.
  kernel::ClearLog();
  komuhost::Volume host;
  ASSERT_EQ(host.Mount(parameters), B_OK);
  auto* volume = static_cast<DiskVolume*>(host.ns());
  // The parent path is built from its stored length, so nothing here relies on a terminating zero.
  std::string parent(volume->mountParentPath, static_cast<size_t>(volume->mountParentPathLength));
  EXPECT_EQ(parent + "/" + volume->rootDirectory->trueName, awkward);
  EXPECT_EQ(volume->maxTotalFileSize, 123456789);
  ASSERT_NE(volume->dumpFilePath, nullptr);
  EXPECT_STREQ(volume->dumpFilePath, "/tmp/dump\tfile");
  EXPECT_STREQ(volume->dumpCompressionMethod, "zlibDeflate");
  EXPECT_EQ(volume->dumpZlibCompressionLevel, 0);
  // Has to happen before Unmount, while the volume still exists and before a dump could be written
  // to the path.
  volume->dumpFilePath = nullptr;  // nothing to write for this test
  EXPECT_EQ(host.Unmount(), B_OK);
  for (const std::string& line : kernel::LogLines())
    EXPECT_EQ(line.find("isn't recognized"), std::string::npos) << line;
}

TEST(DaemonMountParameters, RefusesMountPointsNoVolumeCanHave) {
  komudaemon::Options options;
  options.size = 1000;
  std::string parameters, error;
  // A mount point must be absolute and end in a name, which rules out "/" and a trailing slash.
  // The last path is 1024 bytes with its slash, one too long.
  for (const std::string& bad : {std::string("/"), std::string(""), std::string("relative"),
                                 std::string("/a/"), "/" + std::string(1023, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(komudaemon::BuildMountParameters(options, bad, &parameters, &error));
    EXPECT_FALSE(error.empty());
  }
  // At 1023 bytes the path is accepted, which fixes the limit exactly between the two lengths.
  EXPECT_TRUE(komudaemon::BuildMountParameters(options, "/" + std::string(1022, 'a'), &parameters, &error));
}


}  // namespace
