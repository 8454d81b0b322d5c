// The "multiplexing" backend: the small computations of many callers are queued, and worker
// threads join them into large batches of their child backends.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "neural/factory.h"
#include "neural/meta_backend.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

class MuxingNetwork;

class MuxingComputation : public NetworkComputation {
 public:
  explicit MuxingComputation(MuxingNetwork& network) : network_(network) {}

  void PushInput(BitPlanes&& input) override { inputs_.push_back(std::move(input)); }
  void Evaluate() override;
  void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }
  int32_t InputCount() const override { return static_cast<int32_t>(inputs_.size()); }
  float Q(int32_t sample) const override { return combined_->Q(offset_ + sample); }
  float D(int32_t sample) const override { return combined_->D(offset_ + sample); }
  float P(int32_t sample, int32_t slot) const override {
    return combined_->P(offset_ + sample, slot);
  }
  float M(int32_t sample) const override { return combined_->M(offset_ + sample); }

  const std::atomic<bool>* cancel_flag() const { return cancel_; }

  // Worker side, under the network's mutex: the samples move into `combined`; the entries
  // stay counted.
  void AttachTo(const std::shared_ptr<NetworkComputation>& combined) {
    combined_ = combined;
    offset_ = combined->InputCount();
    for (BitPlanes& input : inputs_) combined->PushInput(std::move(input));
  }
  // `aborted`: the network was destroyed before the computation was served.
  void MarkReady(bool aborted = false) {
    std::lock_guard lock(mutex_);
    ready_ = true;
    aborted_ = aborted;
    // Under the lock: once the caller sees `ready` it may destroy this computation.
    ready_signal_.notify_one();
  }

 private:
  std::vector<BitPlanes> inputs_;
  MuxingNetwork& network_;
  // Written by the worker before `ready_` is set under mutex_, read by the caller after.
  std::shared_ptr<NetworkComputation> combined_;
  int32_t offset_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_signal_;
  bool ready_ = false;    // guarded by mutex_
  bool aborted_ = false;  // guarded by mutex_
  // Set by the caller before it evaluates.
  const std::atomic<bool>* cancel_ = nullptr;
};

class MuxingNetwork : public Network {
 public:
  ~MuxingNetwork() override {
    StopWorkers(mutex_, abort_, queue_signal_, workers_);
    for (MuxingComputation* computation : queue_) computation->MarkReady(/*aborted=*/true);
  }

  void AddChild(const std::string& name, const std::optional<pbtamrik::Net>& weights,
                const OptionsDict& options) {
    const int threads = ReadWorkerThreads(options, name);
    const int max_batch = options.ReadOr<int>("max_batch", 256);
    std::unique_ptr<Network> child =
        MakeChildBackend(name, weights, options, children_.empty(), io_format_);
    Network* const served = child.get();
    children_.push_back(std::move(child));
    StartWorkers(workers_, threads, name,
                 [this, served, max_batch] { ServeQueue(*served, max_batch); });
  }

  const NetworkIoFormat& IoFormat() const override { return io_format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<MuxingComputation>(*this);
  }

  void Enqueue(MuxingComputation* computation) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(computation);
    }
    queue_signal_.notify_one();
  }

 private:
  void ServeQueue(Network& child, int max_batch) {
    std::vector<MuxingComputation*> gathered;
    while (!abort_.load(std::memory_order_relaxed)) {
      std::shared_ptr<NetworkComputation> combined = child.CreateComputation();
      {
        std::unique_lock lock(mutex_);
        queue_signal_.wait(
            lock, [&] { return abort_.load(std::memory_order_relaxed) || !queue_.empty(); });
        if (abort_.load(std::memory_order_relaxed)) return;
        // The oldest is always taken, even alone above the limit; a computation is never split.
        while (!queue_.empty()) {
          MuxingComputation* const next = queue_.front();
          if (combined->InputCount() > 0 &&
              next->InputCount() + combined->InputCount() > max_batch) {
            break;
          }
          queue_.pop_front();
          next->AttachTo(combined);
          gathered.push_back(next);
        }
      }
      // The joined batch may give up only when every caller in it gave up: a search's workers
      // share one flag, so a cancelled search does not wait out its last batch.
      const std::atomic<bool>* cancel = gathered.front()->cancel_flag();
      for (const MuxingComputation* computation : gathered) {
        if (computation->cancel_flag() != cancel) cancel = nullptr;
      }
      combined->SetCancelFlag(cancel);
      combined->Evaluate();
      for (MuxingComputation* computation : gathered) computation->MarkReady();
      gathered.clear();
    }
  }

  std::vector<std::unique_ptr<Network>> children_;
  std::deque<MuxingComputation*> queue_;  // guarded by mutex_
  // Written under mutex_; also read without it at the top of the workers' loop.
  std::atomic<bool> abort_{false};
  NetworkIoFormat io_format_;
  std::mutex mutex_;
  std::condition_variable queue_signal_;
  std::vector<std::thread> workers_;
};

void MuxingComputation::Evaluate() {
  if (cancel_ && cancel_->load()) return;
  network_.Enqueue(this);
  std::unique_lock lock(mutex_);
  ready_signal_.wait(lock, [&] { return ready_; });
  if (aborted_) throw Exception("The network was closed before it evaluated the batch.");
}

std::unique_ptr<Network> BuildMultiplexingBackend(const std::optional<pbtamrik::Net>& weights,
                                                  const OptionsDict& options) {
  // Built up child by child, so that a failure stops the workers already started.
  auto network = std::make_unique<MuxingNetwork>();
  for (const auto& [name, child_options] : ChildrenOf(options)) {
    network->AddChild(name, weights, *child_options);
  }
  return network;
}

const BackendRegistration kRegistration("multiplexing", BuildMultiplexingBackend, -1000);

}  // namespace
}  // namespace tamrik
