// The "benchmark" mode: searches a fixed list of positions and prints the engine's speed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "chess/uciloop/search_reports.h"
#include "neural/network.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

class Benchmark {
 public:
  // The built-in positions: FEN texts, some followed by " moves ..." parts that are printed but
  // never played.
  Benchmark();

  // Registers the mode's options in the order of its help text.
  static void RegisterOptions(OptionsParser& parser);

  // The mode: options from the command line, output on the standard streams. Returns the exit
  // status: 1 when a flag was not understood or the run failed, else 0 (also after "--help").
  int Execute();

  // Loads the network once and searches the positions the options select, each with a fresh tree
  // and cache, writing progress and totals to `out`. A failure is written to `err` as its message,
  // ends the run and returns false.
  bool Run(const OptionsDict& options, std::ostream& out, std::ostream& err) const;
  // The same on a network that is already open, which the options then do not select.
  bool Run(const OptionsDict& options, Network& network, std::ostream& out,
           std::ostream& err) const;

  const std::vector<std::string>& positions() const { return positions_; }

  // The reports of every benchmark search. "bestmove <move>" (castling as king takes rook, no
  // ponder move; "0000" for no move, as for a position without legal moves, which is not
  // searched).
  static void PrintBestMove(const BestMoveInfo& info, std::ostream& out);
  // From the first record of the batch, nothing for an empty one: "Benchmark time <t>ms, <n> nodes,
  // <nps> nps", then ", move <first pv move>" when there is a pv.
  static void PrintSearchInfo(const std::vector<ThinkingInfo>& infos, std::ostream& out);

 private:
  const std::vector<std::string> positions_;
};

}  // namespace tamrik
