// The UCI command loop: reads lines, checks them against the known commands and calls the
// handlers that a mode overrides; replies go out through one process-wide mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chess/uciloop/search_reports.h"

namespace tamrik {

// The parameters of one "go" command.
struct GoRequest {
  std::optional<int64_t> wtime;
  std::optional<int64_t> btime;
  std::optional<int64_t> winc;
  std::optional<int64_t> binc;
  std::optional<int32_t> movestogo;
  std::optional<int32_t> depth;
  std::optional<int32_t> nodes;
  std::optional<int64_t> movetime;
  // Search until the side to move has a proven mate in at most this many moves (at least 1).
  std::optional<int32_t> mate;
  bool infinite = false;
  std::vector<std::string> searchmoves;
  bool ponder = false;
};

using UciParams = std::map<std::string, std::string, std::less<>>;

struct UciLine {
  std::string command;
  UciParams params;
};

// Splits a line into its command word and parameters; throws on unknown commands and words.
UciLine TokenizeUciLine(const std::string& line);

bool HasParam(const UciParams& params, const std::string& word);
std::string LookupParam(const UciParams& params, const std::string& word);
int32_t ParseIntParam(const UciParams& params, const std::string& word);

// The reply to a line whose command failed: "error <message>", and for a "go" line the whole
// FailedGoReply, so that every "go" gets exactly one "bestmove", whatever went wrong.
std::vector<std::string> FailureReply(const std::string& line, const std::string& message);
// The error of a search that could not start, then the "bestmove" without a move that the
// host waits for.
std::vector<std::string> FailedGoReply(const std::string& message);

class UciLoop {
 public:
  virtual ~UciLoop() = default;

  virtual void Run();
  // A reply that cannot be written ends the process with status 1: the host is gone, and no
  // thread may go on working for it.
  virtual void WriteLines(const std::vector<std::string>& lines);

  virtual void OnUci();
  virtual void OnIsReady();
  virtual void OnSetOption(const std::string& name, const std::string& value,
                           const std::string& context);
  virtual void OnUciNewGame();
  virtual void OnPosition(const std::string& fen, const std::vector<std::string>& moves);
  virtual void OnGo(const GoRequest& request);
  virtual void OnStop();
  virtual void OnPonderHit();
  virtual void OnStart();
  // A line whose command failed with `message`: answered with FailureReply unless overridden.
  virtual void OnCommandFailed(const std::string& line, const std::string& message);

  void WriteLine(const std::string& line);
  void WriteIdLines();

  // The "bestmove" line, and one "info" line per record written together as one batch. Any
  // thread may call them.
  void ReportBestMove(const BestMoveInfo& info);
  void ReportThinking(const std::vector<ThinkingInfo>& infos);

  // Runs one tokenized command; false when the loop must end.
  bool DispatchCommand(const std::string& command, const UciParams& params);
};

}  // namespace tamrik
