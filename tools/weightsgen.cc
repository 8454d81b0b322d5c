// Writes a seeded random weights file of a chosen shape, for tests and measurements.
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "testlib/weights_writer.h"

namespace {

constexpr const char* kUsage = R"(usage: weightsgen --out=PATH [options]
  --filters=N          tower channels (8)
  --blocks=N           residual blocks (2)
  --se=N               squeeze-excitation channels in every block (0: none)
  --policy=classical|conv
  --policy-channels=N  (32 classical, 80 convolutional)
  --value=wdl|classical
  --value-channels=N --value-hidden=N
  --moves-left         with a moves-left head
  --input=N            input plane format code (1)
  --no-batch-norm      convolutions without batch-normalisation layers
  --seed=N             (1)
  --pad=BYTES          incompressible padding in the note field
  --gzip               gzip-compress the file
  --append-to=PROGRAM  write a copy of PROGRAM with the weights appended to it
)";

// Returns the exit status so that main can reject bad arguments with a single return Fail(...).
// Status 2 marks a usage error; failures while building or writing the file exit with 1 and don't
// print the usage text.
int Fail(const std::string& message) {
  std::cerr << "weightsgen: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamrik::netgen;
  // Which set a name is in decides its syntax: names here must come without '=', names in the next
  // set must have one. A new option has to be added to one of them or parsing rejects it.
  const std::set<std::string> flags = {"moves-left", "no-batch-norm", "gzip"};
  const std::set<std::string> valued = {
      "out",      "filters",        "blocks",       "se",    "policy", "policy-channels",
      "value",    "value-channels", "value-hidden", "input", "seed",   "pad",
      "append-to"};
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) return Fail("unexpected argument " + arg);
    arg = arg.substr(2);
    const size_t equals = arg.find('=');
    // Without '=', equals is npos and substr takes the whole argument as the key.
    const std::string key = arg.substr(0, equals);
    // Both --gzip=1 and a bare --seed fail here, the first for having a value and the second for
    // lacking one.
    if (equals == std::string::npos ? !flags.count(key) : !valued.count(key)) {
      return Fail("unknown or malformed flag --" + arg);
    }
    // Splitting at the first '=' keeps later ones in the value, so --out=a=b gives "a=b". When an
    // option is repeated, the last one wins.
    args[key] = equals == std::string::npos ? "" : arg.substr(equals + 1);
  }
  if (!args.count("out")) return Fail("--out is required");
  // The fallback applies only when the option is absent. A value with no leading number parses as
  // 0, and "12x" parses as 12.
  auto number = [&](const std::string& key, long fallback) {
    return args.count(key) ? std::strtol(args[key].c_str(), nullptr, 10) : fallback;
  };

  NetShape shape;
  // The fallback is the field's own NetShape default, read before the assignment replaces it.
  shape.filters = static_cast<int>(number("filters", shape.filters));
  shape.blocks = static_cast<int>(number("blocks", shape.blocks));
  shape.se_channels = static_cast<int>(number("se", 0));
  if (args.count("policy")) {
    if (args["policy"] != "classical" && args["policy"] != "conv") return Fail("bad --policy");
    shape.policy = args["policy"] == "conv" ? 2 : 1;
  }
  // Must come after --policy is handled, because the default width depends on the chosen head:
  // --policy=conv alone gives 80 channels.
  shape.policy_channels = static_cast<int>(number("policy-channels", shape.policy == 2 ? 80 : 32));
  if (args.count("value")) {
    if (args["value"] != "wdl" && args["value"] != "classical") return Fail("bad --value");
    shape.value = args["value"] == "wdl" ? 2 : 1;
  }
  shape.value_channels = static_cast<int>(number("value-channels", shape.value_channels));
  shape.value_hidden = static_cast<int>(number("value-hidden", shape.value_hidden));
  shape.moves_left = args.count("moves-left") > 0;
  shape.batch_norm = args.count("no-batch-norm") == 0;
  shape.input_format = static_cast<uint32_t>(number("input", 1));
  // Zero is accepted for blocks and for squeeze-excitation channels, where it means none; the
  // other sizes need at least 1.
  if (shape.filters < 1 || shape.blocks < 0 || shape.se_channels < 0 || shape.policy_channels < 1 ||
      shape.value_channels < 1 || shape.value_hidden < 1) {
    return Fail("sizes must be positive");
  }

  try {
    NetFile file = RandomNet(shape, static_cast<uint64_t>(number("seed", 1)));
    // The note has to be filled before Encode so that the padding ends up in the serialised bytes.
    // Its second argument is fixed, so --seed doesn't affect the padding.
    file.note = RandomBytes(static_cast<size_t>(number("pad", 0)), 7);
    std::string bytes = Encode(file);
    // Compression covers only the encoded weights and comes before appending, so the program copy
    // itself is not compressed.
    if (args.count("gzip")) bytes = Gzip(bytes);
    if (args.count("append-to")) {
      // --out is the destination in both branches; --append-to names the program to copy from.
      AppendToProgramCopy(args["append-to"], args["out"], bytes);
    } else {
      WriteFile(args["out"], bytes);
    }
  } catch (const std::exception& error) {
    std::cerr << "weightsgen: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
