// What the meta-backends share: their children's options, thread counts and input formats.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "neural/network.h"
#include "neural/weights_message.h"
#include "utils/optionsdict.h"

namespace tamrik {

// Throws "Incompatible input formats, <kept> vs <added>"; moves-left formats may differ.
void RequireSameInputFormat(const NetworkIoFormat& kept, const NetworkIoFormat& added);

// Makes the backend of one child (its "backend" option, else its name). The first child's input
// format becomes `format`; every later child must take the same input.
std::unique_ptr<Network> MakeChildBackend(const std::string& name,
                                          const std::optional<pbtamrik::Net>& weights,
                                          const OptionsDict& options, bool first,
                                          NetworkIoFormat& format);

// The children that the backend options describe, by name with their options, in name order:
// one per group, read in place; without groups one child of the first registered backend that
// reads the meta-backend's own options.
std::vector<std::pair<std::string, const OptionsDict*>> ChildrenOf(const OptionsDict& options);

// A child's "threads" (default 1), refused below 1 (no worker would ever serve it) and above
// kMaxWorkerThreads.
constexpr int kMaxWorkerThreads = 256;
int ReadWorkerThreads(const OptionsDict& options, const std::string& child);

// Adds `count` threads running `body` to `workers`. A thread that the system refuses is an
// Exception; the workers started so far stay in `workers` for their owner to stop and join.
void StartWorkers(std::vector<std::thread>& workers, int count, const std::string& child,
                  const std::function<void()>& body);

// Sets `abort` under `mutex`, wakes every worker waiting on `signal` and joins them all; the
// owner then fails whatever is still queued.
void StopWorkers(std::mutex& mutex, std::atomic<bool>& abort, std::condition_variable& signal,
                 std::vector<std::thread>& workers);

}  // namespace tamrik
