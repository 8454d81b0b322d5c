// The "demux" backend: one caller's computation is split into parts that worker threads
// evaluate at the same time on the child backends.
#include <algorithm>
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

class DemuxingNetwork;

class DemuxingComputation : public NetworkComputation {
 public:
  explicit DemuxingComputation(DemuxingNetwork& network) : network_(network) {}

  void PushInput(BitPlanes&& input) override { inputs_.push_back(std::move(input)); }
  void Evaluate() override;
  // Handed on to every part.
  void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }
  int32_t InputCount() const override { return static_cast<int32_t>(inputs_.size()); }
  float Q(int32_t sample) const override {
    return parts_[sample / part_size_]->Q(sample % part_size_);
  }
  float D(int32_t sample) const override {
    return parts_[sample / part_size_]->D(sample % part_size_);
  }
  float P(int32_t sample, int32_t slot) const override {
    return parts_[sample / part_size_]->P(sample % part_size_, slot);
  }
  float M(int32_t sample) const override {
    return parts_[sample / part_size_]->M(sample % part_size_);
  }

  // Worker side: a new computation of `child` with the samples of the next part, in order.
  // Which part comes next depends only on the order of the calls.
  NetworkComputation* TakeSlice(Network& child) {
    std::lock_guard lock(mutex_);
    parts_.push_back(child.CreateComputation());
    parts_.back()->SetCancelFlag(cancel_);
    const int32_t part = static_cast<int32_t>(parts_.size()) - 1;
    const int32_t end = std::min((part + 1) * part_size_, InputCount());
    for (int32_t i = part * part_size_; i < end; ++i) {
      parts_.back()->PushInput(std::move(inputs_[i]));
    }
    return parts_.back().get();
  }
  // `aborted`: the network was destroyed before it took this part.
  void SliceDone(bool aborted = false) {
    std::lock_guard lock(mutex_);
    aborted_ = aborted_ || aborted;
    // Under the lock: once the caller sees 0 it may destroy this computation.
    if (--pending_ == 0) done_signal_.notify_one();
  }

 private:
  std::vector<BitPlanes> inputs_;
  DemuxingNetwork& network_;
  // Guarded by mutex_ while the parts are taken; read by the caller once pending_ is 0.
  std::vector<std::unique_ptr<NetworkComputation>> parts_;
  std::mutex mutex_;
  std::condition_variable done_signal_;
  int32_t pending_ = 0;   // guarded by mutex_
  bool aborted_ = false;  // guarded by mutex_
  // Set by the caller before the parts are queued.
  int32_t part_size_ = 1;
  const std::atomic<bool>* cancel_ = nullptr;
};

class DemuxingNetwork : public Network {
 public:
  explicit DemuxingNetwork(int32_t minimum_split_size) : minimum_split_size_(minimum_split_size) {}

  ~DemuxingNetwork() override {
    StopWorkers(mutex_, abort_, queue_signal_, workers_);
    for (DemuxingComputation* computation : queue_) computation->SliceDone(/*aborted=*/true);
  }

  void AddChild(const std::string& name, const std::optional<pbtamrik::Net>& weights,
                const OptionsDict& options) {
    const int threads = ReadWorkerThreads(options, name);
    std::unique_ptr<Network> child =
        MakeChildBackend(name, weights, options, children_.empty(), io_format_);
    // Workers read the list of children: it is complete before any part is queued, because
    // computations exist only once the network is built.
    children_.push_back(std::move(child));
    StartWorkers(workers_, threads, name, [this] { ServeParts(); });
  }

  const NetworkIoFormat& IoFormat() const override { return io_format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<DemuxingComputation>(*this);
  }

  int32_t minimum_split_size() const { return minimum_split_size_; }
  int32_t child_count() const { return static_cast<int32_t>(children_.size()); }

  // Called with the computation's mutex held; the network's is taken inside it, never the
  // other way round.
  void Enqueue(DemuxingComputation* computation) {
    std::lock_guard lock(mutex_);
    queue_.push_back(computation);
    queue_signal_.notify_one();
  }

 private:
  void ServeParts() {
    while (!abort_.load(std::memory_order_relaxed)) {
      {
        std::unique_lock lock(mutex_);
        queue_signal_.wait(
            lock, [&] { return abort_.load(std::memory_order_relaxed) || !queue_.empty(); });
        if (abort_.load(std::memory_order_relaxed)) return;
      }
      while (true) {
        DemuxingComputation* computation;
        {
          std::lock_guard lock(mutex_);
          if (queue_.empty()) break;
          computation = queue_.front();
          queue_.pop_front();
        }
        const uint64_t turn = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
        Network& child = *children_[turn % children_.size()];
        computation->TakeSlice(child)->Evaluate();
        computation->SliceDone();
      }
    }
  }

  std::vector<std::unique_ptr<Network>> children_;
  NetworkIoFormat io_format_;
  std::deque<DemuxingComputation*> queue_;  // guarded by mutex_, one entry per part
  const int32_t minimum_split_size_;
  // Picks the child of each part; drawn by all workers without a lock.
  std::atomic<uint64_t> counter_{0};
  // Written under mutex_; also read without it at the top of the workers' loop.
  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::condition_variable queue_signal_;
  std::vector<std::thread> workers_;
};

void DemuxingComputation::Evaluate() {
  const int32_t samples = InputCount();
  if (samples == 0 || (cancel_ && cancel_->load())) return;
  const int32_t children = network_.child_count();
  part_size_ = (samples + children - 1) / children;
  if (part_size_ < network_.minimum_split_size()) {
    part_size_ = std::min(network_.minimum_split_size(), samples);
  }
  const int32_t parts = (samples + part_size_ - 1) / part_size_;
  std::unique_lock lock(mutex_);
  pending_ = parts;
  for (int32_t part = 0; part < parts; ++part) network_.Enqueue(this);
  done_signal_.wait(lock, [&] { return pending_ == 0; });
  if (aborted_) throw Exception("The network was closed before it evaluated the batch.");
}

std::unique_ptr<Network> BuildDemuxBackend(const std::optional<pbtamrik::Net>& weights,
                                           const OptionsDict& options) {
  // Built up child by child, so that a failure stops the workers already started.
  auto network = std::make_unique<DemuxingNetwork>(options.ReadOr<int>("minimum-split-size", 0));
  for (const auto& [name, child_options] : ChildrenOf(options)) {
    network->AddChild(name, weights, *child_options);
  }
  return network;
}

const BackendRegistration kRegistration("demux", BuildDemuxBackend, -1001);

}  // namespace
}  // namespace tamrik
