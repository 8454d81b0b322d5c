/*
 * Keeps one process-wide record of the command line and hands out references to it. Initialize
 * replaces the path and the arguments but leaves the modes, and TakeModeWord shortens the argument
 * list, so later readers see only what is left. No lock guards the record.
 */
#include "utils/commandline.h"

#include "utils/logging.h"
#include "utils/platform.h"

namespace tamrik {
namespace {

struct CommandLine {
  std::string program_path;
  std::vector<std::string> arguments;
  std::vector<CommandLineArgs::Mode> modes;
};

CommandLine& State() {
  static CommandLine command_line;
  return command_line;
}

}  // namespace

void CommandLineArgs::Initialize(int argc, const char* const* argv) {
  CommandLine& state = State();
  state.program_path = ExecutablePath(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  // With an argc of 0 both ends are argv, which gives an empty list; otherwise argv[0] is left
  // out.
  state.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string line = "Command line: " + state.program_path;
  for (const std::string& argument : state.arguments) line += " " + argument;
  LOGFILE << line;
}

void CommandLineArgs::AddMode(const std::string& word, const std::string& description) {
  State().modes.push_back({word, description});
}

bool CommandLineArgs::TakeModeWord(const std::string& word) {
  std::vector<std::string>& arguments = State().arguments;
  if (arguments.empty() || arguments.front() != word) return false;
  arguments.erase(arguments.begin());
  return true;
}

const std::string& CommandLineArgs::ProgramPath() { return State().program_path; }

const std::vector<std::string>& CommandLineArgs::Arguments() { return State().arguments; }

const std::vector<CommandLineArgs::Mode>& CommandLineArgs::Modes() { return State().modes; }

std::string CommandLineArgs::ProgramDirectory() { return DirectoryOf(ProgramPath()); }

std::string CommandLineArgs::DirectoryOf(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) return ".";
  // A separator at position 0 gives an empty string: "/x" becomes "", and adding "/" and a name
  // leads back to the root.
  return path.substr(0, separator);
}

}  // namespace tamrik
