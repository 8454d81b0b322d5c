#include "chess/uciloop/response_transformers.h"

#include <algorithm>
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

// The search lines of a batch as one record seen after the ponder move: the fields of the last
// line with multipv at most 1, and the pv of the last line through the ponder move, without it.
ThinkingInfo FoldAfterPonderMove(const std::vector<ThinkingInfo>& infos,
                                 const std::optional<Move>& ponder_move) {
  ThinkingInfo folded;
  for (const ThinkingInfo& info : infos) {
    if (CarriesOnlyString(info)) continue;
    if (info.multipv <= 1) {
      std::vector<Move> pv = std::move(folded.pv);
      folded = info;
      folded.pv = std::move(pv);
    }
    if (!info.pv.empty() && ponder_move && info.pv.front() == *ponder_move) {
      folded.pv.assign(info.pv.begin() + 1, info.pv.end());
    }
  }
  // Seen from the other side, one ply further on.
  if (folded.score_mate) folded.score_mate = -*folded.score_mate;
  if (folded.score_cp) folded.score_cp = -*folded.score_cp;
  if (folded.wdl) std::swap(folded.wdl->w, folded.wdl->l);
  if (folded.depth > 1) --folded.depth;
  if (folded.seldepth > 1) --folded.seldepth;
  return folded;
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
  const auto is_search_line = [](const ThinkingInfo& info) { return !CarriesOnlyString(info); };
  const auto first_line = std::find_if(infos.begin(), infos.end(), is_search_line);
  // Move statistics alone pass as they are; any other batch, even an empty one, reports.
  if (!infos.empty() && first_line == infos.end()) return;
  ThinkingInfo folded = FoldAfterPonderMove(infos, ponder_move_);
  // The folded line takes the place of the first search line, among the statistics.
  const auto place = first_line - infos.begin();
  std::erase_if(infos, is_search_line);
  infos.insert(infos.begin() + place, std::move(folded));
}

WDLResponseFilter::WDLResponseFilter(std::unique_ptr<UciResponder> parent)
    : TransformingUciResponder(std::move(parent)) {}

void WDLResponseFilter::AdjustThinking(std::vector<ThinkingInfo>& infos) {
  for (ThinkingInfo& info : infos) info.wdl.reset();
}

}  // namespace tamrik
