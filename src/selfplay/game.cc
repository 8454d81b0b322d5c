/*
 * Plays one game by alternating full searches for two players until the rules, a resignation or an
 * abort ends it. Each turn builds a search on the mover's tree, runs it, takes its evaluation for
 * the training record and the resignation test, then picks a move and advances both trees. The
 * trees therefore hold the same line, and tree 0 can answer for the game's history. The search has
 * to be gone before its tree moves on. The mutex covers only the creation and destruction of the
 * search, so another thread can abort while it runs.
 */
#include "selfplay/game.h"

#include <algorithm>
#include <chrono>

#include "chess/uciloop/response_transformers.h"
#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/timemgr.h"
#include "selfplay/training_record_builder.h"

namespace tamrik {

const OptionDescriptor TournamentGame::kReuseTreeOption{"reuse-tree", "ReuseTree",
                                                        "Reuse the search tree between moves."};
const OptionDescriptor TournamentGame::kResignWdlStyleOption{
    "resign-wdlstyle", "ResignWDLStyle",
    "If set, resign percentage applies to any output state being above 100% minus the "
    "percentage instead of winrate being below."};
const OptionDescriptor TournamentGame::kResignPercentageOption{
    "resign-percentage", "ResignPercentage",
    "Resign when win percentage drops below specified value."};
const OptionDescriptor TournamentGame::kResignEarliestMoveOption{
    "resign-earliest-move", "ResignEarliestMove", "Earliest move that resign is allowed."};
const OptionDescriptor TournamentGame::kMinimumAllowedVisitsOption{
    "minimum-allowed-visits", "MinimumAllowedVisits",
    "Unless the selected move is the best move, temperature based selection will be retried "
    "until visits of selected move is greater than or equal to this threshold."};
const OptionDescriptor TournamentGame::kChess960Option{
    "chess960", "UCI_Chess960", "Castling moves are encoded as \"king takes rook\"."};

// Zero counts as a limit; only negative values leave a stopper out. With visits = 800 and the
// other two at -1, the chain holds one stopper, to which PlayOneMove adds the early-exit ones.
std::unique_ptr<ChainedSearchStopper> MoveLimits::MakeStopper() const {
  auto chain = std::make_unique<ChainedSearchStopper>();
  if (visits >= 0) chain->Append(std::make_unique<VisitsStopper>(visits));
  if (playouts >= 0) chain->Append(std::make_unique<PlayoutsStopper>(playouts));
  if (movetime_ms >= 0) chain->Append(std::make_unique<TimeLimitStopper>(movetime_ms));
  return chain;
}

bool ChildVisitGate::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  const bool visited =
      std::any_of(progress.root_child_visits.begin(), progress.root_child_visits.end(),
                  [](uint32_t visits) { return visits > 0; });
  // Without a visit below the root the search must go on, so it does not hear of the time
  // left either: it would stop by itself when no batch fits into that time.
  StopEstimates withheld;
  // Once reached, the limit is not asked again (nor logged again) while the gate waits.
  if (!limit_reached_)
    limit_reached_ = inner_->ReachedLimit(progress, visited ? estimates : &withheld);
  // If the limit is reached while the children's visits are 0, 0, 0, the answer is false. At the
  // next question with 0, 1, 0 it is true, without asking the inner stopper again.
  return limit_reached_ && visited;
}

void TournamentGame::RegisterOptions(OptionsParser& parser) {
  parser.AddOption<BoolOption>(kReuseTreeOption) = false;
  parser.AddOption<BoolOption>(kResignWdlStyleOption) = false;
  parser.AddOption<FloatOption>(kResignPercentageOption, 0.0f, 100.0f) = 0.0f;
  parser.AddOption<IntOption>(kResignEarliestMoveOption, 0, 1000) = 0;
  // The range starts at 0, so the cast to unsigned in ChooseMove cannot wrap. The default of 0
  // accepts whichever move is drawn.
  parser.AddOption<IntOption>(kMinimumAllowedVisitsOption, 0, 1000000) = 0;
  parser.AddOption<BoolOption>(kChess960Option) = false;
  AddTimeManagerOptions(/*self_play=*/true, parser);
}

TournamentGame::TournamentGame(const PlayerSetup& white, const PlayerSetup& black, bool share_trees,
                               const Opening& opening)
    : players_{white, black}, start_fen_(opening.start_fen) {
  // One player's option is enough to make it a Chess960 game for both.
  chess960_ =
      white.options->Read<bool>(kChess960Option) || black.options->Read<bool>(kChess960Option);
  trees_[0] = std::make_shared<NodeTree>();
  trees_[0]->SetPosition(start_fen_, {});
  if (share_trees) {
    trees_[1] = trees_[0];
  } else {
    trees_[1] = std::make_shared<NodeTree>();
    trees_[1]->SetPosition(start_fen_, {});
  }
  for (const Move move : opening.moves) {
    trees_[0]->PlayMove(move);
    // A shared tree must get each move only once, hence the comparison of the pointers.
    if (trees_[1] != trees_[0]) trees_[1]->PlayMove(move);
  }
}

TournamentGame::~TournamentGame() = default;

void TournamentGame::Play(int32_t white_threads, int32_t black_threads, bool training,
                          bool resign_allowed) {
  // The opening may end with Black to move, so the first mover is read from the tree.
  int mover = trees_[0]->IsBlackToMove() ? 1 : 0;
  while (PlayOneMove(mover, mover == 0 ? white_threads : black_threads, training, resign_allowed)) {
    mover = 1 - mover;
  }
}

bool TournamentGame::PlayOneMove(int mover, int32_t threads, bool training, bool resign_allowed) {
  if (abort_) return false;
  outcome_ = trees_[0]->history().Outcome();
  // A finished position ends the game before a search is made, so it adds neither a record nor to
  // the move count.
  if (outcome_ != GameOutcome::kUndecided) return false;

  const PlayerSetup& player = players_[mover];
  const OptionsDict& options = *player.options;
  NodeTree& tree = *trees_[mover];
  // On a shared tree this also discards what the other player's searches left below the head.
  if (!options.Read<bool>(kReuseTreeOption)) tree.ClearHeadSubtree();
  {
    std::lock_guard lock(mutex_);
    // The flag is checked again under the lock, because an Abort since the first check found no
    // search to cancel.
    if (abort_) return false;
    std::unique_ptr<ChainedSearchStopper> limits = player.limits.MakeStopper();
    AddEarlyExitStoppers(limits.get(), options);
    std::unique_ptr<SearchStopper> stopper = std::move(limits);
    // A record learns from the visits below the root, which a short search may not have made.
    if (training) stopper = std::make_unique<ChildVisitGate>(std::move(stopper));
    std::unique_ptr<UciResponder> responder =
        std::make_unique<CallbackUciResponder>(player.best_move_callback, player.thinking_callback);
    if (!chess960_) {
      responder =
          std::make_unique<Chess960Transformer>(std::move(responder), tree.history().Last().mover);
    }
    // Any leftover search is destroyed first; assignment alone would build the new one while the
    // old one still existed.
    search_.reset();
    search_ = std::make_unique<Search>(tree, player.network, std::move(responder), MoveVector(),
                                       Search::Clock::now(), std::move(stopper),
                                       /*infinite=*/false, options, player.cache,
                                       /*tablebase=*/nullptr);
  }
  // The lock is released by now. Holding it here would make Abort wait for the very search it
  // wants to cancel.
  search_->LaunchThreads(threads);
  search_->JoinThreads();
  ++move_count_;
  node_count_ += static_cast<uint64_t>(search_->PlayoutCount());
  if (abort_) return false;

  const Evaluation eval = search_->BestEvaluation();
  if (training) {
    // The record is taken before the resignation test and before the tree moves, so the position
    // in which a player resigns is recorded too. The game's outcome is supplied only on saving.
    records_.push_back(BuildTrainingRecord(
        *tree.head(), tree.history(),
        ParseHistoryFill(options.Read<std::string>(SearchSettings::kHistoryFillOption)),
        player.network->IoFormat().input_format, eval.wl, eval.d, eval.m));
  }
  const float q = eval.wl;
  const float d = eval.d;
  // Win, draw and loss add up to 1 and q is win minus loss, which gives these formulas. For q =
  // 0.2 and d = 0.5, win is 0.35 and loss is 0.15.
  const float own_win = (1.0f + q - d) / 2.0f;
  const float own_loss = (1.0f - q - d) / 2.0f;
  // This rate counts a draw as half a win: q = 0.2 gives 0.6.
  min_win_rate_[mover] = std::min(min_win_rate_[mover], (q + 1.0f) / 2.0f);
  // The maxima are kept per colour, so the mover's win and loss swap places when Black is to move.
  max_white_win_ = std::max(max_white_win_, mover == 0 ? own_win : own_loss);
  max_draw_ = std::max(max_draw_, d);
  max_black_win_ = std::max(max_black_win_, mover == 0 ? own_loss : own_win);
  if (resign_allowed && Resigns(mover, q, d)) return false;

  // ChooseMove queries search_ and may have it redraw, so it must run before the reset below.
  const Move move = ChooseMove(mover);
  {
    // The search points into the tree; it goes before the tree moves on.
    std::lock_guard lock(mutex_);
    search_.reset();
  }
  trees_[0]->PlayMove(move);
  if (trees_[1] != trees_[0]) trees_[1]->PlayMove(move);
  return !abort_;
}

bool TournamentGame::Resigns(int mover, float q, float d) {
  const OptionsDict& options = *players_[mover].options;
  // The history includes the opening moves, so they count towards the earliest move. A length of 9
  // gives move 5, which may already resign if the option is 5.
  const int move_number = static_cast<int>(trees_[0]->history().Length() / 2 + 1);
  if (move_number < options.Read<int>(kResignEarliestMoveOption)) return false;
  const float p = options.Read<float>(kResignPercentageOption) / 100.0f;
  if (p <= 0.0f) return false;
  const GameOutcome mover_wins = mover == 0 ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
  const GameOutcome mover_loses = FlipOutcome(mover_wins);
  if (options.Read<bool>(kResignWdlStyleOption)) {
    const float own_win = (1.0f + q - d) / 2.0f;
    const float own_loss = (1.0f - q - d) / 2.0f;
    // At 5 percent a state must exceed 0.95, and a mover that sure of winning ends the game in its
    // own favour. From 50 percent up, more than one state can pass, and the order win, loss, draw
    // decides.
    if (own_win > 1.0f - p) {
      outcome_ = mover_wins;
    } else if (own_loss > 1.0f - p) {
      outcome_ = mover_loses;
    } else if (d > 1.0f - p) {
      outcome_ = GameOutcome::kDraw;
    } else {
      return false;
    }
    return true;
  }
  // At 5 percent, q = -0.92 gives a rate of 0.04 and the mover resigns.
  if ((q + 1.0f) / 2.0f < p) {
    outcome_ = mover_loses;
    return true;
  }
  return false;
}

Move TournamentGame::ChooseMove(int mover) {
  const PlayerSetup& player = players_[mover];
  const OptionsDict& options = *player.options;
  const NodeTree& tree = *trees_[mover];
  const bool black = mover == 1;
  const uint32_t minimum = static_cast<uint32_t>(options.Read<int>(kMinimumAllowedVisitsOption));
  // A choice without temperature comes out the same every time: drawing it again cannot help.
  const bool random_choice = search_->FinalMoveIsDrawn();
  // The first choice plus at most kMaxMoveRedraws redraws are examined, then the most visited move
  // is played.
  for (int redraws = 0;; ++redraws) {
    const Move move = search_->BestAndPonderMove().first;
    uint32_t most = 0;
    uint32_t chosen = 0;
    Move most_visited;
    bool first = true;
    for (EdgeCursor cursor(tree.head()); !cursor.AtEnd(); cursor.Next()) {
      const ChildView child = cursor.View();
      const Move child_move = child.MoveFor(black);
      // The first child is taken even with 0 visits, so there is always a fallback move when the
      // head has edges. On a tie the earlier child stays.
      if (first || child.Visits() > most) {
        first = false;
        most = child.Visits();
        most_visited = child_move;
      }
      if (child_move == move) chosen = child.Visits();
    }
    // With visits 100, 40 and 3 and a minimum of 10, the moves with 100 and 40 pass and the one
    // with 3 is rejected. A tie for the most visits passes whatever the minimum.
    if (chosen == most || chosen >= minimum) return move;

    // The rejected move is tried on a copy, leaving the tree's own history alone. Push takes the
    // move from the mover's side, so Black's is flipped back.
    GameHistory after = tree.history();
    after.Push(Move::FlipIf(move, black));
    if (after.Outcome() == GameOutcome::kUndecided) {
      Opening discarded{start_fen_, PlayedMoves()};
      discarded.moves.push_back(move);
      player.discarded_opening_callback(discarded);
    }
    if (!random_choice || redraws == kMaxMoveRedraws) return most_visited;
    search_->RedoFinalMoveChoice();
  }
}

// Setting the flag and cancelling under one lock leaves no gap: either the playing thread sees the
// flag before it creates a search, or the search exists and is cancelled here.
void TournamentGame::Abort() {
  std::lock_guard lock(mutex_);
  abort_ = true;
  if (search_) search_->Cancel();
}

MoveVector TournamentGame::PlayedMoves() const {
  std::vector<Move> line;
  const Node* begin = trees_[0]->game_begin();
  // A node's move is stored in its parent's edge list, so the walk goes from the head upwards and
  // the line has to be reversed.
  for (const Node* node = trees_[0]->head(); node != begin; node = node->parent) {
    line.push_back(node->parent->edges[node->index].move);
  }
  std::reverse(line.begin(), line.end());

  Position position = trees_[0]->history().At(0);
  MoveVector moves;
  for (const Move move : line) {
    // The conversion needs the board before the move, which is why the game is replayed: castling
    // stored as e1h1 becomes e1g1.
    Move shown = chess960_ ? move : position.mover.ToKingTwoSquares(move);
    position = Position::FromParent(position, move);
    // The position has already advanced here. White to move now means that Black made this move,
    // which is stored from Black's side and must be flipped.
    if (!position.mover.black_to_move) shown = Move::FlipIf(shown, true);
    moves.push_back(shown);
  }
  return moves;
}

float TournamentGame::FalsePositiveThreshold() const {
  // In this style the result is the highest probability ever given to an outcome that did not
  // happen. If White won after Black's win peaked at 0.30 and the draw at 0.60, it is 0.60: a
  // resign percentage above 40 could have ended the game wrongly.
  if (players_[0].options->Read<bool>(kResignWdlStyleOption)) {
    switch (outcome_) {
      case GameOutcome::kWhiteWon:
        return std::max(max_black_win_, max_draw_);
      case GameOutcome::kBlackWon:
        return std::max(max_white_win_, max_draw_);
      default:
        return std::max(max_white_win_, max_black_win_);
    }
  }
  // Here a low number is the warning: if the winner's rate once fell to 0.12, a percentage above
  // 12 could have resigned a won game.
  switch (outcome_) {
    case GameOutcome::kWhiteWon:
      return min_win_rate_[0];
    case GameOutcome::kBlackWon:
      return min_win_rate_[1];
    default:
      return std::min(min_win_rate_[0], min_win_rate_[1]);
  }
}

void TournamentGame::SaveTrainingRecords(TrainingRecordWriter& writer) const {
  // The qualifier is needed because the member of the same name hides the free function.
  tamrik::SaveTrainingRecords(records_, outcome_, writer);
}

}  // namespace tamrik
