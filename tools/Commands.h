// The subcommands of `komu`. Each Add function registers one subcommand on
// the program's command line; its callback runs the subcommand and leaves
// the exit status in *status: 0 only when everything asked for succeeded.
// Errors go to stderr, one line each, naming the file and the reason.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "libkomu/VolumeClient.h"

namespace komutool {

// What every subcommand shares: its name as the user called it ("komu
// catattr" or "catattr") for messages, and its count of failures.
struct Tool {
  std::string name;
  int failures = 0;
  void Fail(const std::string& what, const std::string& why);
  int status() const { return failures == 0 ? 0 : 1; }
};

// A JSON object on one line of stdout: a text that is not UTF-8 is shown
// with U+FFFD for its bad bytes and given whole in a NAME_bytes member
// (ExactText.h).
void PrintJson(nlohmann::json object);

// Locates path and opens a connection to its daemon; false after Fail.
bool Reach(Tool& tool, const std::string& path, komulib::Located* located, komulib::Connection* connection,
           int replySeconds = 60);

void AddIndexCommands(CLI::App& app, Tool& tool, int* status);      // IndexCommands.cpp
void AddAttributeCommands(CLI::App& app, Tool& tool, int* status);  // AttributeCommands.cpp
void AddQueryCommand(CLI::App& app, Tool& tool, int* status);       // QueryCommand.cpp
void AddCheckpointCommand(CLI::App& app, Tool& tool, int* status);  // CheckpointCommand.cpp

}  // namespace komutool
