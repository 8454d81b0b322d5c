// The receivers of a search's reports: the interface, the callback end, the forwarder and the
// base of the links that rewrite records on their way out.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "chess/uciloop/search_reports.h"

namespace tamrik {

// Records are passed by mutable reference: a link may rewrite them before passing them on, and
// the caller's record holds the changes afterwards. The search sends one report at a time.
class UciResponder {
 public:
  virtual ~UciResponder() = default;
  virtual void EmitBestMove(BestMoveInfo& info) = 0;
  virtual void EmitThinking(std::vector<ThinkingInfo>& infos) = 0;
};

using BestMoveCallback = std::function<void(const BestMoveInfo&)>;
using ThinkingCallback = std::function<void(const std::vector<ThinkingInfo>&)>;

// The inner end of a chain: hands the records to callbacks (usually a loop's line writers).
class CallbackUciResponder : public UciResponder {
 public:
  // Both callbacks must be set.
  CallbackUciResponder(BestMoveCallback best_move, ThinkingCallback thinking);

  void EmitBestMove(BestMoveInfo& info) override;
  void EmitThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  const BestMoveCallback best_move_;
  const ThinkingCallback thinking_;
};

// Passes everything to a responder that lives longer than the chain and is owned elsewhere.
class NonOwningUciRespondForwarder : public UciResponder {
 public:
  explicit NonOwningUciRespondForwarder(UciResponder* target);

  void EmitBestMove(BestMoveInfo& info) override;
  void EmitThinking(std::vector<ThinkingInfo>& infos) override;

 private:
  UciResponder* const target_;
};

// A link that adjusts the records, then passes them to its parent, the next link towards the
// output, which it owns.
class TransformingUciResponder : public UciResponder {
 public:
  explicit TransformingUciResponder(std::unique_ptr<UciResponder> parent);

  void EmitBestMove(BestMoveInfo& info) override;
  void EmitThinking(std::vector<ThinkingInfo>& infos) override;

 protected:
  // Both leave the records as they are unless overridden.
  virtual void AdjustBestMove(BestMoveInfo& info);
  virtual void AdjustThinking(std::vector<ThinkingInfo>& infos);

 private:
  const std::unique_ptr<UciResponder> parent_;
};

}  // namespace tamrik
