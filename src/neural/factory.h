// The backend registry, the options that select a network, and the factory that opens one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "neural/network.h"
#include "neural/weights_message.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// The weights are empty when no weights file was found or given.
using BackendFactory = std::function<std::unique_ptr<Network>(
    const std::optional<pbtamrik::Net>& weights, const OptionsDict& options)>;

struct BackendEntry {
  std::string name;
  BackendFactory factory;
  int32_t priority;
};

// Filled by the backends' static registrations before main runs, read-only afterwards.
class BackendRegistry {
 public:
  static const OptionDescriptor kWeightsOption;
  static const OptionDescriptor kBackendOption;
  static const OptionDescriptor kBackendOptionsOption;

  // The process-wide registry. Other instances serve only to test the ordering.
  static BackendRegistry& Instance();
  BackendRegistry() = default;

  // Keeps the list ordered by priority descending, then name ascending; the first is the default.
  void Add(const std::string& name, BackendFactory factory, int32_t priority);
  std::vector<std::string> Names() const;
  // Throws "Unknown backend: <name>" when no backend has exactly that name.
  std::unique_ptr<Network> Make(const std::string& name,
                                const std::optional<pbtamrik::Net>& weights,
                                const OptionsDict& options) const;
  // Registers "weights", "backend" and "backend-opts", in this order.
  static void DeclareOptions(OptionsParser& parser);

 private:
  std::vector<BackendEntry> entries_;
};

// One static object beside each backend's code registers it.
struct BackendRegistration {
  BackendRegistration(const std::string& name, BackendFactory factory, int32_t priority) {
    BackendRegistry::Instance().Add(name, std::move(factory), priority);
  }
};

// The three option texts that select a network, exactly as set; a network is opened anew when
// they change.
struct BackendSelection {
  explicit BackendSelection(const OptionsDict& options);
  BackendSelection(std::string weights, std::string backend, std::string backend_options)
      : weights(std::move(weights)),
        backend(std::move(backend)),
        backend_options(std::move(backend_options)) {}

  bool operator==(const BackendSelection&) const = default;

  std::string weights;
  std::string backend;
  std::string backend_options;
};

// The weights that the weights option text names: "<autodiscover>" searches the program's
// directories, "<built in>" reads the program file, any other text is a path; empty when no
// file was found or the text is empty.
std::optional<pbtamrik::Net> LoadSelectedWeights(const std::string& weights_text);

// Reads the weights the options name, makes the backend with the options of "BackendOptions",
// and refuses entries of that text the backend never read and input formats the encoder does
// not know. Failures throw Exception and leave no network behind.
std::unique_ptr<Network> OpenNetwork(const OptionsDict& options);

}  // namespace tamrik
