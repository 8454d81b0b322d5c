// Loads a weights file as the engine does and prints how long reading and conversion took.
#include <chrono>
#include <iostream>

#include "neural/blas/float_weights.h"
#include "neural/loader.h"
#include "utils/exception.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: loadweights FILE\n";
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  try {
    const Clock::time_point start = Clock::now();
    const pbtamrik::Net net = tamrik::ReadWeightsFile(argv[1]);
    const Clock::time_point read = Clock::now();
    const tamrik::FloatNet floats(net.weights);
    const Clock::time_point converted = Clock::now();
    std::cout << "read " << seconds(start, read) << " s, float conversion "
              << seconds(read, converted) << " s, " << floats.residual.size() << " blocks\n";
  } catch (const tamrik::Exception& error) {
    std::cerr << "loadweights: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
