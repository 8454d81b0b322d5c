// The links that reshape a search's reports for what the host asked for: castling notation,
// pondering and the win-draw-loss field.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/uciloop/responder.h"

namespace tamrik {

// Writes castling as the king's two-square step (e1g1, e1c1) for hosts that do not play
// Chess960; the search's moves castle as king takes own rook.
class Chess960Transformer : public TransformingUciResponder {
 public:
  // `board`: the searched position from the side to move's view; copied, never changed.
  Chess960Transformer(std::unique_ptr<UciResponder> parent, const Board& board);

  // Rewrites a line of absolute-frame moves in place, playing each on `board` so that castling
  // later in the line is seen in its own position. A null move ends the line.
  static void ConvertLine(Board board, std::vector<Move>& line);

 protected:
  void AdjustBestMove(BestMoveInfo& info) override;
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  const Board board_;
};

// For "go ponder": the search runs in the position before the ponder move, and each batch is
// turned into one record as seen after that move. Records that carry only an info string (move
// statistics, warnings) pass through unchanged.
class PonderResponseTransformer : public TransformingUciResponder {
 public:
  // `ponder_move`: the host's UCI text of the move; one that is no move text matches no line.
  PonderResponseTransformer(std::unique_ptr<UciResponder> parent, const std::string& ponder_move);

 protected:
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  // Absolute frame; compared as a move, so "e7e8Q" and "e7e8q" are the same.
  const std::optional<Move> ponder_move_;
};

// Drops the win-draw-loss field for hosts that did not ask for it.
class WDLResponseFilter : public TransformingUciResponder {
 public:
  explicit WDLResponseFilter(std::unique_ptr<UciResponder> parent);

 protected:
  void AdjustThinking(std::vector<ThinkingInfo>& infos) override;
};

}  // namespace tamrik
