/*
 * Carries search reports along a chain of responders. A transforming link adjusts the record in
 * place and hands the same object to its parent, until a callback or a forwarder takes it out of
 * the chain.
 */
#include "chess/uciloop/responder.h"

#include <cassert>
#include <utility>

namespace tamrik {

CallbackUciResponder::CallbackUciResponder(BestMoveCallback best_move, ThinkingCallback thinking)
    : best_move_(std::move(best_move)), thinking_(std::move(thinking)) {
  assert(best_move_ && thinking_);
}

void CallbackUciResponder::EmitBestMove(BestMoveInfo& info) { best_move_(info); }

void CallbackUciResponder::EmitThinking(std::vector<ThinkingInfo>& infos) { thinking_(infos); }

NonOwningUciRespondForwarder::NonOwningUciRespondForwarder(UciResponder* target) : target_(target) {
  assert(target_ != nullptr);
}

void NonOwningUciRespondForwarder::EmitBestMove(BestMoveInfo& info) { target_->EmitBestMove(info); }

void NonOwningUciRespondForwarder::EmitThinking(std::vector<ThinkingInfo>& infos) {
  target_->EmitThinking(infos);
}

TransformingUciResponder::TransformingUciResponder(std::unique_ptr<UciResponder> parent)
    : parent_(std::move(parent)) {
  assert(parent_ != nullptr);
}

void TransformingUciResponder::EmitBestMove(BestMoveInfo& info) {
  // Adjusting comes first because the parent reads this same record. The default hook changes
  // nothing, so a subclass overrides only the kind of report it rewrites.
  AdjustBestMove(info);
  parent_->EmitBestMove(info);
}

void TransformingUciResponder::EmitThinking(std::vector<ThinkingInfo>& infos) {
  AdjustThinking(infos);
  parent_->EmitThinking(infos);
}

void TransformingUciResponder::AdjustBestMove(BestMoveInfo&) {}

void TransformingUciResponder::AdjustThinking(std::vector<ThinkingInfo>&) {}

}  // namespace tamrik
