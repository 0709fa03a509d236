// The manual pages render with man and name every subcommand and option the
// tools' --help lists; the bash completion offers subcommands, options, types
// and the index names of the volume at hand. The completion test needs root
// and /dev/fuse (skipped otherwise); the pages' test needs man and scdoc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "ToolFixture.h"

namespace {

using komutest::Quoted;
using komutest::RunCommand;

// The options a --help text lists (the words before the description).
std::set<std::string> OptionsOf(const std::string& help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // Option lines are indented and begin with a dash; unindented lines, blank lines and indented
    // prose are passed over.
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || start == 0 || line[start] != '-') continue;
    // Takes the text up to the next space, or to the end of the line if there is none. For
    // example, "  -x, --long" would give only "-x", while "  -x,--long  text" gives "-x,--long",
    // which the loop below splits at the comma into two names.
    std::string words = line.substr(start, line.find(' ', start) - start);
    std::istringstream names(words);
    for (std::string name; std::getline(names, name, ',');) options.insert(name);
  }
  return options;
}

bool HaveMan() { return RunCommand("command -v man >/dev/null 2>&1", 10).status == 0; }

std::string Rendered(const std::string& page) {
  // The wide MANWIDTH keeps lines from wrapping in the middle of what the tests search for.
  // Merging stderr puts man's warnings into the text, where the callers look for the word, and col
  // -b removes the backspace overstriking that would split words.
  komutest::CommandResult r = RunCommand("MANWIDTH=200 man --warnings -l " + Quoted(page) + " 2>&1 | col -b", 30);
  EXPECT_EQ(r.status, 0) << page << ": " << r.output;
  return r.output;
}

TEST(ManualPages, RenderAndNameEverySubcommandAndOption) {
  if (!HaveMan()) GTEST_SKIP() << "man is not installed: the pages cannot be rendered here";
  std::string dir = KOMU_MAN_DIR;
  if (access((dir + "/komu.1").c_str(), R_OK) != 0)
    GTEST_SKIP() << "the pages were not built (scdoc is missing; scripts/install-deps.sh installs it)";
  std::string komu = Rendered(dir + "/komu.1");
  EXPECT_EQ(komu.find("warning"), std::string::npos) << komu;
  EXPECT_NE(komu.find("NAME"), std::string::npos);
  // Counts the options compared. If the help layout changed so that OptionsOf found nothing, the
  // loop would pass without checking anything, and the minimum after it catches that.
  int checked = 0;
  for (const char* sub : {"query", "mkindex", "lsindex", "rmindex", "addattr", "catattr", "listattr", "rmattr"}) {
    // An entry is a line indented by seven spaces that starts with the subcommand; a mention
    // within a sentence doesn't count.
    EXPECT_NE(komu.find(std::string("\n       ") + sub + " "), std::string::npos) << sub << " has no entry";
    std::string help = RunCommand(Quoted(KOMU_TOOL) + " " + sub + " --help", 10).output;
    for (const std::string& option : OptionsOf(help)) {
      if (option == "-h" || option == "--help") continue;
      ++checked;
      EXPECT_NE(komu.find(option), std::string::npos) << sub << " " << option << " is not in komu(1)";
    }
  }
  EXPECT_GE(checked, 18);  // the --help texts were read
  for (const char* type : {"int8", "uint64", "float", "bool", "time", "char", "raw", "mime"})
    EXPECT_NE(komu.find(type), std::string::npos) << type;
  EXPECT_NE(komu.find("path_bytes"), std::string::npos);

  std::string komufs = Rendered(dir + "/komufs.8");
  EXPECT_EQ(komufs.find("warning"), std::string::npos) << komufs;
  // Every mount option of the daemon's own --help.
  std::string help = RunCommand(Quoted(KOMUFS_DAEMON) + " --help 2>&1", 10).output;
  // Keeps the help text up to the first blank line after the "komufs options:" heading, so options
  // listed in later sections are not demanded of the page.
  std::istringstream lines(help.substr(0, help.find("\n\n", help.find("komufs options:"))));
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("-o ");
    if (at == std::string::npos) continue;
    // The name runs from after "-o " to the first space, equals sign, comma or bracket: "-o abc=N"
    // gives "abc".
    std::string option = line.substr(at + 3, line.find_first_of(" =,[", at + 3) - at - 3);
    ++options;
    EXPECT_NE(komufs.find(option), std::string::npos) << option << " is not in komufs(8)";
  }
  // Guards against a changed help layout, which would leave the loop with nothing to compare.
  EXPECT_GE(options, 10);
}

class Completion : public komutest::ToolMount {
 protected:
  // The words bash would offer for the command line `line` (the cursor at its end).
  std::set<std::string> Complete(const std::string& line) {
    std::string bin = directory + "/bin";
    // The symlink lets the completion script find the tool as plain komu through PATH. With -p and
    // -sf this can be repeated for each call in a test.
    RunCommand("mkdir -p " + Quoted(bin) + " && ln -sf " + Quoted(KOMU_TOOL) + " " + Quoted(bin + "/komu"), 10);
    // Sets the variables bash itself would set, calls the completion function and prints its
    // replies one a line. Splitting drops a trailing space, so an empty last word is added for it:
    // "komu " becomes "komu" and "" with COMP_CWORD 1, while "komu ls" also has COMP_CWORD 1 but
    // completes "ls". The cd matters because index names come from the volume at hand.
    std::string script = "cd " + Quoted(mountPoint) + "; PATH=" + Quoted(bin) + ":$PATH; source " +
                         Quoted(std::string(KOMU_SOURCE_DIR) + "/completion/komu.bash") + "; COMP_LINE=" +
                         Quoted(line) + "; read -ra COMP_WORDS <<< \"$COMP_LINE\"; " +
                         "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                         "_komu; printf '%s\\n' \"${COMPREPLY[@]}\"";
    komutest::CommandResult r = RunCommand("bash -c " + Quoted(script), 30);
    EXPECT_EQ(r.status, 0) << line << ": " << r.output;
    // With no replies printf still prints one empty line, which is dropped below so that the
    // result is an empty set. Order and repeats are not kept.
    std::set<std::string> words;
    std::istringstream in(r.output);
    for (std::string word; std::getline(in, word);)
      if (!word.empty()) words.insert(word);
    return words;
  }
};

TEST_F(Completion, OffersSubcommandsOptionsTypesAndIndexNames) {
  if (RunCommand("command -v bash >/dev/null", 10).status != 0) GTEST_SKIP() << "bash is not installed";
  // The two indices share the prefix "ra" and no standard index starts with r, so the expected
  // sets hold exactly these two.
  ASSERT_EQ(Komu("mkindex -t int32 rating").status, 0);
  ASSERT_EQ(Komu("mkindex rank").status, 0);
  ASSERT_TRUE(komutest::WriteFile(At("song"), ""));
  using Set = std::set<std::string>;
  EXPECT_EQ(Complete("komu "), (Set{"query", "mkindex", "lsindex", "rmindex", "addattr", "catattr", "listattr",
                                    "rmattr", "checkpoint", "--help"}));
  EXPECT_EQ(Complete("komu ls"), Set{"lsindex"});
  EXPECT_EQ(Complete("komu query --"), (Set{"--all", "--volume", "--under", "--live", "--json", "--null", "--help"}));
  EXPECT_EQ(Complete("komu addattr -t int"), (Set{"int8", "int16", "int32", "int64"}));
  EXPECT_EQ(Complete("komu rmindex ra"), (Set{"rank", "rating"}));
  EXPECT_EQ(Complete("komu catattr r"), (Set{"rank", "rating"}));
  EXPECT_EQ(Complete("komu catattr rating so"), Set{"song"});  // then files
  EXPECT_EQ(Complete("addattr -t int32 ra"), (Set{"rank", "rating"}));  // a short name
  EXPECT_EQ(Complete("rmattr -"), (Set{"-h", "--help"}));
  // Standard indices are offered like the others, although rmindex refuses to remove them.
  EXPECT_EQ(Complete("komu rmindex l"), Set{"last_modified"});
}

}  // namespace
