// komu: tools for the typed attributes, indices and queries of komufs
// volumes. `komu SUBCOMMAND ...`, or a short name (query, mkindex, ...)
// linked to this program, which behaves as `komu NAME ...`.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/ExactText.h"

namespace komutool {

void Tool::Fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", name.c_str(), what.c_str(), why.c_str());
  ++failures;
}

void PrintJson(nlohmann::json object) {
  AddExactBytes(&object);
  std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

bool Reach(Tool& tool, const std::string& path, komulib::Located* located, komulib::Connection* connection, int replySeconds) {
  std::string error;
  if (!komulib::Locate(path, located, &error) || !connection->Open(*located, replySeconds, &error)) {
    tool.Fail(path, error);
    return false;
  }
  return true;
}

}  // namespace komutool

namespace {

const char* const kShortNames[] = {"query", "mkindex", "lsindex", "rmindex", "addattr", "catattr", "listattr", "rmattr"};

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
  // A short name runs its subcommand: "catattr X F" is "komu catattr X F".
  std::vector<std::string> words(argv, argv + argc);
  std::string called = argc > 0 ? BaseName(argv[0]) : "komu";
  std::string prefix = "komu ";
  for (const char* name : kShortNames) {
    if (called == name) {
      words.insert(words.begin() + 1, name);
      prefix = "";
    }
  }
  komutool::Tool tool;
  int status = 0;
  CLI::App app{"Typed attributes, indices and queries of komufs volumes.", "komu"};
  app.require_subcommand(1);
  komutool::AddIndexCommands(app, tool, &status);
  komutool::AddAttributeCommands(app, tool, &status);
  komutool::AddQueryCommand(app, tool, &status);
  komutool::AddCheckpointCommand(app, tool, &status);
  tool.name = prefix + (words.size() > 1 ? words[1] : "");
  std::vector<const char*> args;
  for (const std::string& word : words) args.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return status;
}
