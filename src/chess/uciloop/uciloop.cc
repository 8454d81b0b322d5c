/*
 * Turns each input line into a command word and a map of parameters, then calls the matching
 * virtual handler with typed arguments. Control runs from Run through TokenizeUciLine to
 * DispatchCommand, which for "go" first has BuildGoRequest convert the texts. An Exception thrown
 * at any of these steps comes back to Run, which answers the line through OnCommandFailed and
 * reads on. Replies meet in WriteLines, whose mutex is the state shared between threads here.
 */
#include "chess/uciloop/uciloop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <unordered_map>

#include "utils/exception.h"
#include "utils/line_reader.h"
#include "utils/logging.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

using CommandWords = std::unordered_map<std::string, std::set<std::string, std::less<>>>;

// Each command with the words that open a parameter after it. A new command needs an entry here
// and a branch in DispatchCommand, since a line is tokenized against this table before it is
// dispatched.
const CommandWords kUciCommandWords = {
    {"uci", {}},
    {"isready", {}},
    {"setoption", {"context", "name", "value"}},
    {"ucinewgame", {}},
    {"position", {"fen", "startpos", "moves"}},
    {"go",
     {"infinite", "wtime", "btime", "winc", "binc", "movestogo", "depth", "nodes", "movetime",
      "mate", "searchmoves", "ponder"}},
    {"start", {}},
    {"stop", {}},
    {"ponderhit", {}},
    {"quit", {}},
    {"xyzzy", {}},
};

// One mutex for all UciLoop objects, created on first use, which C++ makes thread-safe for a local
// static.
std::mutex& ReplyMutex() {
  static std::mutex mutex;
  return mutex;
}

// The host no longer takes our replies. Nothing is unwound: the main thread may be waiting for
// input that never comes, and search threads hold their locks. Log lines are flushed as they
// are written, so ending at once loses nothing.
[[noreturn]] void EndForLostOutput(int error) {
  CERR << "Cannot write to standard output"
       << (error != 0 ? ": " + std::string(std::strerror(error)) : "") << "; exiting.";
  // Unlike exit, _Exit runs no static destructors or atexit handlers, which could wait on locks
  // that other threads still hold.
  std::_Exit(1);
}

// A flag parameter ("infinite", "ponder") takes no words after it.
bool FlagParam(const UciParams& params, const std::string& word) {
  // "go infinite" gives true, and a line without the word gives false; "go infinite 5" stores "5"
  // under "infinite" and is refused here.
  if (!HasParam(params, word)) return false;
  const std::string value = LookupParam(params, word);
  if (!value.empty()) throw Exception("Unexpected token " + value);
  return true;
}

GoRequest BuildGoRequest(const UciParams& params) {
  GoRequest request;
  request.infinite = FlagParam(params, "infinite");
  if (HasParam(params, "searchmoves")) {
    request.searchmoves = SplitWords(LookupParam(params, "searchmoves"));
  }
  request.ponder = FlagParam(params, "ponder");
  // Generic because the fields are optionals of both 32 and 64 bits. An absent word leaves its
  // field unset, which stays distinct from an explicit 0. Every value passes through
  // ParseIntParam, so the 64-bit fields accept only the 32-bit range too.
  const auto read = [&params](const char* word, auto& field) {
    if (HasParam(params, word)) field = ParseIntParam(params, word);
  };
  read("wtime", request.wtime);
  read("btime", request.btime);
  read("winc", request.winc);
  read("binc", request.binc);
  read("movestogo", request.movestogo);
  read("depth", request.depth);
  read("nodes", request.nodes);
  read("movetime", request.movetime);
  read("mate", request.mate);
  // No position has a mate in fewer moves: such a search could never end by itself.
  if (request.mate && *request.mate < 1) {
    throw Exception("out of range value " + LookupParam(params, "mate"));
  }
  return request;
}

}  // namespace

// For "position startpos moves e2e4 e7e5" the parameters become "startpos" with an empty value and
// "moves" with "e2e4 e7e5". A blank line gives an empty command, which Run skips.
UciLine TokenizeUciLine(const std::string& line) {
  UciLine result;
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return result;
  result.command = words.front();
  const auto command = kUciCommandWords.find(result.command);
  if (command == kUciCommandWords.end()) throw Exception("Unknown command: " + line);
  // The value being collected; null until the first parameter word. It may point into the map
  // because std::map insertions never move existing elements.
  std::string* current = nullptr;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (command->second.contains(word)) {
      // A repeated word goes back to its existing entry: "go depth 5 depth 6" collects "5 6",
      // which ParseIntParam reads as 5.
      current = &result.params[word];
    } else if (current == nullptr) {
      throw Exception("Unexpected token: " + word);
    } else {
      if (!current->empty()) *current += ' ';
      *current += word;
    }
  }
  return result;
}

bool HasParam(const UciParams& params, const std::string& word) { return params.contains(word); }

std::string LookupParam(const UciParams& params, const std::string& word) {
  const auto it = params.find(word);
  return it == params.end() ? std::string() : it->second;
}

int32_t ParseIntParam(const UciParams& params, const std::string& word) {
  const auto it = params.find(word);
  // Callers check HasParam first; absence is an error here, not a default.
  if (it == params.end()) throw Exception("Unexpected error");
  const std::string& value = it->second;
  if (value.empty()) throw Exception("expected value after " + word);
  // The text-to-integer rule: leading blanks, an optional sign, digits; the rest is ignored.
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good number.
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  // No digits were consumed, as with "abc"; "12abc" passes and yields 12.
  if (end == begin) throw Exception("invalid value " + value);
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    throw Exception("out of range value " + value);
  }
  return static_cast<int32_t>(parsed);
}

// Works from the raw line, because tokenizing itself may have failed: "go foo" throws before any
// parsed command exists, yet still needs its "bestmove".
std::vector<std::string> FailureReply(const std::string& line, const std::string& message) {
  const std::vector<std::string> words = SplitWords(line);
  if (!words.empty() && words.front() == "go") return FailedGoReply(message);
  return {"error " + message};
}

std::vector<std::string> FailedGoReply(const std::string& message) {
  return {"error " + message, BestMoveLine(BestMoveInfo())};
}

void UciLoop::Run() {
  // Flushes std::cout after each output operation, including output written outside WriteLines.
  std::cout.setf(std::ios::unitbuf);
  std::string line;
  for (;;) {
    const LineRead read = ReadLine(std::cin, line);
    if (read == LineRead::kEnd) return;
    if (read == LineRead::kTooLong) {
      // Dropped whole: a piece of it could read as a command that nobody sent.
      LOGFILE << ">> (a line of more than " << kMaxLineBytes << " bytes)";
      WriteLine("error Line too long: more than " + std::to_string(kMaxLineBytes) +
                " bytes; ignored.");
      continue;
    }
    LOGFILE << ">> " << line;
    try {
      const UciLine parsed = TokenizeUciLine(line);
      if (parsed.command.empty()) continue;
      if (!DispatchCommand(parsed.command, parsed.params)) return;
    } catch (const Exception& e) {
      OnCommandFailed(line, e.what());
    }
  }
}

// The lock spans the whole batch, so lines from other threads cannot fall between its lines. The
// mutex is not recursive: nothing called inside the loop may write a reply.
void UciLoop::WriteLines(const std::vector<std::string>& lines) {
  std::lock_guard lock(ReplyMutex());
  for (const std::string& line : lines) {
    LOGFILE << "<< " << line;
    // Cleared so that a failure reports its own cause, not a leftover one; std::endl then flushes,
    // so the failure shows at this very line.
    errno = 0;
    std::cout << line << std::endl;
    if (!std::cout) EndForLostOutput(errno);
  }
}

void UciLoop::WriteLine(const std::string& line) { WriteLines({line}); }

void UciLoop::WriteIdLines() {
  WriteLine("id name Vardel v" + ProgramVersionText());
  WriteLine("id author The Tamrik Authors.");
}

void UciLoop::ReportBestMove(const BestMoveInfo& info) { WriteLine(BestMoveLine(info)); }

void UciLoop::ReportThinking(const std::vector<ThinkingInfo>& infos) {
  if (infos.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(infos.size());
  for (const ThinkingInfo& info : infos) lines.push_back(ThinkingLine(info));
  WriteLines(lines);
}

bool UciLoop::DispatchCommand(const std::string& command, const UciParams& params) {
  if (command == "uci") {
    OnUci();
  } else if (command == "isready") {
    OnIsReady();
  } else if (command == "setoption") {
    OnSetOption(LookupParam(params, "name"), LookupParam(params, "value"),
                LookupParam(params, "context"));
  } else if (command == "ucinewgame") {
    OnUciNewGame();
  } else if (command == "position") {
    // Equal results mean both words or neither were given. With "startpos", OnPosition receives an
    // empty fen.
    if (HasParam(params, "fen") == HasParam(params, "startpos")) {
      throw Exception("Position requires either fen or startpos");
    }
    OnPosition(LookupParam(params, "fen"), SplitWords(LookupParam(params, "moves")));
  } else if (command == "go") {
    OnGo(BuildGoRequest(params));
  } else if (command == "stop") {
    OnStop();
  } else if (command == "ponderhit") {
    OnPonderHit();
  } else if (command == "start") {
    OnStart();
  } else if (command == "xyzzy") {
    WriteLine("Nothing happens.");
  } else if (command == "quit") {
    return false;
  } else {
    // Run never gets here, as the tokenizer has already refused unknown commands; a direct caller
    // can.
    throw Exception("Unknown command: " + command);
  }
  return true;
}

// The defaults throw, so a command that a mode does not override is answered with an error while
// the loop goes on.
void UciLoop::OnUci() { throw Exception("Not supported"); }
void UciLoop::OnIsReady() { throw Exception("Not supported"); }
void UciLoop::OnSetOption(const std::string&, const std::string&, const std::string&) {
  throw Exception("Not supported");
}
void UciLoop::OnUciNewGame() { throw Exception("Not supported"); }
void UciLoop::OnPosition(const std::string&, const std::vector<std::string>&) {
  throw Exception("Not supported");
}
void UciLoop::OnGo(const GoRequest&) { throw Exception("Not supported"); }
void UciLoop::OnStop() { throw Exception("Not supported"); }
void UciLoop::OnPonderHit() { throw Exception("Not supported"); }
void UciLoop::OnStart() { throw Exception("Not supported"); }

void UciLoop::OnCommandFailed(const std::string& line, const std::string& message) {
  WriteLines(FailureReply(line, message));
}

}  // namespace tamrik
