// The "backendbench" mode: times the network backend alone for every batch size up to a limit.
#pragma once

#include <iosfwd>

#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// Registers the mode's options (the backend's, then "threads", "batches", "max-batch-size",
// "fen") in the order of its help text.
void RegisterBackendBenchmarkOptions(OptionsParser& parser);

// Opens the network the options name and prints one line per batch size to `out`. A failure
// (network, weights, FEN) is written to `err` as its message, ends the run and returns false.
bool RunBackendBenchmark(const OptionsDict& options, std::ostream& out, std::ostream& err);

// The mode: options from the command line, output on the standard streams. Returns the exit
// status: 1 when a flag was not understood or the run failed, else 0 (also after "--help").
int BenchmarkBackend();

}  // namespace tamrik
