// komu checkpoint: the daemon writes the volume's state file now (a mount
// with state=), as its checkpoints do; only root and the mount's owner may ask.
#include <string>

#include "tools/Commands.h"

namespace komutool {

namespace {

struct CheckpointArgs {
  std::string path = ".";
};

// A checkpoint of a large volume takes a while to write.
constexpr int kCheckpointSeconds = 600;

void RunCheckpoint(Tool& tool, const CheckpointArgs& args) {
  komuctl::Request request;
  request.kind = komuctl::Kind::kCheckpoint;
  komulib::Located located;
  komulib::Connection connection;
  if (!Reach(tool, args.path, &located, &connection, kCheckpointSeconds)) return;
  std::string error;
  if (!komulib::Exchange(connection, request, [](const komuctl::Reply&) {}, &error))
    tool.Fail(located.mount.mountPoint, error);
}

}  // namespace

void AddCheckpointCommand(CLI::App& app, Tool& tool, int* status) {
  auto args = std::make_shared<CheckpointArgs>();
  CLI::App* checkpoint =
      app.add_subcommand("checkpoint", "Write the state file of the volume holding PATH now (a mount with state=).");
  checkpoint->add_option("PATH", args->path, "any path on the volume (default: .)");
  checkpoint->callback([&tool, status, args] {
    RunCheckpoint(tool, *args);
    *status = tool.status();
  });
}

}  // namespace komutool
