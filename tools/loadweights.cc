// Loads the weights that a weights option text names ("<autodiscover>", "<built in>" or a path)
// as the engine does, and prints what it found and how long reading and conversion took.
#include <chrono>
#include <iostream>

#include "neural/blas/float_weights.h"
#include "neural/factory.h"
#include "utils/commandline.h"
#include "utils/exception.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: loadweights WEIGHTS\n";
    return 2;
  }
  tamrik::CommandLineArgs::Initialize(argc, argv);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  try {
    const Clock::time_point start = Clock::now();
    const std::optional<pbtamrik::Net> net = tamrik::LoadSelectedWeights(argv[1]);
    const Clock::time_point read = Clock::now();
    if (!net) {
      std::cout << "no weights\n";
      return 0;
    }
    const tamrik::FloatNet floats(net->weights);
    const Clock::time_point converted = Clock::now();
    std::cout << "read " << seconds(start, read) << " s, float conversion "
              << seconds(read, converted) << " s, " << floats.residual.size() << " blocks, "
              << floats.input_conv.biases.size() << " filters\n";
  } catch (const tamrik::Exception& error) {
    std::cerr << "loadweights: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
