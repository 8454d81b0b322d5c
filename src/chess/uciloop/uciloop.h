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

class UciLoop {
 public:
  virtual ~UciLoop() = default;

  virtual void Run();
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
