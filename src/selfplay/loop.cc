#include "selfplay/loop.h"

#include <exception>
#include <iostream>

#include "utils/exception.h"

namespace tamrik {

const OptionDescriptor SelfPlayLoop::kInteractiveOption{
    "interactive", "", "Run in interactive mode with UCI-like interface."};

SelfPlayLoop::SelfPlayLoop() = default;

SelfPlayLoop::~SelfPlayLoop() {
  if (tournament_) tournament_->Abort();
  if (tournament_thread_) {
    tournament_thread_->join();
    tournament_thread_.reset();
  }
  tournament_.reset();
}

void SelfPlayLoop::Run() {
  Tournament::RegisterOptions(options_);
  options_.AddOption<BoolOption>(kInteractiveOption) = false;
  if (!options_.ApplyAllFlags()) {
    exit_status_ = options_.FlagsRejected() ? 1 : 0;
    return;
  }
  if (options_.ValuesFor("").Read<bool>(kInteractiveOption)) {
    UciLoop::Run();
    return;
  }
  WriteIdLines();
  std::unique_ptr<Tournament> tournament = MakeTournament();
  tournament->Run();
}

std::unique_ptr<Tournament> SelfPlayLoop::MakeTournament() {
  return std::make_unique<Tournament>(
      options_.ValuesFor(""), [this](const BestMoveInfo& info) { ReportBestMove(info); },
      [this](const std::vector<ThinkingInfo>& infos) { ReportThinking(infos); },
      [this](const GameInfo& info) { ReportGame(info); },
      [this](const TournamentInfo& info) { ReportTournament(info); });
}

void SelfPlayLoop::OnUci() {
  WriteIdLines();
  for (const std::string& line : options_.UciOptionLines()) WriteLine(line);
  WriteLine("uciok");
}

void SelfPlayLoop::OnSetOption(const std::string& name, const std::string& value,
                               const std::string& context) {
  // The tournament copied its options when "start" made it, so this reaches only the next one.
  options_.SetFromUci(name, value, context);
}

void SelfPlayLoop::OnStart() {
  if (tournament_) return;
  tournament_ = MakeTournament();
  Tournament* tournament = tournament_.get();
  tournament_thread_ = std::make_unique<std::thread>([tournament] {
    try {
      tournament->Run();
    } catch (const std::exception& e) {
      // No caller is left to hand it to: report it as main does and end.
      std::cerr << "Unhandled exception: " << e.what() << std::endl;
      std::abort();
    }
  });
}

void SelfPlayLoop::OnStop() {
  if (!tournament_) return;
  tournament_->StopStartingGames();
  tournament_->JoinWorkers();
}

void SelfPlayLoop::ReportGame(const GameInfo& info) { WriteLines(GameReadyLines(info)); }

void SelfPlayLoop::ReportTournament(const TournamentInfo& info) {
  WriteLine(TournamentStatusLine(info));
}

}  // namespace tamrik
