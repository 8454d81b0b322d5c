#include "engine/engine_loop.h"

#include "chess/board.h"
#include "chess/uciloop/responder.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/strings.h"

namespace tamrik {

const OptionDescriptor EngineLoop::kLogFileOption{
    "logfile", "LogFile",
    "Write log to that file. Special value <stderr> to output the log to the console.", 'l'};

// The core keeps a reference to the values taken from options_, so options_ must stay declared
// before core_, to be built first and destroyed last.
EngineLoop::EngineLoop()
    : core_(std::make_unique<EngineCore>(
          options_.ValuesFor(""),
          std::make_unique<CallbackUciResponder>(
              [this](const BestMoveInfo& info) { ReportBestMove(info); },
              [this](const std::vector<ThinkingInfo>& infos) { ReportThinking(infos); }))) {
  EngineCore::RegisterOptions(options_);
  options_.AddOption<StringOption>(kLogFileOption);
}

EngineLoop::~EngineLoop() = default;

void EngineLoop::Run() {
  if (!ConfigFileReader::Load()) {
    exit_status_ = 1;
    return;
  }
  if (!options_.ApplyAllFlags()) {
    exit_status_ = options_.FlagsRejected() ? 1 : 0;
    return;
  }
  LogSink::Instance().SetLogFile(options_.ValuesFor("").Read<std::string>(kLogFileOption));
  UciLoop::Run();
}

void EngineLoop::OnUci() {
  WriteIdLines();
  for (const std::string& line : options_.UciOptionLines()) WriteLine(line);
  WriteLine("uciok");
}

void EngineLoop::OnIsReady() {
  // A set-up that failed is reported as "go" reports it, and the host still gets its
  // "readyok": it waits for nothing else.
  try {
    core_->GetReady();
  } catch (const Exception& e) {
    WriteLine(std::string("error ") + e.what());
  }
  WriteLine("readyok");
}

void EngineLoop::OnSetOption(const std::string& name, const std::string& value,
                             const std::string& context) {
  options_.SetFromUci(name, value, context);
  // Read back after each change, so a new log file takes effect at once.
  LogSink::Instance().SetLogFile(options_.ValuesFor("").Read<std::string>(kLogFileOption));
}

void EngineLoop::OnUciNewGame() { core_->BeginNewGame(); }

void EngineLoop::OnPosition(const std::string& fen, const std::vector<std::string>& moves) {
  core_->StorePosition(fen.empty() ? kInitialFen : fen, moves);
}

void EngineLoop::OnGo(const GoRequest& request) { core_->StartSearch(request); }

void EngineLoop::OnStop() { core_->StopSearch(); }

void EngineLoop::OnCommandFailed(const std::string& line, const std::string& message) {
  // A host that sent "ponderhit", however spelt, waits for the answer of its "go ponder"; the
  // ponder search would hold it back until a "stop" that never comes.
  const std::vector<std::string> words = SplitWords(line);
  if (!words.empty() && words.front() == "ponderhit" && core_->EndPondering()) {
    WriteLines(FailedGoReply(message));
    return;
  }
  UciLoop::OnCommandFailed(line, message);
}

void EngineLoop::OnPonderHit() {
  // The ponder search is gone once its successor is tried: a failure must still answer the
  // "go ponder" that started it.
  try {
    core_->PonderHit();
  } catch (const Exception& e) {
    WriteLines(FailedGoReply(e.what()));
  }
}

}  // namespace tamrik
