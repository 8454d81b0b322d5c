// The configuration file of the UCI mode: one command-line flag per line, applied before the
// command line itself.
#pragma once

#include <string>
#include <vector>

#include "utils/optionsdict.h"

namespace tamrik {

class ConfigFileReader {
 public:
  static constexpr const char* kDefaultFileName = "vardel.config";
  // Registered by the UCI mode so that it is listed in the help; read here from the arguments.
  static const OptionDescriptor kConfigFileOption;

  struct FileName {
    std::string name;
    // Whether an argument named the file; only then is a missing file an error.
    bool named = false;
  };

  // Reads the file that the command line names (or the default one) beside the program.
  // False when the mode must not run.
  static bool Load();
  static FileName FileNameFromArgs(const std::vector<std::string>& args);
  static bool ReadFile(const std::string& path, bool named);

  // The accepted lines of the last file read, each one argument.
  static const std::vector<std::string>& Arguments();
};

}  // namespace tamrik
