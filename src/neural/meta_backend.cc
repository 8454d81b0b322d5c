/*
 * Turns the options of a meta-backend into child networks and runs the threads that serve them.
 * ChildrenOf picks the children, MakeChildBackend builds one through the registry and holds its
 * input format against the first child's, and StartWorkers and StopWorkers fill and drain a thread
 * vector. No state is kept here: the vector, mutex, flag and signal belong to the caller.
 */
#include "neural/meta_backend.h"

#include <system_error>

#include "neural/factory.h"
#include "utils/exception.h"

namespace tamrik {

void RequireSameInputFormat(const NetworkIoFormat& kept, const NetworkIoFormat& added) {
  if (kept.input_format == added.input_format) return;
  throw Exception("Incompatible input formats, " + std::to_string(kept.input_format) + " vs " +
                  std::to_string(added.input_format));
}

std::vector<std::pair<std::string, const OptionsDict*>> ChildrenOf(const OptionsDict& options) {
  std::vector<std::pair<std::string, const OptionsDict*>> children;
  for (const std::string& name : options.SubdictionaryNames()) {
    // The pointer leads into `options`, which must therefore outlive the returned list.
    children.emplace_back(name, &options.FindSubdictionary(name));
  }
  if (children.empty()) {
    const std::vector<std::string> names = BackendRegistry::Instance().Names();
    children.emplace_back(names.empty() ? "<none>" : names.front(), &options);
  }
  return children;
}

int ReadWorkerThreads(const OptionsDict& options, const std::string& child) {
  const int threads = options.ReadOr<int>("threads", 1);
  if (threads < 1 || threads > kMaxWorkerThreads) {
    throw Exception("Backend " + child + ": threads must be between 1 and " +
                    std::to_string(kMaxWorkerThreads) + ", not " + std::to_string(threads) + ".");
  }
  return threads;
}

void StartWorkers(std::vector<std::thread>& workers, int count, const std::string& child,
                  const std::function<void()>& body) {
  for (int i = 0; i < count; ++i) {
    try {
      workers.emplace_back(body);
    } catch (const std::system_error& error) {
      throw Exception("Backend " + child + ": cannot start worker thread " + std::to_string(i + 1) +
                      " of " + std::to_string(count) + ": " + error.what());
    }
  }
}

std::unique_ptr<Network> MakeChildBackend(const std::string& name,
                                          const std::optional<pbtamrik::Net>& weights,
                                          const OptionsDict& options, bool first,
                                          NetworkIoFormat& format) {
  const std::string backend = options.ReadOr<std::string>("backend", name);
  std::unique_ptr<Network> child = BackendRegistry::Instance().Make(backend, weights, options);
  if (first) {
    format = child->IoFormat();
  } else {
    RequireSameInputFormat(format, child->IoFormat());
  }
  return child;
}

void StopWorkers(std::mutex& mutex, std::atomic<bool>& abort, std::condition_variable& signal,
                 std::vector<std::thread>& workers) {
  {
    // Without the lock, a worker that had just tested the flag under this mutex but was not yet
    // waiting would miss the notification, and the join below would hang.
    std::lock_guard lock(mutex);
    abort = true;
  }
  signal.notify_all();
  while (!workers.empty()) {
    // Join comes before pop_back, because destroying a thread that is still joinable ends the
    // process.
    workers.back().join();
    workers.pop_back();
  }
}

}  // namespace tamrik
