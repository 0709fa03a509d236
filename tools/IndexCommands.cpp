// mkindex, lsindex and rmindex.
#include <ctime>
#include <iostream>

#include "tools/Commands.h"
#include "tools/TypedValues.h"

namespace komutool {

namespace {

// Makes, lists and removes the attribute indices of a volume. Each command fills in its options
// struct, and its Run function turns that into one request, reaches the volume holding PATH and
// makes a single exchange over a connection that closes on return. Making and removing ignore the
// replies and care only about success, while listing prints each reply as one index. Failures are
// counted in the shared Tool, from which the callbacks take the exit status.
std::string DateText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  char text[64];
  // Shown in the local time zone. A time that cannot be converted or formatted appears as its
  // plain number of seconds.
  if (localtime_r(&t, &local) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return std::to_string(seconds);
  return text;
}

struct MkindexArgs {
  std::string type = "string";
  bool multiple = false;
  std::string name;
  std::string path = ".";
};

struct LsindexArgs {
  bool longForm = false;
  bool json = false;
  std::string path = ".";
};

struct RmindexArgs {
  std::string name;
  std::string path = ".";
};

void RunMkindex(Tool& tool, const MkindexArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kMakeIndex;
  request.name = args.name;
  // Checked before Reach, so an unknown type is reported without connecting to the volume.
  if (!TypeCodeOf(args.type, &request.type)) return tool.Fail(args.type, "unknown type");
  request.flags = args.multiple ? komuctl::kMultipleKeywords : 0;
  komulib::Located located;
  komulib::Connection connection;
  // Reach has reported the failure already; another Fail here would count it twice.
  if (!Reach(tool, args.path, &located, &connection)) return;
  std::string error;
  if (!komulib::Exchange(connection, request, [](const komuctl::Reply&) {}, &error)) tool.Fail(args.name, error);
}

void RunLsindex(Tool& tool, const LsindexArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kListIndices;
  // The long form is asked for in the request as well, and the fields beyond the name are printed
  // only then.
  request.flags = args.longForm ? komuctl::kLong : 0;
  komulib::Located located;
  komulib::Connection connection;
  if (!Reach(tool, args.path, &located, &connection)) return;
  std::string error;
  // Entries are printed as they arrive, so a listing that fails midway has already shown its first
  // lines; the error and the exit status tell that it is incomplete.
  bool ok = komulib::Exchange(connection, request, [&](const komuctl::Reply& entry) {
    if (args.json) {
      nlohmann::json object = {{"name", entry.text}};
      // Here --json and --long combine: --json alone gives only the name, both together give every
      // field, with the times as plain numbers rather than DateText's form.
      if (args.longForm) {
        object["type"] = TypeNameOf(entry.type);
        object["entries"] = entry.size;
        object["modified"] = entry.modified;
        object["created"] = entry.created;
        object["uid"] = entry.uid;
        object["gid"] = entry.gid;
      }
      PrintJson(object);
    } else if (args.longForm) {
      std::cout << TypeNameOf(entry.type) << '\t' << entry.size << '\t' << DateText(entry.modified) << '\t'
                << DateText(entry.created) << '\t' << entry.text << '\n';
    } else {
      std::cout << entry.text << '\n';
    }
  }, &error);
  // No single index is at fault when a listing fails, so the error names the mount point; the
  // other two commands name the index.
  if (!ok) tool.Fail(located.mount.mountPoint, error);
}

void RunRmindex(Tool& tool, const RmindexArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kRemoveIndex;
  request.name = args.name;
  komulib::Located located;
  komulib::Connection connection;
  if (!Reach(tool, args.path, &located, &connection)) return;
  std::string error;
  if (!komulib::Exchange(connection, request, [](const komuctl::Reply&) {}, &error)) tool.Fail(args.name, error);
}

}  // namespace

// The callbacks share ownership of the options structs, whose fields the parser fills after this
// function has returned. tool and status are used in place and must still exist then.
void AddIndexCommands(CLI::App& app, Tool& tool, int* status) {
  auto mk = std::make_shared<MkindexArgs>();
  CLI::App* mkindex = app.add_subcommand("mkindex", "Make an index of an attribute on the volume holding PATH.");
  mkindex->add_option("-t,--type", mk->type, "the attribute's type")
      ->check(CLI::IsMember(TypeNames()))
      ->capture_default_str();
  mkindex->add_flag("-m,--multiple", mk->multiple, "a multiple-keywords index");
  mkindex->add_option("NAME", mk->name, "the attribute's name")->required();
  // Not required: without a PATH the struct's "." stands, meaning the volume of the current
  // directory.
  mkindex->add_option("PATH", mk->path, "any path on the volume (default: .)");
  mkindex->callback([&tool, status, mk] {
    RunMkindex(tool, *mk);
    *status = tool.status();
  });

  auto ls = std::make_shared<LsindexArgs>();
  CLI::App* lsindex = app.add_subcommand("lsindex", "List the indices of the volume holding PATH.");
  lsindex->add_flag("-l,--long", ls->longForm, "type, entries, modification and creation dates of each");
  lsindex->add_flag("--json", ls->json, "one JSON object a line");
  lsindex->add_option("PATH", ls->path, "any path on the volume (default: .)");
  lsindex->callback([&tool, status, ls] {
    RunLsindex(tool, *ls);
    *status = tool.status();
  });

  auto rm = std::make_shared<RmindexArgs>();
  CLI::App* rmindex = app.add_subcommand("rmindex", "Remove an index from the volume holding PATH.");
  rmindex->add_option("NAME", rm->name, "the index's name")->required();
  rmindex->add_option("PATH", rm->path, "any path on the volume (default: .)");
  rmindex->callback([&tool, status, rm] {
    RunRmindex(tool, *rm);
    *status = tool.status();
  });
}

}  // namespace komutool
