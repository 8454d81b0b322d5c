// The process's command line: program path, the arguments still to be applied, and the modes.
#pragma once

#include <string>
#include <vector>

namespace tamrik {

// Filled once at start-up on the main thread; read by every mode afterwards.
class CommandLineArgs {
 public:
  struct Mode {
    std::string word;
    std::string description;
  };

  // Stores the executable's path (argv[0] when the platform cannot tell) and the arguments
  // after it, and logs them.
  static void Initialize(int argc, const char* const* argv);
  static void AddMode(const std::string& word, const std::string& description);
  // Removes `word` when it is the first remaining argument.
  static bool TakeModeWord(const std::string& word);

  static const std::string& ProgramPath();
  static const std::vector<std::string>& Arguments();
  static const std::vector<Mode>& Modes();

  // The directory that the configuration file, networks and training data are relative to.
  static std::string ProgramDirectory();
  // The part of `path` before its last "/" or "\"; "." when it has neither.
  static std::string DirectoryOf(const std::string& path);
};

}  // namespace tamrik
