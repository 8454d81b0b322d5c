/*
 * Turns the option texts into a ready network. Backends register in a process-wide list kept in
 * order of preference, and declaring the options reads that list for the allowed choices and the
 * default, so registrations must come first. Opening a network then takes a snapshot of the three
 * texts, loads the weights, lets the chosen factory build the network and checks the result before
 * handing it over.
 */
#include "neural/factory.h"

#include <algorithm>

#include "neural/loader.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace tamrik {

const OptionDescriptor BackendRegistry::kWeightsOption(
    "weights", "WeightsFile",
    "Path from which to load network weights.\nSetting it to <autodiscover> makes it search in "
    "./ and ./weights/ subdirectories for the latest (by file date) file which looks like "
    "weights.",
    'w');
const OptionDescriptor BackendRegistry::kBackendOption(
    "backend", "Backend", "Neural network computational backend to use.", 'b');
const OptionDescriptor BackendRegistry::kBackendOptionsOption(
    "backend-opts", "BackendOptions",
    "Parameters of neural network backend. Exact parameters differ per backend.", 'o');

BackendRegistry& BackendRegistry::Instance() {
  // Built on the first call, so a registration running during static initialization finds a
  // constructed registry whatever order the source files initialize in.
  static BackendRegistry registry;
  return registry;
}

void BackendRegistry::Add(const std::string& name, BackendFactory factory, int32_t priority) {
  entries_.push_back({name, std::move(factory), priority});
  // Sorting by name within a priority makes the order independent of the order of registration: b
  // at 10, c at 5 and a at 10 end up as a, b, c. Names are not checked for duplicates.
  std::sort(entries_.begin(), entries_.end(), [](const BackendEntry& a, const BackendEntry& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.name < b.name;
  });
}

std::vector<std::string> BackendRegistry::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const BackendEntry& entry : entries_) names.push_back(entry.name);
  return names;
}

std::unique_ptr<Network> BackendRegistry::Make(const std::string& name,
                                               const std::optional<pbtamrik::Net>& weights,
                                               const OptionsDict& options) const {
  StderrLogMessage(__FILE__, 91) << "Creating backend [" << name << "]...";
  // The first match wins, so of two entries with the same name the one with the higher priority is
  // used.
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const BackendEntry& entry) { return entry.name == name; });
  if (it == entries_.end()) throw Exception("Unknown backend: " + name);
  return it->factory(weights, options);
}

void BackendRegistry::DeclareOptions(OptionsParser& parser) {
  parser.AddOption<StringOption>(kWeightsOption) = "<autodiscover>";
  const std::vector<std::string> names = Instance().Names();
  // The front entry has the highest priority; the placeholder keeps front() from being called on
  // an empty list.
  const std::string default_backend = names.empty() ? "<none>" : names.front();
  parser.AddOption<ChoiceOption>(kBackendOption, names) = default_backend;
  parser.AddOption<StringOption>(kBackendOptionsOption) = "";
}

BackendSelection::BackendSelection(const OptionsDict& options)
    : weights(options.Read<std::string>(BackendRegistry::kWeightsOption)),
      backend(options.Read<std::string>(BackendRegistry::kBackendOption)),
      backend_options(options.Read<std::string>(BackendRegistry::kBackendOptionsOption)) {}

std::optional<pbtamrik::Net> LoadSelectedWeights(const std::string& weights_text) {
  std::string path;
  if (weights_text == "<autodiscover>") {
    path = ScanForWeights();
  } else if (weights_text == "<built in>") {
    path = CommandLineArgs::ProgramPath();
  } else {
    path = weights_text;
    StderrLogMessage(__FILE__, 124) << "Loading weights file from: " << path;
  }
  // Reached when the search found nothing or the option text was empty; the backend's factory then
  // gets no weights and decides what to do.
  if (path.empty()) return std::nullopt;
  return ReadWeightsFile(path);
}

std::unique_ptr<Network> OpenNetwork(const OptionsDict& options) {
  const BackendSelection selection(options);
  const std::optional<pbtamrik::Net> weights = LoadSelectedWeights(selection.weights);

  // A local dictionary on top of the caller's takes the backend's own parameters, so the caller's
  // options stay unchanged.
  OptionsDict backend_options(&options);
  backend_options.MergeFromText(selection.backend_options);
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make(selection.backend, weights, backend_options);
  // A format the encoder does not know would only fail on a search thread, where it ends the
  // process; here it fails the command that opened the network.
  const int32_t input_format = network->IoFormat().input_format;
  if (input_format < 1 || input_format > 3) {
    NamingFile(weights ? weights->file : "", [&] {
      throw Exception("Unsupported input plane encoding " + std::to_string(input_format));
    });
  }
  // Must follow Make, because the factory's reads are what mark entries as used. If this throws,
  // the unique_ptr destroys the finished network.
  backend_options.VerifyAllRead(selection.backend);
  return network;
}

}  // namespace tamrik
