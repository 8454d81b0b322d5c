// The "check" backend: serves the search from a working child and, for a random share of
// the computations, compares its results with a reference child's and logs the outcome.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "chess/policy_table.h"
#include "neural/factory.h"
#include "neural/meta_backend.h"
#include "utils/histogram.h"
#include "utils/logging.h"
#include "utils/random.h"

namespace tamrik {
namespace {

// Two child networks are built from the first two option groups, and a random draw for each new
// computation decides whether the caller gets a plain working computation or a pair wrapped in
// CheckComputation. The pair receives identical samples, evaluates one child after the other on
// the caller's thread and then compares outputs in the one mode chosen at construction. Readers
// answer from the working child alone, so a mismatch shows up in the log and leaves the search's
// numbers untouched. Settings and children are fixed once the network is built, and its
// computations refer back to them.
enum class CheckMode { kCheck = 0, kDisplay = 1, kHistogram = 2 };

struct CheckSettings {
  CheckMode mode = CheckMode::kCheck;
  double atol = 1e-5;
  double rtol = 1e-4;
};

// "%.1e": one digit after the point, as in 1.0e-04.
std::string Scientific(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", value);
  return text;
}

// Keeps the two maxima separately, so the pair behind the largest absolute error need not be the
// one behind the largest relative error.
struct ErrorTracker {
  void Add(double a, double b) {
    const double error = std::fabs(a - b);
    max_absolute = std::max(max_absolute, error);
    const double magnitude = std::max(std::fabs(a), std::fabs(b));
    // The error is divided by the larger magnitude, which treats both sides alike: 0.5 against 0.4
    // gives 0.1 absolute and 0.2 relative. Two zeros would divide by zero, so they count as no
    // error.
    const double relative = magnitude != 0.0 ? error / magnitude : 0.0;
    max_relative = std::max(max_relative, relative);
  }
  void Log(const std::string& label) const {
    StderrLogMessage(__FILE__, 192) << label << ": absolute: " << Scientific(max_absolute)
                                    << ", relative: " << Scientific(max_relative) << ".";
  }

  double max_absolute = 0.0;
  double max_relative = 0.0;
};

class CheckComputation : public NetworkComputation {
 public:
  CheckComputation(const CheckSettings& settings, std::unique_ptr<NetworkComputation> working,
                   std::unique_ptr<NetworkComputation> reference)
      : settings_(settings), working_(std::move(working)), reference_(std::move(reference)) {}
  ~CheckComputation() override {
    reference_.reset();
    working_.reset();
  }

  void PushInput(BitPlanes&& input) override {
    // The copy has to come first, because the next line moves the planes out of `input`.
    working_->PushInput(BitPlanes(input));
    reference_->PushInput(std::move(input));
  }

  void Evaluate() override {
    working_->Evaluate();
    // The caller waits for both children in turn, so a checked batch takes the time of the two
    // evaluations together plus the comparison.
    reference_->Evaluate();
    // A cancelled pair may have given up at different layers: nothing to compare.
    if (cancel_ && cancel_->load()) return;
    switch (settings_.mode) {
      case CheckMode::kCheck:
        VerifyBatch();
        break;
      case CheckMode::kDisplay:
        ReportMaxErrors();
        break;
      case CheckMode::kHistogram:
        ReportHistogram();
        break;
    }
  }

  void SetCancelFlag(const std::atomic<bool>* cancel) override {
    cancel_ = cancel;
    working_->SetCancelFlag(cancel);
    reference_->SetCancelFlag(cancel);
  }

  // The readers below forward to the working child only; reference results are used solely by the
  // comparison methods.
  int32_t InputCount() const override { return working_->InputCount(); }
  float Q(int32_t sample) const override { return working_->Q(sample); }
  float D(int32_t sample) const override { return working_->D(sample); }
  float P(int32_t sample, int32_t slot) const override { return working_->P(sample, slot); }
  float M(int32_t sample) const override { return working_->M(sample); }

 private:
  // The looser of the two limits applies. With the defaults, 0.5 against 0.50004 differs by 4e-5
  // and passes, since the relative limit is about 5e-5; below a magnitude of 0.1 the absolute
  // limit of 1e-5 takes over. A NaN on either side makes the comparison false and so counts as a
  // mismatch.
  bool WithinTolerance(double a, double b) const {
    return std::fabs(a - b) <=
           std::max(settings_.atol, settings_.rtol * std::max(std::fabs(a), std::fabs(b)));
  }

  void VerifyBatch() const {
    const int32_t samples = InputCount();
    bool value_ok = true;
    // One mismatch settles the verdict, so the scan stops there. An empty batch skips both loops
    // and is logged as passed.
    for (int32_t i = 0; i < samples && value_ok; ++i) {
      value_ok = WithinTolerance(working_->Q(i), reference_->Q(i));
    }
    bool policy_ok = true;
    for (int32_t i = 0; i < samples && policy_ok; ++i) {
      for (int32_t slot = 0; slot < kPolicySlots; ++slot) {
        // The `&& policy_ok` keeps an earlier failure from being overwritten by a later slot that
        // matches. The remaining slots of that sample are still compared; the outer loop then
        // ends.
        policy_ok = WithinTolerance(working_->P(i, slot), reference_->P(i, slot)) && policy_ok;
      }
    }
    const std::string failed = "*** ERROR check failed for a batch of " + std::to_string(samples);
    if (value_ok && policy_ok) {
      StderrLogMessage(__FILE__, 131) << "Check passed for a batch of " << samples << ".";
    } else if (!value_ok && !policy_ok) {
      StderrLogMessage(__FILE__, 136) << failed << " both value and policy incorrect.";
    } else if (!value_ok) {
      StderrLogMessage(__FILE__, 142) << failed << " value incorrect (but policy ok).";
    } else {
      StderrLogMessage(__FILE__, 147) << failed << " policy incorrect (but value ok).";
    }
  }

  void ReportMaxErrors() const {
    const int32_t samples = InputCount();
    ErrorTracker value;
    ErrorTracker policy;
    for (int32_t i = 0; i < samples; ++i) {
      value.Add(working_->Q(i), reference_->Q(i));
      for (int32_t slot = 0; slot < kPolicySlots; ++slot) {
        policy.Add(working_->P(i, slot), reference_->P(i, slot));
      }
    }
    StderrLogMessage(__FILE__, 225) << "maximum error for a batch of " << samples << ":";
    value.Log("  value");
    policy.Log("  policy");
  }

  void ReportHistogram() const {
    const int32_t samples = InputCount();
    LogHistogram histogram;
    for (int32_t i = 0; i < samples; ++i) {
      // The difference is reference minus working, positive when the reference is larger, and the
      // cast makes the subtraction run in double. Value and policy share one histogram, with 1 +
      // kPolicySlots entries per sample.
      histogram.Count(static_cast<double>(reference_->Q(i)) - working_->Q(i));
      for (int32_t slot = 0; slot < kPolicySlots; ++slot) {
        histogram.Count(static_cast<double>(reference_->P(i, slot)) - working_->P(i, slot));
      }
    }
    StderrLogMessage(__FILE__, 171) << "Absolute error histogram for a batch of " << samples;
    histogram.Print();
  }

  // Refers to the settings inside the CheckNetwork, which is valid because a network outlives its
  // computations.
  const CheckSettings& settings_;
  std::unique_ptr<NetworkComputation> working_;
  std::unique_ptr<NetworkComputation> reference_;
  // Null until SetCancelFlag is called, hence the null test in Evaluate.
  const std::atomic<bool>* cancel_ = nullptr;
};

class CheckNetwork : public Network {
 public:
  CheckNetwork(const std::optional<pbtamrik::Net>& weights, const OptionsDict& options) {
    const std::string mode = options.ReadOr<std::string>("mode", "check");
    // Any other text, a misspelled mode included, leaves the default kCheck in place.
    if (mode == "display") settings_.mode = CheckMode::kDisplay;
    if (mode == "histo") settings_.mode = CheckMode::kHistogram;
    settings_.atol = options.ReadFloatOr("atol", 1e-5f);
    settings_.rtol = options.ReadFloatOr("rtol", 1e-4f);

    // The children's options are read in place, so that the unread-option check sees them.
    const std::vector<std::string> groups = options.SubdictionaryNames();
    // A named local because both references below may bind to it and are used until the children
    // are made.
    const OptionsDict no_options;
    const OptionsDict& working_options =
        groups.size() > 0 ? options.FindSubdictionary(groups[0]) : no_options;
    const OptionsDict& reference_options =
        groups.size() > 1 ? options.FindSubdictionary(groups[1]) : no_options;
    // A group's own name doubles as the backend name unless it sets "backend". Without groups the
    // pair is opencl and eigen; with a single group, that one is the working child and eigen the
    // reference.
    const std::string working_name = working_options.ReadOr<std::string>(
        "backend", groups.size() > 0 ? groups[0] : std::string("opencl"));
    const std::string reference_name = reference_options.ReadOr<std::string>(
        "backend", groups.size() > 1 ? groups[1] : std::string("eigen"));
    if (groups.size() > 2) {
      StderrLogMessage(__FILE__, 285) << "Warning, cannot check more than two backends";
      // Ignored as the warning says, so that the unread-option check does not refuse them.
      for (size_t i = 2; i < groups.size(); ++i) options.FindSubdictionary(groups[i]).MarkAllRead();
    }
    StderrLogMessage(__FILE__, 288) << "Working backend set to " << working_name << ".";
    StderrLogMessage(__FILE__, 289) << "Reference backend set to " << reference_name << ".";

    working_ = BackendRegistry::Instance().Make(working_name, weights, working_options);
    reference_ = BackendRegistry::Instance().Make(reference_name, weights, reference_options);
    io_format_ = working_->IoFormat();
    // Each position is encoded once and the same planes go to both children, so their input
    // formats have to agree.
    RequireSameInputFormat(io_format_, reference_->IoFormat());
    freq_ = options.ReadFloatOr("freq", 0.2f);

    switch (settings_.mode) {
      case CheckMode::kCheck:
        StderrLogMessage(__FILE__, 303)
            << "Check mode: check only with relative tolerance " << Scientific(settings_.rtol)
            << ", absolute tolerance " << Scientific(settings_.atol) << ".";
        break;
      case CheckMode::kDisplay:
        StderrLogMessage(__FILE__, 309) << "Check mode: error display.";
        break;
      case CheckMode::kHistogram:
        StderrLogMessage(__FILE__, 312) << "Check mode: histogram.";
        break;
    }
    char rate[32];
    // Rounded to a whole percent for the log only: 0.2 prints as 20, while 0.004 prints as 0 and
    // still checks some computations.
    std::snprintf(rate, sizeof rate, "%.0f", freq_ * 100);
    StderrLogMessage(__FILE__, 315) << "Check rate: " << rate << "%.";
  }

  ~CheckNetwork() override {
    reference_.reset();
    working_.reset();
  }

  const NetworkIoFormat& IoFormat() const override { return io_format_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // The draw may reach 1.0 itself, so a share of 1 checks without asking it.
    const double draw = RandomSource::Instance().UniformDouble(1.0);
    // With a share of 0.2, a draw of 0.1 gives a checked pair and 0.7 a plain working computation,
    // which bypasses this backend from then on. The draw covers the whole batch, not single
    // samples.
    if (draw >= freq_ && freq_ < 1.0) return working_->CreateComputation();
    auto working = working_->CreateComputation();
    auto reference = reference_->CreateComputation();
    return std::make_unique<CheckComputation>(settings_, std::move(working), std::move(reference));
  }

 private:
  CheckSettings settings_;
  double freq_ = 0.2;
  std::unique_ptr<Network> working_;
  std::unique_ptr<Network> reference_;
  NetworkIoFormat io_format_;
};

// If the constructor throws, for instance while making the reference child, the members already
// constructed are destroyed, so a working child built by then is released.
std::unique_ptr<Network> BuildCheckBackend(const std::optional<pbtamrik::Net>& weights,
                                           const OptionsDict& options) {
  return std::make_unique<CheckNetwork>(weights, options);
}

const BackendRegistration kRegistration("check", BuildCheckBackend, -800);

}  // namespace
}  // namespace tamrik
