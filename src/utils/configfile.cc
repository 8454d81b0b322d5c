/*
 * Turns a text file of parameters, one per line, into a list of "--" arguments held for the whole
 * process. Load takes the file name from the command line, which must have been initialised
 * before, and passes a path below the program's directory to ReadFile, which refills the list.
 * Both clear the list first, so its contents last only until the next call of either. After a
 * false result the list can still hold the lines accepted before the stop.
 */
#include "utils/configfile.h"

#include "utils/commandline.h"
#include "utils/line_reader.h"
#include "utils/logging.h"
#include "utils/read_only_file.h"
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
  // An empty name, as from "--config=", switches the file off, the default one included, and
  // leaves the list empty.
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
      // The increment consumes the name, so it is not examined as a flag itself. The loop runs on,
      // so a later naming argument replaces this one.
      file = {args[++i], true};
    }
  }
  return file;
}

bool ConfigFileReader::ReadFile(const std::string& path, bool named) {
  std::vector<std::string>& arguments = ConfigArguments();
  arguments.clear();
  const ReadOnlyFile file(path);
  if (!file.valid()) {
    if (named) {
      CERR << "Could not open configuration file: " << path;
    } else if (!file.missing()) {
      // The default file is optional, but one that is there and cannot be read is a surprise.
      CERR << "Ignoring the configuration file " << path << ": " << file.error();
    }
    return !named;
  }
  CERR << "Found configuration file: " << path;
  ReadOnlyFileStream stream(file);
  std::string line;
  for (int number = 1;; ++number) {
    const LineRead read = ReadLine(stream, line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      CERR << "Line " << number << " of configuration file " << path << " is too long.";
      return false;
    }
    // A flag never holds one, and printing it back would cut the message short.
    if (line.find('\0') != std::string::npos) {
      CERR << "Line " << number << " of configuration file " << path << " holds a NUL byte.";
      return false;
    }
    // Must come before the tests on the first character: with the mark left in, "--threads=3"
    // would not start with "-" and would get a second "--".
    if (number == 1) StripUtf8ByteOrderMark(line);
    line = TrimBoth(line);
    if (line.empty() || line.starts_with("#")) continue;
    // "threads=2" becomes "--threads=2", while "-t 4" already starts with a minus, stays as it is
    // and is refused below.
    if (!line.starts_with("-")) line = "--" + line;
    if (!line.starts_with("--")) {
      CERR << "Only '--' arguments are supported in the configuration file " << path << ": '"
           << line << "'.";
      return false;
    }
    arguments.push_back(line);
  }
  // Leaving the loop is not yet success: a stream that went bad has not delivered the whole file.
  if (stream.bad()) {
    CERR << "Could not read configuration file: " << path;
    return false;
  }
  return true;
}

const std::vector<std::string>& ConfigFileReader::Arguments() { return ConfigArguments(); }

}  // namespace tamrik
