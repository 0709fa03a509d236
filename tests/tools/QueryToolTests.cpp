// query and query --live on a real mount: agreement with find, output forms,
// a live stream under concurrent writers, a paused reader and killed tools.
// Needs root and /dev/fuse (skipped otherwise).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveStream.h"
#include "ToolFixture.h"

namespace {

using komutest::LiveStream;
using komutest::Quoted;
using komutest::ToolResult;

std::set<std::string> LinesOf(const std::string& text, char separator = '\n') {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, separator);) lines.insert(line);
  return lines;
}

bool SetRating(const std::string& path, int32_t value) {
  return setxattr(path.c_str(), "user.rating", &value, sizeof value, 0) == 0;
}

class QueryTools : public komutest::ToolMount {
 protected:
  // Files dir/f0..f{count-1} with sizes 0.. and an int32 rating of 0 each (so that
  // later raw writes keep the type), and the rating index.
  void MakeRatedFiles(const std::string& dir, int count) {
    ASSERT_EQ(mkdir(At(dir).c_str(), 0755), 0);
    std::string files;
    for (int i = 0; i < count; ++i) {
      std::string name = dir + "/f" + std::to_string(i);
      ASSERT_TRUE(komutest::WriteFile(At(name), std::string(static_cast<size_t>(i), 'x')));
      files += " " + Quoted(name);
    }
    ASSERT_EQ(Komu("mkindex -t int32 rating").status, 0);
    ToolResult r = Komu("addattr -t int32 rating 0" + files);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::unique_ptr<LiveStream> Live(const std::vector<std::string>& args) {
    auto live = std::make_unique<LiveStream>(mountPoint, args, directory + "/live.err");
    EXPECT_TRUE(live->started());
    return live;
  }
  std::string LiveErrors() {
    std::string text;
    komutest::ReadFile(directory + "/live.err", &text);
    return text;
  }
  // A live query as uid (group uid).
  std::unique_ptr<LiveStream> LiveAs(unsigned uid, const std::vector<std::string>& args) {
    auto live = std::make_unique<LiveStream>(mountPoint, args, directory + "/live.err",
                                             std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid),
                                                                      "--regid=" + std::to_string(uid),
                                                                      "--clear-groups"});
    EXPECT_TRUE(live->started());
    return live;
  }
  std::set<std::string> QueryAs(unsigned uid, const std::string& query, const std::vector<unsigned>& groups = {}) {
    ToolResult r = KomuAs(uid, "query " + Quoted(query), groups);
    EXPECT_EQ(r.status, 0) << query << ": " << r.err;
    return LinesOf(r.out);
  }
};

constexpr unsigned kOwner = 2001, kOther = 2002, kShared = 3000;

TEST_F(QueryTools, QueryAgreesWithFind) {
  komutest::CommandResult made = komutest::RunCommand(
      "set -e; cd " + Quoted(mountPoint) +
          "; mkdir -p d1/d2/d3 e; for i in $(seq 0 59); do head -c $((i * 37)) /dev/zero > d1/a$i.txt;"
          " head -c $((i * 11)) /dev/zero > d1/d2/b$i.dat; head -c $i /dev/zero > d1/d2/d3/a$i; done;"
          " echo hi > e/README; ln -s d1/a3.txt e/link", 60);
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_EQ(Komu("mkindex -t int32 rating").status, 0);
  struct Case {
    const char* query;
    const char* find;
  } cases[] = {
      {"name==\"*.txt\"", "-name '*.txt'"},
      {"name==\"a*\"", "-name 'a*'"},
      {"size>1000", "-type f -size +1000c"},
      {"size==0", "-type f -size 0c"},
      {"name==\"b*\" && size<300", "-name 'b*' -size -300c"},
      {"name==\"*1*\" || name==\"README\"", "\\( -name '*1*' -o -name README \\)"},
      {"name!=\"*.*\" && size>=20 && size<=40", "-type f ! -name '*.*' -size +19c -size -41c"},
      {"name==\"nothing-matches\"", "-name nothing-matches"},
  };
  for (const Case& c : cases) {
    ToolResult q = Komu(std::string("query ") + Quoted(c.query));
    EXPECT_EQ(q.status, 0) << c.query << ": " << q.err;
    komutest::CommandResult f = komutest::RunCommand(
        "find " + Quoted(mountPoint) + " -path " + Quoted(mountPoint + "/.Indices") + " -prune -o " + c.find + " -print", 60);
    ASSERT_EQ(f.status, 0) << f.output;
    EXPECT_EQ(LinesOf(q.out), LinesOf(f.output)) << c.query;
  }
  // The same from any directory of the volume, and with -v from outside it.
  komutest::CommandResult sub = komutest::RunCommand(
      "cd " + Quoted(At("d1/d2")) + " && " + Quoted(KOMU_TOOL) + " query 'name==\"*.txt\"'", 60);
  EXPECT_EQ(LinesOf(sub.output).size(), 60u);
  komutest::CommandResult outside = komutest::RunCommand(
      "cd / && " + Quoted(KOMU_TOOL) + " query -v " + Quoted(At("e")) + " 'name==\"*.txt\"'", 60);
  EXPECT_EQ(LinesOf(outside.output), LinesOf(sub.output));
}

// FIFOs, sockets and devices are indexed and found as any file: by name, as
// size 0, by last_modified, and they carry attributes.
TEST_F(QueryTools, SpecialFilesAreFoundAsAnyFile) {
  komutest::CommandResult made = komutest::RunCommand(
      "set -e; cd " + Quoted(mountPoint) + "; mkdir k; mkfifo k/pipe; mknod k/char c 1 7; mknod k/block b 8 0;"
          " python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('k/sock')\"; echo x > k/data;"
          " touch -d @1000000000 k/pipe", 60);
  ASSERT_EQ(made.status, 0) << made.output;
  // Linux keeps user.* extended attributes to files and directories; the tools reach any object.
  EXPECT_FALSE(SetRating(At("k/char"), 7));
  ASSERT_EQ(Komu("mkindex -t int32 rating").status, 0);
  ASSERT_EQ(Komu("addattr -t int32 rating 7 " + Quoted(At("k/sock")) + " " + Quoted(At("k/char"))).status, 0);
  struct Case {
    const char* query;
    std::set<std::string> found;
  } cases[] = {
      {"name==\"pipe\" || name==\"sock\"", {At("k/pipe"), At("k/sock")}},
      {"size==0 && name==\"*c*\"", {At("k/char"), At("k/block"), At("k/sock")}},
      {"last_modified<1000000001000000 && last_modified>999999999000000", {At("k/pipe")}},  // microseconds
      {"rating==7", {At("k/sock"), At("k/char")}},
  };
  for (const Case& c : cases) {
    ToolResult q = Komu(std::string("query ") + Quoted(c.query));
    EXPECT_EQ(q.status, 0) << c.query << ": " << q.err;
    EXPECT_EQ(LinesOf(q.out), c.found) << c.query;
  }
  ToolResult attribute = Komu("catattr rating " + Quoted(At("k/char")));
  EXPECT_EQ(attribute.status, 0) << attribute.err;
  EXPECT_NE(attribute.out.find('7'), std::string::npos) << attribute.out;
}

// Paths as long as Linux takes (PATH_MAX): a file some 3,000 bytes deep is
// found by a query, and a hard link to it (a QELT link, whose target the
// volume finds through its true path) leads to it.
TEST_F(QueryTools, DeepPathsAreFoundAndLinkedTo) {
  const std::string level(200, 'd');
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += (deep.empty() ? "" : "/") + level + std::to_string(i);
  ASSERT_GT(mountPoint.size() + deep.size(), 3000u);
  ASSERT_LT(mountPoint.size() + deep.size() + 20, 4095u) << "the test's directory is too deep for the test";
  komutest::CommandResult made = komutest::RunCommand(
      "set -e; cd " + Quoted(mountPoint) + " && mkdir -p " + Quoted(deep) + " && cd " + Quoted(deep) +
          " && echo found > deepfile && ln deepfile " + Quoted(mountPoint + "/shortcut"), 60);
  ASSERT_EQ(made.status, 0) << made.output;
  ToolResult q = Komu("query 'name==\"deepfile\"'");
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, mountPoint + "/" + deep + "/deepfile\n");
  struct stat deepStat {}, linkStat {};
  ASSERT_EQ(stat((mountPoint + "/" + deep + "/deepfile").c_str(), &deepStat), 0) << std::strerror(errno);
  ASSERT_EQ(stat(At("shortcut").c_str(), &linkStat), 0) << std::strerror(errno);
  EXPECT_EQ(linkStat.st_ino, deepStat.st_ino) << "the hard link is the deep file";
  std::string content;
  ASSERT_TRUE(komutest::ReadFile(At("shortcut"), &content));
  EXPECT_EQ(content, "found\n");
}

TEST_F(QueryTools, NulSeparatedAndJsonOutput) {
  ASSERT_TRUE(komutest::WriteFile(At("with blank"), "1"));
  ASSERT_TRUE(komutest::WriteFile(At("with\nnewline"), "1"));
  ToolResult r = Komu("query -0 'size==1'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinesOf(r.out, '\0'), (std::set<std::string>{At("with blank"), At("with\nnewline")}));
  r = Komu("query --json 'size==1'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> paths;
  for (const std::string& line : LinesOf(r.out)) paths.insert(nlohmann::json::parse(line)["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{At("with blank"), At("with\nnewline")}));
  // xargs -0 gets the names whole.
  komutest::CommandResult x = komutest::RunCommand(
      "cd " + Quoted(mountPoint) + " && " + Quoted(KOMU_TOOL) + " query -0 'size==1' | xargs -0 cat", 60);
  EXPECT_EQ(x.output, "11");
}

std::string FromBase64(const std::string& text) {
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    if (c == '=' || at == nullptr) break;
    group = (group << 6) | static_cast<uint32_t>(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((group >> bits) & 0xff);
    }
  }
  return out;
}

// The exact path of a --json line: path_bytes when present, else path.
std::string ExactPath(const nlohmann::json& object) {
  if (object.contains("path_bytes")) return FromBase64(object["path_bytes"]);
  return object["path"];
}

TEST_F(QueryTools, NamesThatAreNotUtf8KeepTheirBytesInEveryOutputForm) {
  // Two names that differ only in bytes that are not UTF-8 (both would show
  // as U+FFFD), a valid non-ASCII name, and an overlong encoding of '/'.
  const std::vector<std::string> names = {"bad\xff", "bad\xfe", "caf\xc3\xa9", "x\xc0\xaf", "trunc\xe2\x82"};
  std::set<std::string> expected;
  for (const std::string& name : names) {
    ASSERT_TRUE(komutest::WriteFile(At(name), "1234567")) << name;
    expected.insert(At(name));
  }
  ToolResult r = Komu("query -0 'size==7'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LinesOf(r.out, '\0'), expected);
  r = Komu("query 'size==7'");
  EXPECT_EQ(LinesOf(r.out), expected);
  r = Komu("query --json 'size==7'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> exact;
  for (const std::string& line : LinesOf(r.out)) {
    nlohmann::json object = nlohmann::json::parse(line);  // valid JSON, valid UTF-8
    std::string path = ExactPath(object);
    exact.insert(path);
    // path_bytes only where the path is not UTF-8; path itself stays readable.
    bool valid = path == At("caf\xc3\xa9");
    EXPECT_EQ(object.contains("path_bytes"), !valid) << line;
    if (valid) {
      EXPECT_EQ(object["path"], path);
    }
  }
  EXPECT_EQ(exact, expected);
  // A live stream too, first results and updates.
  auto live = Live({"query", "--live", "--json", "size==7"});
  ASSERT_TRUE(live->WaitFor([](const std::string& l) { return l.find("end_of_results") != std::string::npos; }));
  ASSERT_TRUE(komutest::WriteFile(At("new\x80"), "1234567"));
  ASSERT_EQ(unlink(At("bad\xff").c_str()), 0);
  auto event = [&](const char* op, const std::string& path) {
    return live->WaitFor([&](const std::string& l) {
      nlohmann::json object = nlohmann::json::parse(l);
      return object.value("op", "") == op && ExactPath(object) == path;
    });
  };
  EXPECT_TRUE(event("+", At("new\x80"))) << LiveErrors();
  EXPECT_TRUE(event("-", At("bad\xff"))) << LiveErrors();
  // The exact bytes lead back to the file, as xargs -0 takes them.
  komutest::CommandResult x = komutest::RunCommand(
      "cd " + Quoted(mountPoint) + " && " + Quoted(KOMU_TOOL) + " query -0 'size==7' | xargs -0 cat", 60);
  std::string contents;
  for (size_t i = 0; i < names.size(); ++i) contents += "1234567";  // bad\xff went, new\x80 came
  EXPECT_EQ(x.output, contents);
  // listattr names the file and the attribute exactly too.
  ASSERT_EQ(setxattr(At("bad\xfe").c_str(), "user.n\xff", "v", 2, 0), 0);
  r = Komu("listattr --json " + Quoted("bad\xfe"));
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json first = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(FromBase64(first["file_bytes"]), "bad\xfe");
  EXPECT_EQ(FromBase64(first["name_bytes"]), "n\xff");
}

// The paths of lines (a first result "P", or "+ P" / "- P") in dir or below it.
bool UnderDirectory(const std::string& line, const std::string& dir) {
  std::string path = line.rfind("+ ", 0) == 0 || line.rfind("- ", 0) == 0 ? line.substr(2) : line;
  return path == dir || path.rfind(dir + "/", 0) == 0;
}

std::vector<std::string> Filtered(const std::vector<std::string>& lines, const std::string& dir) {
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (UnderDirectory(line, dir)) kept.push_back(line);
  return kept;
}

TEST_F(QueryTools, UnderADirectoryIsTheVolumeWideResultFilteredByPath) {
  komutest::CommandResult made = komutest::RunCommand(
      "set -e; cd " + Quoted(mountPoint) +
          "; mkdir -p a/b/c ab other 'sp ace'; for d in . a a/b a/b/c ab other 'sp ace'; do"
          " for i in 1 2 3; do head -c $i /dev/zero > \"$d/f$i\"; done; done; ln -s a/b linked; ln other/f2 a/qelt",
      60);
  ASSERT_EQ(made.status, 0) << made.output;
  ToolResult all = Komu("query 'size>=2'");
  ASSERT_EQ(all.status, 0) << all.err;
  std::set<std::string> allPaths = LinesOf(all.out);
  std::vector<std::string> everything(allPaths.begin(), allPaths.end());
  struct Case {
    const char* under;  // as given, from the mount's root
    const char* dir;    // the directory it names
  } cases[] = {{"a", "a"}, {"a/b", "a/b"}, {"./a/b/../b/c", "a/b/c"}, {"linked", "a/b"}, {"ab", "ab"},
               {"sp\\ ace", "sp ace"}, {".", ""}};
  for (const Case& c : cases) {
    std::string dir = *c.dir == '\0' ? mountPoint : At(c.dir);
    std::vector<std::string> expected = Filtered(everything, dir);
    for (const char* option : {"-d ", "--under="}) {
      ToolResult r = Komu(std::string("query ") + option + c.under + " 'size>=2'");
      ASSERT_EQ(r.status, 0) << c.under << ": " << r.err;
      std::set<std::string> got = LinesOf(r.out);
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << c.under;
    }
  }
  EXPECT_EQ(LinesOf(Komu("query -d a 'size>=2'").out).count(At("a/qelt")), 0u);  // shown at its main path
  // Not a directory, not on a komufs volume, or with -a: errors, nothing printed.
  for (const char* args : {"query -d a/f1 'size>=2'", "query -d / 'size>=2'", "query -d nothing 'size>=2'",
                           "query -a -d a 'size>=2'"}) {
    ToolResult r = Komu(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_EQ(r.out, "") << args;
  }

  // A live stream under a: what the volume-wide stream shows there, in the same order.
  auto wide = Live({"query", "--live", "size==5"});
  auto under = std::make_unique<LiveStream>(mountPoint, std::vector<std::string>{"query", "--live", "-d", "a", "size==5"},
                                            directory + "/under.err");
  ASSERT_TRUE(komutest::WriteFile(At("a/b/start"), "12345"));
  ASSERT_TRUE(wide->WaitFor([&](const std::string& l) { return UnderDirectory(l, At("a/b/start")); }));
  ASSERT_TRUE(under->WaitFor([&](const std::string& l) { return UnderDirectory(l, At("a/b/start")); }));
  for (const char* file : {"a/m1", "ab/m2", "other/m3", "a/b/c/m4", "m5"}) ASSERT_TRUE(komutest::WriteFile(At(file), "12345"));
  ASSERT_EQ(rename(At("a/m1").c_str(), At("other/moved").c_str()), 0);  // still matching: not reported
  ASSERT_TRUE(komutest::WriteFile(At("other/moved"), "1"));             // "-" where it was shown
  ASSERT_TRUE(komutest::WriteFile(At("ab/m2"), "1"));
  ASSERT_EQ(unlink(At("a/b/c/m4").c_str()), 0);
  ASSERT_EQ(rename(At("other/m3").c_str(), At("a/m3").c_str()), 0);  // matched outside, no event
  ASSERT_TRUE(komutest::WriteFile(At("a/m3"), "1"));                 // its "-" was never shown under a
  ASSERT_TRUE(komutest::WriteFile(At("a/end"), "12345"));
  auto ended = [&](const std::string& l) { return l == "+ " + At("a/end"); };
  ASSERT_TRUE(wide->WaitFor(ended)) << LiveErrors();
  ASSERT_TRUE(under->WaitFor(ended));
  // Each stream may show a/b/start as a first result or as an update (it
  // was made while they started): they are compared from there on.
  auto after = [&](std::vector<std::string> lines) {
    auto start = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return UnderDirectory(l, At("a/b/start")); });
    return std::vector<std::string>(start == lines.end() ? lines.end() : start + 1, lines.end());
  };
  std::vector<std::string> wideLines = after(wide->Lines()), underLines = after(under->Lines());
  EXPECT_EQ(underLines, Filtered(wideLines, At("a")));
  EXPECT_NE(std::find(underLines.begin(), underLines.end(), "- " + At("a/m1")), underLines.end());
  EXPECT_NE(std::find(wideLines.begin(), wideLines.end(), "- " + At("ab/m2")), wideLines.end());
  EXPECT_EQ(Filtered(underLines, At("ab")), std::vector<std::string>{});
}

TEST_F(QueryTools, BadQueriesAndPlacesAreErrors) {
  ToolResult r = Komu("query 'name==' ");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu query: name==: not a valid query: Invalid argument\n");
  r = Komu("query -v / 'size>1'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "komu query: /: not on a komufs volume\n");
  r = Komu("query --live 'name==' ");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a valid query"), std::string::npos) << r.err;
  // Another user queries with the file system's rules too.
  ASSERT_TRUE(komutest::WriteFile(At("visible"), "12345"));
  r = Komu("query 'size==5'", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, At("visible") + "\n");
}

TEST_F(QueryTools, ShortNamesBehaveAsSubcommands) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), "abc"));
  std::string bin = directory + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char* name : {"query", "mkindex", "lsindex", "rmindex", "addattr", "catattr", "listattr", "rmattr"})
    ASSERT_EQ(symlink(KOMU_TOOL, (bin + "/" + name).c_str()), 0);
  komutest::CommandResult r = komutest::RunCommand(
      "set -e; cd " + Quoted(mountPoint) + "; PATH=" + Quoted(bin) + ":$PATH; mkindex -t int32 n; addattr -t int32 n 3 f;"
      " catattr n f; listattr f; query 'n==3'; lsindex | grep -c '^n$'; rmattr n f; rmindex n; listattr f",
      60);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "f : int32 : 3\nn\n" + At("f") + "\n1\n");
  r = komutest::RunCommand(Quoted(bin + "/catattr") + " --help", 10);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("catattr"), std::string::npos);
  EXPECT_NE(r.output.find("-r"), std::string::npos);
}

TEST_F(QueryTools, LiveQueryFollowsConcurrentWriters) {
  constexpr int kWriters = 4, kFilesEach = 25, kChanges = 150;
  MakeRatedFiles("w", kWriters * kFilesEach);
  ASSERT_TRUE(komutest::WriteFile(At("sentinel"), ""));
  ASSERT_EQ(Komu("addattr -t int32 rating 0 sentinel").status, 0);
  // Some files match from the start.
  for (int i = 0; i < kWriters * kFilesEach; i += 3) ASSERT_TRUE(SetRating(At("w/f" + std::to_string(i)), 9));
  auto live = Live({"query", "--live", "rating>=5"});
  // The query is open once its first result shows; f1 then comes as a first
  // result or as an update.
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == At("w/f0"); })) << LiveErrors();
  ASSERT_TRUE(SetRating(At("w/f1"), 5));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "+ " + At("w/f1") || l == At("w/f1"); }))
      << LiveErrors();

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) + 1);
      for (int i = 0; i < kChanges; ++i) {
        int file = w * kFilesEach + static_cast<int>(random() % kFilesEach);  // each writer owns its files
        if (!SetRating(At("w/f" + std::to_string(file)), static_cast<int32_t>(random() % 10))) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(SetRating(At("sentinel"), 7));  // after every writer's updates
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "+ " + At("sentinel"); })) << LiveErrors();

  std::set<std::string> replayed;
  for (const std::string& line : live->Lines()) {
    if (line.rfind("+ ", 0) == 0) replayed.insert(line.substr(2));
    else if (line.rfind("- ", 0) == 0) replayed.erase(line.substr(2));
    else replayed.insert(line);
  }
  ToolResult now = Komu("query 'rating>=5'");
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(replayed, LinesOf(now.out));
  EXPECT_EQ(LiveErrors(), "");  // nothing lost, nothing failed
}

TEST_F(QueryTools, LiveQuerySurvivesAPausedReaderAndCountsWhatItLost) {
  constexpr int kFlips = 12000;  // more than the port and the socket buffer hold
  MakeRatedFiles("p", 2);
  auto live = Live({"query", "--live", "--json", "rating>=5"});
  ASSERT_TRUE(live->WaitFor([](const std::string& l) { return l.find("end_of_results") != std::string::npos; }));
  live->Signal(SIGSTOP);
  // The file system goes on at full speed while the reader sleeps.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlips; ++i) ASSERT_TRUE(SetRating(At("p/f0"), i % 2 == 0 ? 9 : 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // What follows holds only if the reader really slept through all of it.
  ASSERT_TRUE(live->Stopped()) << "the paused tool was woken by someone else";
  live->Signal(SIGCONT);
  // The stream goes on: the sentinel's changes come through (repeated, in
  // case one came while the port was still full).
  int sentinelChanges = 0;
  bool seen = false;
  for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
    ASSERT_TRUE(SetRating(At("p/f1"), 9));
    ASSERT_TRUE(SetRating(At("p/f1"), 0));
    sentinelChanges += 2;
    seen = live->WaitFor([&](const std::string& l) { return l.find(At("p/f1")) != std::string::npos && l.find("\"-\"") != std::string::npos; }, 1);
  }
  ASSERT_TRUE(seen) << LiveErrors();
  // Let the last ones arrive: everything sent is either delivered or counted as lost.
  int64_t delivered = 0, lost = 0;
  auto count = [&] {
    delivered = lost = 0;
    for (const std::string& line : live->Lines()) {
      nlohmann::json object = nlohmann::json::parse(line);
      if (object.contains("op")) ++delivered;
      if (object.contains("lost")) lost += object["lost"].get<int64_t>();
    }
    return delivered + lost;
  };
  for (int wait = 0; wait < 500 && count() < kFlips + sentinelChanges; ++wait) usleep(20000);
  EXPECT_GT(lost, 0);
  EXPECT_EQ(delivered + lost, kFlips + sentinelChanges);
  EXPECT_NE(LiveErrors().find("updates were lost"), std::string::npos);
}

TEST_F(QueryTools, KilledSubscribersHaveTheirQueriesClosed) {
  ASSERT_TRUE(komutest::WriteFile(At("f"), "abc"));
  std::vector<std::unique_ptr<LiveStream>> streams;
  for (int i = 0; i < 32; ++i) {  // as many as the daemon serves at once
    streams.push_back(Live({"query", "--live", "size==3"}));
    ASSERT_TRUE(streams.back()->WaitFor([&](const std::string& l) { return l == At("f"); }));
  }
  for (auto& stream : streams) stream->Kill();
  // Their connections, and with them their queries, end within moments.
  ToolResult r;
  for (int attempt = 0; attempt < 500; ++attempt) {
    r = Komu("lsindex");
    if (r.status == 0) break;
    usleep(20000);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  // A change now goes to nobody; a new subscriber sees it as usual.
  ASSERT_TRUE(komutest::WriteFile(At("g"), "xyz"));
  auto fresh = Live({"query", "--live", "size==3"});
  EXPECT_TRUE(fresh->WaitFor([&](const std::string& l) { return l == At("g"); })) << LiveErrors();
}

TEST_F(QueryTools, AnotherUsersPrivateDirectoryStaysHiddenUntilOpened) {
  Owned("p", 0700, kOwner, kOwner);
  Owned("p/f", 0644, kOwner, kOwner, "12345");
  Owned("g", 0750, kOwner, kShared);
  Owned("g/f", 0644, kOwner, kShared, "12345");
  ASSERT_TRUE(komutest::WriteFile(At("pub"), "12345"));
  using Set = std::set<std::string>;
  EXPECT_EQ(QueryAs(kOther, "size==5"), (Set{At("pub")}));
  EXPECT_EQ(QueryAs(kOther, "name==\"f\""), Set{});  // not even the names
  EXPECT_EQ(QueryAs(kOther, "size==5", {kShared}), (Set{At("pub"), At("g/f")}));  // a supplementary group grants
  EXPECT_EQ(QueryAs(kOwner, "size==5"), (Set{At("pub"), At("p/f"), At("g/f")}));

  // A live stream as kOther: changes behind p stay unseen, "+" and "-" alike;
  // a sentinel in the open shows that the stream got that far.
  auto live = LiveAs(kOther, {"query", "--live", "size==5"});
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == At("pub"); })) << LiveErrors();
  int sentinels = 0;
  auto sentinel = [&] {
    std::string name = "s" + std::to_string(sentinels++);
    EXPECT_TRUE(komutest::WriteFile(At(name), "12345"));
    return live->WaitFor([&](const std::string& l) { return l == "+ " + At(name); });
  };
  ASSERT_TRUE(komutest::WriteFile(At("p/hidden"), "12345"));
  ASSERT_EQ(unlink(At("p/f").c_str()), 0);
  ASSERT_TRUE(sentinel()) << LiveErrors();
  // Opened by its owner: queries and new events behind p show at once; a "-"
  // only for what was shown.
  komutest::CommandResult opened = komutest::RunCommand(AsUser(kOwner) + "chmod 755 " + Quoted(At("p")), 20);
  ASSERT_EQ(opened.status, 0) << opened.output;
  EXPECT_EQ(QueryAs(kOther, "size==5"), (Set{At("pub"), At("s0"), At("p/hidden")}));
  ASSERT_TRUE(komutest::WriteFile(At("p/new"), "12345"));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "+ " + At("p/new"); })) << LiveErrors();
  ASSERT_EQ(unlink(At("p/hidden").c_str()), 0);  // never shown: no "-"
  ASSERT_EQ(unlink(At("p/new").c_str()), 0);
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "- " + At("p/new"); })) << LiveErrors();
  // Closed again: a "-" for what was shown still comes.
  ASSERT_TRUE(komutest::WriteFile(At("p/again"), "12345"));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "+ " + At("p/again"); })) << LiveErrors();
  ASSERT_EQ(chmod(At("p").c_str(), 0700), 0);
  ASSERT_EQ(unlink(At("p/again").c_str()), 0);
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "- " + At("p/again"); })) << LiveErrors();
  ASSERT_TRUE(sentinel()) << LiveErrors();
  for (const std::string& line : live->Lines()) {
    EXPECT_EQ(line.find(At("p/f")), std::string::npos) << line;
    EXPECT_EQ(line.find(At("p/hidden")), std::string::npos) << line;
  }
  EXPECT_EQ(LiveErrors(), "");
  EXPECT_EQ(QueryAs(kOther, "size==5"), (Set{At("pub"), At("s0"), At("s1")}));
}

TEST_F(QueryTools, AFileBehindAPrivateDirectoryShowsThroughAPublicLink) {
  Owned("p", 0700, kOwner, kOwner);
  Owned("p/f", 0644, kOwner, kOwner, "12345");
  ASSERT_EQ(mkdir(At("pub").c_str(), 0755), 0);
  komutest::CommandResult made = komutest::RunCommand("cd " + Quoted(mountPoint) + " && ln p/f pub/link", 20);
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(QueryAs(kOther, "size==5"), std::set<std::string>{At("pub/link")});
  EXPECT_EQ(QueryAs(kOwner, "size==5"), std::set<std::string>{At("p/f")});
  // A live stream shows it there too, as it starts and stops matching.
  auto live = LiveAs(kOther, {"query", "--live", "size==6"});
  ASSERT_TRUE(komutest::WriteFile(At("started"), "123456"));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == At("started") || l == "+ " + At("started"); }))
      << LiveErrors();
  ASSERT_TRUE(komutest::WriteFile(At("p/f"), "123456"));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "+ " + At("pub/link"); })) << LiveErrors();
  ASSERT_TRUE(komutest::WriteFile(At("p/f"), "12345"));
  ASSERT_TRUE(live->WaitFor([&](const std::string& l) { return l == "- " + At("pub/link"); })) << LiveErrors();
  for (const std::string& line : live->Lines()) EXPECT_EQ(line.find(At("p/")), std::string::npos) << line;
  ASSERT_EQ(chmod(At("pub").c_str(), 0700), 0);  // the way through the link is closed too
  EXPECT_EQ(QueryAs(kOther, "size==5"), std::set<std::string>{});
}

TEST_F(QueryTools, AnUnreadableFilesAttributeCannotBeSpelledOut) {
  ASSERT_EQ(mkdir(At("pub").c_str(), 0755), 0);
  Owned("pub/secret", 0600, kOwner, kOwner, "");
  Owned("pub/open", 0644, kOwner, kOwner, "");
  ASSERT_EQ(setxattr(At("pub/secret").c_str(), "user.word", "abc", 4, 0), 0);
  ASSERT_EQ(setxattr(At("pub/open").c_str(), "user.word", "xyz", 4, 0), 0);
  // Letter by letter, as an attacker would: nothing of the unreadable file.
  std::string found;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::set<std::string> paths = QueryAs(kOther, std::string("word==\"") + letter + "*\"");
    if (paths.count(At("pub/secret")) != 0) found += letter;
    if (letter == 'x') {
      EXPECT_EQ(paths, std::set<std::string>{At("pub/open")});
    }
  }
  EXPECT_EQ(found, "");
  EXPECT_EQ(QueryAs(kOwner, "word==\"a*\""), std::set<std::string>{At("pub/secret")});
  // Its name and size are not its contents: stat shows them to anyone.
  EXPECT_EQ(QueryAs(kOther, "name==\"secret\""), std::set<std::string>{At("pub/secret")});
}

}  // namespace
