#include <cstdlib>
#include <exception>
#include <iostream>

#include <signal.h>

#include "benchmark/backend_benchmark.h"
#include "benchmark/benchmark.h"
#include "chess/bitboard.h"
#include "chess/uciloop/uciloop.h"
#include "engine/engine_loop.h"
#include "selfplay/loop.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/platform.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

// "Mmm dd yyyy", the build date as the compiler spells it.
constexpr const char* kBuildDate = __DATE__;

void PrintBanner(bool colour) {
  CERR << (colour ? std::string(kBold) + kRed : "") << R"( _  _ ____ ____ ___  ____ _)";
  CERR << R"( |  | |__| |__/ |  \ |___ |)";
  CERR << R"(  \/  |  | |  \ |__/ |___ |___)" << (colour ? kReset : "") << " v"
       << ProgramVersionText() << " built " << kBuildDate;
}

int RunUciMode() {
  std::cin.tie(nullptr);
  EngineLoop loop;
  loop.Run();
  return loop.exit_status();
}

void AddModes() {
  CommandLineArgs::AddMode("uci", "(default) Act as UCI engine");
  CommandLineArgs::AddMode("selfplay", "Play games with itself");
  CommandLineArgs::AddMode("benchmark", "Quick benchmark");
  CommandLineArgs::AddMode("backendbench", "Quick benchmark of backend only");
}

// Runs the mode that the first argument selects and returns the exit status: 1 when the mode
// could not run because of its arguments.
int RunMode() {
  if (CommandLineArgs::TakeModeWord("selfplay")) {
    SelfPlayLoop loop;
    loop.Run();
    return loop.exit_status();
  }
  if (CommandLineArgs::TakeModeWord("benchmark")) return Benchmark().Execute();
  if (CommandLineArgs::TakeModeWord("backendbench")) return BenchmarkBackend();
  CommandLineArgs::TakeModeWord("uci");
  return RunUciMode();
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  using namespace tamrik;
  // A reader that goes away shows up as a failed write, not as a signal that kills us.
  ::signal(SIGPIPE, SIG_IGN);
  // A file that reaches the size limit shows up as a failed write (EFBIG) that is reported, not
  // as a signal that kills us without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  ReturnLargeBlocksToTheSystem();
  const bool colour = StdoutIsTerminal();
  LOGFILE << "Vardel started.";
  PrintBanner(colour);
  try {
    InitializeMagicAttackTables();
    CommandLineArgs::Initialize(argc, argv);
    AddModes();
    return RunMode();
  } catch (const Exception& e) {
    // Bad input that no mode could answer (a flag's value, a configuration line, an opening
    // book): a message and a failure status, not a core dump.
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
    std::abort();
  }
}
