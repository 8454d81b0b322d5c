#include "selfplay/loop.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "utils/exception.h"
#include "utils/stop_signals.h"

namespace tamrik {

const OptionDescriptor SelfPlayLoop::kInteractiveOption{
    "interactive", "", "Run in interactive mode with UCI-like interface."};

SelfPlayLoop::SelfPlayLoop() = default;

SelfPlayLoop::~SelfPlayLoop() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(tournament_mutex_);
    if (tournament_) tournament_->Abort();
    thread = std::move(tournament_thread_);
  }
  if (thread) thread->join();
  tournament_.reset();
}

void SelfPlayLoop::Run() {
  Tournament::RegisterOptions(options_);
  options_.AddOption<BoolOption>(kInteractiveOption) = false;
  if (!options_.ApplyAllFlags()) {
    exit_status_ = options_.FlagsRejected() ? 1 : 0;
    return;
  }
  CatchStopSignals();
  if (options_.ValuesFor("").Read<bool>(kInteractiveOption)) {
    {
      const StopSignalWatcher watcher([this] { EndInteractiveBySignal(ReceivedStopSignal()); });
      UciLoop::Run();
    }
    // A signal that came as the commands ended may have found the watcher gone.
    if (const int signal = ReceivedStopSignal(); signal != 0) EndInteractiveBySignal(signal);
    return;
  }
  WriteIdLines();
  std::unique_ptr<Tournament> tournament = MakeTournament();
  {
    // A failed game leaves Run once every game has ended and every training file is whole or
    // gone; main reports it as the failure of the mode.
    const StopSignalWatcher watcher([&tournament] { tournament->Abort(); });
    tournament->Run();
  }
  tournament.reset();
  if (const int signal = ReceivedStopSignal(); signal != 0) EndByStopSignal(signal);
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
  {
    std::lock_guard lock(tournament_mutex_);
    if (tournament_) {
      throw Exception("Cannot set " + name +
                      ": the tournament has started and read its options already");
    }
  }
  options_.SetFromUci(name, value, context);
}

void SelfPlayLoop::OnStart() {
  std::lock_guard lock(tournament_mutex_);
  if (tournament_) throw Exception("The tournament has started already: one runs per process");
  tournament_ = MakeTournament();
  Tournament* tournament = tournament_.get();
  tournament_thread_ = std::make_unique<std::thread>([this, tournament] {
    try {
      tournament->Run();
    } catch (const Exception& e) {
      // The other games have ended and no training file is left cut short: the tournament
      // is over, and the mode reports the failure when it ends. The status is set first, so
      // that a "quit" sent on seeing the line finds it.
      exit_status_ = 1;
      WriteLine(std::string("error ") + e.what());
    } catch (const std::exception& e) {
      // No caller is left to hand it to: report it as main does and end.
      std::cerr << "Unhandled exception: " << e.what() << std::endl;
      std::abort();
    }
  });
}

void SelfPlayLoop::OnStop() {
  Tournament* tournament;
  {
    std::lock_guard lock(tournament_mutex_);
    tournament = tournament_.get();
  }
  if (tournament == nullptr) return;
  // Outside the lock: the running games may take long to end, and a signal must still reach
  // them. The tournament stays until the loop ends.
  tournament->StopStartingGames();
  tournament->JoinWorkers();
}

void SelfPlayLoop::EndInteractiveBySignal(int signal) {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(tournament_mutex_);
    if (tournament_) tournament_->Abort();
    thread = std::move(tournament_thread_);
  }
  // Run returns once every game has ended: no training file is open any more.
  if (thread) thread->join();
  EndByStopSignal(signal);
}

void SelfPlayLoop::ReportGame(const GameInfo& info) { WriteLines(GameReadyLines(info)); }

void SelfPlayLoop::ReportTournament(const TournamentInfo& info) {
  WriteLine(TournamentStatusLine(info));
}

}  // namespace tamrik
