#include "utils/configfile.h"

#include <filesystem>
#include <fstream>

#include "utils/commandline.h"
#include "utils/logging.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

std::vector<std::string>& ConfigArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

const OptionDescriptor ConfigFileReader::kConfigFileOption{
    "config", "ConfigFile",
    "Path to a configuration file. The format of the file is one command line parameter per "
    "line, e.g.:\n--weights=/path/to/weights",
    'c'};

bool ConfigFileReader::Load() {
  ConfigArguments().clear();
  const FileName file = FileNameFromArgs(CommandLineArgs::Arguments());
  if (file.name.empty()) return true;
  // Always below the program's directory, also for a name that is itself an absolute path.
  return ReadFile(CommandLineArgs::ProgramDirectory() + "/" + file.name, file.named);
}

ConfigFileReader::FileName ConfigFileReader::FileNameFromArgs(
    const std::vector<std::string>& args) {
  const std::string long_prefix = "--" + kConfigFileOption.flag_name() + "=";
  const std::string short_flag = std::string("-") + kConfigFileOption.flag_letter();
  FileName file{kDefaultFileName, false};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with(long_prefix)) {
      file = {args[i].substr(long_prefix.size()), true};
    } else if (args[i] == short_flag && i + 1 < args.size()) {
      file = {args[++i], true};
    }
  }
  return file;
}

bool ConfigFileReader::ReadFile(const std::string& path, bool named) {
  std::vector<std::string>& arguments = ConfigArguments();
  arguments.clear();
  std::ifstream file(path);
  // A directory opens as an empty stream here; it is no more a readable file than a missing one.
  std::error_code error;
  if (!file.is_open() || std::filesystem::is_directory(path, error)) {
    if (named) CERR << "Could not open configuration file: " << path;
    return !named;
  }
  CERR << "Found configuration file: " << path;
  std::string line;
  for (bool first = true; std::getline(file, line); first = false) {
    if (first) StripUtf8ByteOrderMark(line);
    line = TrimBoth(line);
    if (line.empty() || line.starts_with("#")) continue;
    if (!line.starts_with("-")) line = "--" + line;
    if (!line.starts_with("--")) {
      CERR << "Only '--' arguments are supported in the configuration file: '" << line << "'.";
      return false;
    }
    arguments.push_back(line);
  }
  return true;
}

const std::vector<std::string>& ConfigFileReader::Arguments() { return ConfigArguments(); }

}  // namespace tamrik
