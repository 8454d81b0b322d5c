#include <cstdlib>
#include <exception>
#include <iostream>

#include <signal.h>

#include "chess/bitboard.h"
#include "chess/uciloop/uciloop.h"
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

void RunMode() {
  std::cin.tie(nullptr);
  UciLoop loop;
  loop.Run();
}

}  // namespace
}  // namespace tamrik

int main(int, char**) {
  using namespace tamrik;
  // A reader that goes away shows up as a failed write, not as a signal that kills us.
  ::signal(SIGPIPE, SIG_IGN);
  const bool colour = StdoutIsTerminal();
  LOGFILE << "Vardel started.";
  PrintBanner(colour);
  try {
    InitializeMagicAttackTables();
    RunMode();
  } catch (const std::exception& e) {
    std::cerr << "Unhandled exception: " << e.what() << std::endl;
    std::abort();
  }
  return 0;
}
