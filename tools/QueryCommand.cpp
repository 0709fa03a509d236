// query: the matches of a query as absolute paths, one a line; with --live
// then a "+ PATH" or "- PATH" line for each object that starts or stops
// matching, until interrupted.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/Commands.h"

namespace komutool {

namespace {

volatile sig_atomic_t g_Interrupted = 0;
void OnInterrupt(int) { g_Interrupted = 1; }

struct QueryArgs {
  bool all = false;
  std::string volumePath = ".";
  std::string under;  // a directory: only matches in its subtree
  bool live = false;
  bool json = false;
  bool nul = false;
  std::string expression;
};

// One volume being queried.
struct Target {
  std::string mountPoint;
  komulib::Connection connection;
  bool open = true;
};

class Printer {
 public:
  explicit Printer(const QueryArgs& args) : args_(args) {}
  void Result(const std::string& path) {
    if (args_.json) return Json({{"path", path}});
    Line(path);
  }
  void Update(bool starts, const std::string& path) {
    if (args_.json) return Json({{"op", starts ? "+" : "-"}, {"path", path}});
    Line(std::string(starts ? "+ " : "- ") + path);
  }
  void Lost(const std::string& mountPoint, int64_t count) {
    if (args_.json) Json({{"lost", count}, {"volume", mountPoint}});
    std::fprintf(stderr, "query: %s: %lld updates were lost (the reader was too slow); the stream goes on\n",
                 mountPoint.c_str(), static_cast<long long>(count));
  }
  void EndOfResults(const std::string& mountPoint) {
    if (args_.json) Json({{"end_of_results", true}, {"volume", mountPoint}});
  }

 private:
  void Json(const nlohmann::json& object) {
    PrintJson(object);
    Flush();
  }
  void Line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc(args_.nul ? '\0' : '\n', stdout);
    Flush();
  }
  // A live stream is read by scripts as it comes.
  void Flush() {
    if (args_.live) {
      std::cout.flush();
      std::fflush(stdout);
    }
  }
  const QueryArgs& args_;
};

// Handles one reply of target; false when its conversation is over.
bool Handle(Tool& tool, Target& target, const komuctl::Reply& reply, Printer& printer, const QueryArgs& args) {
  switch (reply.kind) {
    case komuctl::Kind::kEntry: printer.Result(reply.text); return true;
    case komuctl::Kind::kEndOfResults: printer.EndOfResults(target.mountPoint); return true;
    case komuctl::Kind::kUpdate: printer.Update((reply.flags & komuctl::kStarts) != 0, reply.text); return true;
    case komuctl::Kind::kLost: printer.Lost(target.mountPoint, reply.size); return true;
    case komuctl::Kind::kDone: return false;
    case komuctl::Kind::kError: tool.Fail(args.expression, reply.text); return false;
    default: break;  // request kinds never come back
  }
  tool.Fail(target.mountPoint, "an unexpected reply");
  return false;
}

std::vector<std::string> AllVolumes() {
  std::vector<std::string> points;
  for (const komuctl::MountEntry& entry : komuctl::ReadMountTable())
    if (entry.fsType == komuctl::kKomufsType) points.push_back(entry.mountPoint);
  return points;
}

void RunQueryCommand(Tool& tool, const QueryArgs& args) {
  // Results come by the thousand: into a pipe or a file they go in large
  // writes. A terminal and a live stream keep their lines as they come.
  static char outputBuffer[64 * 1024];
  if (!args.live && isatty(STDOUT_FILENO) == 0) std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  std::vector<std::string> paths = args.all             ? AllVolumes()
                                   : !args.under.empty() ? std::vector<std::string>{args.under}
                                                         : std::vector<std::string>{args.volumePath};
  if (paths.empty()) return tool.Fail(args.expression, "no komufs volume is mounted");
  komuctl::Request request;
  request.kind = komuctl::Kind::kQuery;
  request.value = args.expression;
  request.flags = args.live ? komuctl::kLive : 0;
  std::vector<std::unique_ptr<Target>> targets;
  for (const std::string& path : paths) {
    auto target = std::make_unique<Target>();
    komulib::Located located;
    if (!args.under.empty()) {  // the daemon restricts the matches to the directory's subtree
      std::string error;
      struct stat st;
      if (!komulib::Locate(path, &located, &error)) return tool.Fail(path, error);
      if (stat(located.absolute.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return tool.Fail(path, "not a directory");
      request.path = located.inside;
    }
    if (!Reach(tool, path, &located, &target->connection, args.live ? 0 : 600)) continue;
    target->mountPoint = located.mount.mountPoint;
    std::string error;
    if (!target->connection.Send(request, &error)) {
      tool.Fail(path, error);
      continue;
    }
    targets.push_back(std::move(target));
  }
  if (args.live) {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;  // no SA_RESTART: poll returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  Printer printer(args);
  size_t open = targets.size();
  komuctl::Reply reply;  // one for all, so that its strings keep their room
  std::string error;
  while (open > 0 && !g_Interrupted) {
    std::vector<pollfd> fds;
    bool buffered = false;  // frames read already do not wake poll
    for (auto& target : targets) {
      fds.push_back({target->open ? target->connection.fd() : -1, POLLIN, 0});
      buffered = buffered || (target->open && target->connection.HasBufferedFrame());
    }
    int ready = poll(fds.data(), fds.size(), buffered ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return tool.Fail(args.expression, "poll failed");
    for (size_t i = 0; i < targets.size(); ++i) {
      Target& target = *targets[i];
      if (!target.open || (fds[i].revents == 0 && !target.connection.HasBufferedFrame())) continue;
      // Replies come many to a read: all that are here are handled before
      // the next poll.
      do {
        bool goOn = target.connection.Next(&reply, &error);
        if (!goOn) {
          if (!g_Interrupted) tool.Fail(target.mountPoint, error);
        } else {
          goOn = Handle(tool, target, reply, printer, args);
        }
        if (!goOn) {
          target.open = false;
          --open;
        }
      } while (target.open && !g_Interrupted && target.connection.HasBufferedFrame());
    }
  }
}

}  // namespace

void AddQueryCommand(CLI::App& app, Tool& tool, int* status) {
  auto args = std::make_shared<QueryArgs>();
  CLI::App* query = app.add_subcommand("query", "Print the absolute path of every object matching a query.");
  query->add_flag("-a,--all", args->all, "query every komufs volume mounted");
  query->add_option("-v,--volume", args->volumePath, "query the volume holding this path (default: .)");
  query->add_option("-d,--under", args->under,
                    "only matches in this directory or below it, on its volume (as find DIR; the daemon filters)");
  query->add_flag("--live", args->live,
                  "then print \"+ PATH\" or \"- PATH\" for each object that starts or stops matching, until interrupted");
  query->add_flag("--json", args->json,
                  "one JSON object a line: {\"path\":...}, live {\"op\":\"+\",\"path\":...}; a path that is not "
                  "UTF-8 also comes whole, in base64, as \"path_bytes\"");
  query->add_flag("-0,--null", args->nul, "end each path with a NUL byte instead of a newline (for xargs -0)");
  query->add_option("EXPR", args->expression, "the query, e.g. 'name==\"*.mp3\" && rating>3'")->required();
  query->get_option("--all")->excludes("--volume");
  query->get_option("--under")->excludes("--all")->excludes("--volume");
  query->callback([&tool, status, args] {
    RunQueryCommand(tool, *args);
    *status = tool.status();
  });
}

}  // namespace komutool
