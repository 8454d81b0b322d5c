#include "chess/uciloop/response_transformers.h"

#include <utility>

#include "utils/exception.h"

namespace tamrik {
namespace {

// A move text that Move::FromUci reads without complaint; anything else is no move, so that a
// host's odd text only leaves the pv out instead of failing the whole "go ponder".
std::optional<Move> ParseMoveText(const std::string& text) {
  try {
    return Move::FromUciLiteral(text);
  } catch (const Exception&) {
    return std::nullopt;
  }
}

bool CarriesOnlyString(const ThinkingInfo& info) {
  if (info.info_string.empty()) return false;
  ThinkingInfo only_string;
  only_string.info_string = info.info_string;
  return info == only_string;
}

}  // namespace

Chess960Transformer::Chess960Transformer(std::unique_ptr<UciResponder> parent, const Board& board)
    : TransformingUciResponder(std::move(parent)), board_(board) {}

void Chess960Transformer::ConvertLine(Board board, std::vector<Move>& line) {
  for (Move& move : line) {
    if (move == Move()) return;
    const bool flip = board.black_to_move;
    const Move converted = board.ToKingTwoSquares(Move::FlipIf(move, flip));
    board.PlayMove(converted);
    move = Move::FlipIf(converted, flip);
    board.FlipSides();
  }
}

void Chess960Transformer::AdjustBestMove(BestMoveInfo& info) {
  std::vector<Move> line = {info.bestmove};
  if (info.ponder != Move()) line.push_back(info.ponder);
  ConvertLine(board_, line);
  info.bestmove = line[0];
  if (line.size() > 1) info.ponder = line[1];
}

void Chess960Transformer::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (ThinkingInfo& info : infos) ConvertLine(board_, info.pv);
}

PonderResponseTransformer::PonderResponseTransformer(std::unique_ptr<UciResponder> parent,
                                                     const std::string& ponder_move)
    : TransformingUciResponder(std::move(parent)), ponder_move_(ParseMoveText(ponder_move)) {}

void PonderResponseTransformer::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  // The last record with multipv at most 1 supplies the fields; the last one whose pv starts
  // with the ponder move supplies the pv, without that move.
  ThinkingInfo folded;
  std::vector<Move> pv;
  std::vector<ThinkingInfo> result;
  std::optional<size_t> folded_at;
  for (ThinkingInfo& info : infos) {
    if (CarriesOnlyString(info)) {
      result.push_back(std::move(info));
      continue;
    }
    if (!folded_at) {
      folded_at = result.size();
      result.emplace_back();
    }
    if (!info.pv.empty() && ponder_move_ && info.pv.front() == *ponder_move_) {
      pv.assign(info.pv.begin() + 1, info.pv.end());
    }
    if (info.multipv > 1) continue;
    folded = std::move(info);
    // Seen from the other side, one ply further on.
    if (folded.score_mate) folded.score_mate = -*folded.score_mate;
    if (folded.score_cp) folded.score_cp = -*folded.score_cp;
    if (folded.wdl) std::swap(folded.wdl->w, folded.wdl->l);
    if (folded.depth > 1) --folded.depth;
    if (folded.seldepth > 1) --folded.seldepth;
  }
  // An empty batch still becomes one record, as any batch of search lines does.
  if (infos.empty()) {
    folded_at = 0;
    result.emplace_back();
  }
  if (folded_at) {
    folded.pv = std::move(pv);
    result[*folded_at] = std::move(folded);
  }
  infos = std::move(result);
}

WDLResponseFilter::WDLResponseFilter(std::unique_ptr<UciResponder> parent)
    : TransformingUciResponder(std::move(parent)) {}

void WDLResponseFilter::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (ThinkingInfo& info : infos) info.wdl.reset();
}

}  // namespace tamrik
