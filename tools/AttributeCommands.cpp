// addattr, catattr, listattr and rmattr: each works on every FILE given, on
// whichever volumes they are, reporting each failure and going on.
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "tools/Commands.h"
#include "tools/TypedValues.h"

namespace komutool {

namespace {

// One connection per volume, opened when a file on it first needs one.
class Connections {
 public:
  // Keeps a reference, so the tool must outlive this object; For reports its failures through it.
  explicit Connections(Tool& tool) : tool_(tool) {}
  // The connection for file, with *inside its path in the volume; nullptr after Fail.
  komulib::Connection* For(const std::string& file, komulib::Located* located) {
    std::string error;
    if (!komulib::Locate(file, located, &error)) {
      tool_.Fail(file, error);
      return nullptr;
    }
    // Files with the same mount point share one entry. operator[] adds an empty entry for a volume
    // not met before, and a failed open leaves it empty, so the next file on that volume tries
    // again.
    std::unique_ptr<komulib::Connection>& connection = open_[located->mount.mountPoint];
    if (connection == nullptr) {
      auto fresh = std::make_unique<komulib::Connection>();
      // The connection goes into the map only once it is open, so a non-null entry is one that
      // opened.
      if (!fresh->Open(*located, 60, &error)) {
        tool_.Fail(file, error);
        return nullptr;
      }
      connection = std::move(fresh);
    }
    // The map keeps ownership: the pointer is good until Drop is called for this volume or the
    // Connections object ends.
    return connection.get();
  }
  // After a conversation broke, the next file on that volume reconnects.
  void Drop(const komulib::Located& located) { open_.erase(located.mount.mountPoint); }

 private:
  Tool& tool_;
  std::map<std::string, std::unique_ptr<komulib::Connection>> open_;
};

// Runs request (its path set per file) on each file: onEntry(file, reply)
// for each of its entries, then onDone(file, succeeded) once the file's
// conversation is over.
template <typename OnEntry, typename OnDone>
void ForEachFile(Tool& tool, const std::vector<std::string>& files, komuctl::Request request, OnEntry&& onEntry,
                 OnDone&& onDone) {
  Connections connections(tool);
  for (const std::string& file : files) {
    komulib::Located located;
    komulib::Connection* connection = connections.For(file, &located);
    // For has already reported the failure, and onDone is not called for this file.
    if (connection == nullptr) continue;
    // The request is this function's own copy, so only the path changes from file to file; kind,
    // name, type and value stay as the caller set them.
    request.path = located.inside;
    std::string error;
    // onEntry runs while the exchange is still going on, so it may have seen some entries of a
    // file whose exchange then fails.
    bool ok = komulib::Exchange(*connection, request, [&](const komuctl::Reply& reply) { onEntry(file, reply); }, &error);
    if (!ok) {
      tool.Fail(file, error);
      // Any failed exchange drops the connection, whatever the reason, and connection must not be
      // used after this. Connections to other volumes stay open.
      connections.Drop(located);
    }
    // Called after a failed exchange too, so that a caller who gathers entries can throw them
    // away.
    onDone(file, ok);
  }
}

// For commands with nothing left to do once a file's entries are handled: passes an onDone that
// does nothing.
template <typename OnEntry>
void ForEachFile(Tool& tool, const std::vector<std::string>& files, const komuctl::Request& request,
                 OnEntry&& onEntry) {
  ForEachFile(tool, files, request, std::forward<OnEntry>(onEntry), [](const std::string&, bool) {});
}

struct AddattrArgs {
  std::string type = "string";
  std::string valueFile;
  std::string name;
  std::vector<std::string> rest;  // VALUE FILE..., or FILE... with -f
};

// The files a refused value was meant for, as an error names them.
std::string FilesNamed(const std::vector<std::string>& files) {
  // Three files a, b and c give "a (and 2 more)". The list can be empty here because with -f
  // RunAddattr checks the value before it checks that a FILE was given.
  if (files.empty()) return "(no FILE)";
  if (files.size() == 1) return files.front();
  return files.front() + " (and " + std::to_string(files.size() - 1) + " more)";
}

// Builds one request holding the finished value, from the -f file or from the VALUE text, and
// sends it to each file in turn. Every return before the ForEachFile call leaves all files
// untouched.
void RunAddattr(Tool& tool, const AddattrArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kWriteAttr;
  request.name = args.name;
  if (!TypeCodeOf(args.type, &request.type)) return tool.Fail(args.type, "unknown type");
  // A copy, because without -f the VALUE still has to be taken off its front.
  std::vector<std::string> files = args.rest;
  // The value is checked whole before any file is touched: a refused value
  // writes nothing anywhere.
  if (!args.valueFile.empty()) {
    std::ifstream in(args.valueFile, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Tests the input stream, not the string stream: copying an empty file sets the fail state of
    // bytes only, so an empty file passes here as an empty value.
    if (!in) return tool.Fail(args.valueFile, "cannot be read");
    request.value = bytes.str();
    // A width of 0 sets no length to keep to. Otherwise the file must hold exactly that many
    // bytes: with a width of 8, both 7 and 9 are refused.
    size_t width = FixedWidth(request.type);
    if (width != 0 && request.value.size() != width)
      return tool.Fail(FilesNamed(files), args.name + ": " + args.valueFile + " holds " +
                                              std::to_string(request.value.size()) + " bytes, " + Accepted(request.type) +
                                              " is " + std::to_string(width) + "; nothing was written");
  } else {
    if (files.size() < 2) return tool.Fail(args.name, "a VALUE and at least one FILE are needed");
    // Without -f the first argument is the VALUE: from "5 a b" the value is "5", and a and b
    // remain as files.
    std::string value = files.front();
    files.erase(files.begin());
    std::string error;
    if (!BytesFromText(request.type, value, &request.value, &error))
      return tool.Fail(FilesNamed(files), args.name + ": " + error + "; nothing was written");
  }
  // Only -f can get here without files, since the other branch asked for two arguments and removed
  // one.
  if (files.empty()) return tool.Fail(args.name, "at least one FILE is needed");
  // Measures the bytes to be stored, not the text typed, and covers both branches; a value of
  // exactly kMaxValueBytes passes.
  if (request.value.size() > komuctl::kMaxValueBytes)
    return tool.Fail(args.name, "the value is larger than " + std::to_string(komuctl::kMaxValueBytes) + " bytes");
  ForEachFile(tool, files, request, [](const std::string&, const komuctl::Reply&) {});
}

struct CatattrArgs {
  bool raw = false;
  std::string name;
  std::vector<std::string> files;
};

void RunCatattr(Tool& tool, const CatattrArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kReadAttr;
  request.name = args.name;
  ForEachFile(tool, args.files, request, [&](const std::string& file, const komuctl::Reply& entry) {
    if (args.raw) {
      // Nothing is added to the bytes, neither file name nor newline, so the values of several
      // files run together in the order given.
      std::cout.write(entry.value.data(), static_cast<std::streamsize>(entry.value.size()));
    } else {
      std::cout << file << " : " << TypeNameOf(entry.type) << " : " << TextFromBytes(entry.type, entry.value) << '\n';
    }
  });
}

struct ListattrArgs {
  bool longForm = false;
  bool json = false;
  std::vector<std::string> files;
};

// Holds back each file's entries until its exchange is over: collect fills the vector, print
// writes it out or discards it. The two share entries, so print must leave it empty on every path,
// or the next file would show this one's attributes too.
void RunListattr(Tool& tool, const ListattrArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kListAttrs;
  std::vector<komuctl::Reply> entries;  // of the file being listed
  auto collect = [&](const std::string&, const komuctl::Reply& entry) { entries.push_back(entry); };
  auto print = [&](const std::string& file, bool succeeded) {
    if (!succeeded) {  // its error is reported; what came before it is not shown
      entries.clear();
      return;
    }
    int64_t total = 0;
    // The heading depends on how many files were given, not on how many succeeded. JSON needs
    // none, since each object names its file.
    if (!args.json && args.files.size() > 1) std::cout << file << ":\n";
    for (const komuctl::Reply& entry : entries) {
      total += entry.size;
      // Tested before longForm, so --json wins when both flags are given.
      if (args.json) {
        PrintJson({{"file", file}, {"name", entry.text}, {"type", TypeNameOf(entry.type)}, {"size", entry.size}});
      } else if (args.longForm) {
        std::cout << TypeNameOf(entry.type) << '\t' << entry.size << '\t' << entry.text << '\n';
      } else {
        std::cout << entry.text << '\n';
      }
    }
    if (args.json) {
      // Closes the file's list with a summary object: attributes of 4 and 10 bytes give two
      // objects, then one with "attributes" 2 and "total" 14. A file without attributes still gets
      // its summary, with zeros.
      PrintJson({{"file", file}, {"attributes", entries.size()}, {"total", total}});
    } else if (args.longForm) {
      std::cout << entries.size() << " attributes, " << total << " bytes in all\n";
    }
    entries.clear();
  };
  ForEachFile(tool, args.files, request, collect, print);
}

struct RmattrArgs {
  std::string name;
  std::vector<std::string> files;
};

void RunRmattr(Tool& tool, const RmattrArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kRemoveAttr;
  request.name = args.name;
  ForEachFile(tool, args.files, request, [](const std::string&, const komuctl::Reply&) {});
}

std::string TypeList() {
  std::string list;
  // The separator goes before each name but the first, giving "a|b|c" with no bar at either end.
  for (const std::string& name : TypeNames()) list += (list.empty() ? "" : "|") + name;
  return list;
}

}  // namespace

// Each options struct is held by a shared_ptr that its callback captures by value: the parser
// writes into the fields after this function has returned, so they must live as long as the
// callback. tool and status are not copied and must outlive the parsing.
void AddAttributeCommands(CLI::App& app, Tool& tool, int* status) {
  auto add = std::make_shared<AddattrArgs>();
  CLI::App* addattr = app.add_subcommand("addattr", "Write an attribute of each FILE (the whole value is replaced).");
  addattr->add_option("-t,--type", add->type, "the value's type: " + TypeList())
      ->check(CLI::IsMember(TypeNames()))
      ->capture_default_str();
  addattr->add_option("-f,--file", add->valueFile, "take the value's bytes from this file (then no VALUE is given)");
  addattr->add_option("NAME", add->name, "the attribute's name")->required();
  // VALUE and the files share one list because whether a VALUE comes first depends on -f;
  // RunAddattr separates them.
  addattr->add_option("ARGS", add->rest,
                      "VALUE in the type's text form (raw: hexadecimal digits), then FILE...")->required();
  addattr->footer(TypeHelp() +
                  "A value that does not fit its type is refused and nothing is written. Queries compare values in "
                  "the file system's own text forms (catattr shows them).");
  addattr->callback([&tool, status, add] {
    RunAddattr(tool, *add);
    *status = tool.status();
  });

  auto cat = std::make_shared<CatattrArgs>();
  CLI::App* catattr = app.add_subcommand("catattr", "Show an attribute of each FILE as FILE : TYPE : VALUE.");
  catattr->add_flag("-r,--raw", cat->raw, "write the value's bytes as they are");
  catattr->add_option("NAME", cat->name, "the attribute's name")->required();
  catattr->add_option("FILE", cat->files, "the files")->required();
  catattr->callback([&tool, status, cat] {
    RunCatattr(tool, *cat);
    *status = tool.status();
  });

  auto list = std::make_shared<ListattrArgs>();
  CLI::App* listattr = app.add_subcommand("listattr", "List the attributes of each FILE.");
  listattr->add_flag("-l,--long", list->longForm, "types and sizes, and the total");
  listattr->add_flag("--json", list->json, "one JSON object a line, with types, sizes and the total");
  listattr->add_option("FILE", list->files, "the files")->required();
  listattr->callback([&tool, status, list] {
    RunListattr(tool, *list);
    *status = tool.status();
  });

  auto rm = std::make_shared<RmattrArgs>();
  CLI::App* rmattr = app.add_subcommand("rmattr", "Remove an attribute from each FILE.");
  rmattr->add_option("NAME", rm->name, "the attribute's name")->required();
  rmattr->add_option("FILE", rm->files, "the files")->required();
  rmattr->callback([&tool, status, rm] {
    RunRmattr(tool, *rm);
    *status = tool.status();
  });
}

}  // namespace komutool
