// The "selfplay" mode: one tournament run to its end, or driven by UCI-like commands.
#pragma once

#include <memory>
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
  // with "interactive" reads commands until "quit" or the end of input.
  void Run() override;
  // 1 when a flag was not understood, as in the other modes.
  int exit_status() const { return exit_status_; }

  void OnUci() override;
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  void OnStart() override;
  void OnStop() override;

  void ReportGame(const GameInfo& info);
  void ReportTournament(const TournamentInfo& info);

 private:
  std::unique_ptr<Tournament> MakeTournament();

  // Command thread only.
  OptionsParser options_;
  int exit_status_ = 0;
  // Made by the first successful "start" on the command thread and kept until the loop ends.
  std::unique_ptr<Tournament> tournament_;
  std::unique_ptr<std::thread> tournament_thread_;
};

}  // namespace tamrik
