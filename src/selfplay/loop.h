// The "selfplay" mode: one tournament run to its end, or driven by UCI-like commands.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chess/uciloop/uciloop.h"
#include "selfplay/tournament.h"
#include "utils/optionsparser.h"

namespace tamrik {

class SelfPlayLoop : public UciLoop {
 public:
  static const OptionDescriptor kInteractiveOption;

  SelfPlayLoop();
  // Aborts a running tournament and joins its thread.
  ~SelfPlayLoop() override;

  // Registers the options and applies the command-line flags; then plays the tournament, or
  // with "interactive" reads commands until "quit" or the end of input. SIGINT and SIGTERM
  // stop the games, and the process then ends by the signal.
  void Run() override;
  // 1 when a flag was not understood, or when a game of the interactive tournament failed (a
  // training file could not be written).
  int exit_status() const { return exit_status_; }

  void OnUci() override;
  // Refused once a tournament has started: it has read the options, and no other follows.
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  // One tournament per process: a second "start" is refused.
  void OnStart() override;
  void OnStop() override;

  void ReportGame(const GameInfo& info);
  void ReportTournament(const TournamentInfo& info);

 private:
  std::unique_ptr<Tournament> MakeTournament();
  // Aborts the interactive tournament, waits for its games to end and ends the process by the
  // signal. On the signal watcher's thread, or on the command thread once the commands ended.
  void EndInteractiveBySignal(int signal);

  // Command thread only.
  OptionsParser options_;
  // Set by the command thread, or by the tournament thread when a game fails.
  std::atomic<int> exit_status_{0};
  // Guards the two members below against the signal watcher.
  std::mutex tournament_mutex_;
  // Made by the first successful "start" on the command thread and kept until the loop ends.
  std::unique_ptr<Tournament> tournament_;
  // Joined by whoever takes it out.
  std::unique_ptr<std::thread> tournament_thread_;
};

}  // namespace tamrik
