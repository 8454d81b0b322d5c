// The UCI engine mode: its options, the start-up order of configuration file, flags and log,
// and the commands, which it hands to its EngineCore.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chess/uciloop/uciloop.h"
#include "engine/engine_core.h"
#include "utils/optionsparser.h"

namespace tamrik {

class EngineLoop : public UciLoop {
 public:
  static const OptionDescriptor kLogFileOption;

  EngineLoop();
  ~EngineLoop() override;

  void Run() override;
  // 0 after a normal run; 1 when the configuration file or the flags kept the loop from
  // running for a reason other than a help request.
  int exit_status() const { return exit_status_; }

  void OnUci() override;
  void OnIsReady() override;
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override;
  void OnUciNewGame() override;
  void OnPosition(const std::string& fen, const std::vector<std::string>& moves) override;
  void OnGo(const GoRequest& request) override;
  void OnStop() override;
  void OnPonderHit() override;
  void OnCommandFailed(const std::string& line, const std::string& message) override;

 private:
  OptionsParser options_;
  std::unique_ptr<EngineCore> core_;
  int exit_status_ = 0;
};

}  // namespace tamrik
