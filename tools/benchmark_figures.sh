#!/usr/bin/env bash
# The speed figures of the two benchmark modes: search nodes/s on the random backend for 1, 2, 4
# and 8 threads, and the backend throughput curve of "blas" and "eigen" on a generated 128x10
# network with 32-channel squeeze-excitation, for batch sizes 1 to 256.
#
#   tools/benchmark_figures.sh BUILD_DIR [MOVETIME_MS] [POSITIONS] [BATCHES]
#
# The defaults (3000 ms on 10 positions, 20 batches a size) keep a run near six minutes; the
# modes' own defaults (10000 ms on 34 positions, 100 batches) give the same figures more slowly.
set -euo pipefail
build=${1:?usage: tools/benchmark_figures.sh BUILD_DIR [MOVETIME_MS] [POSITIONS] [BATCHES]}
movetime=${2:-3000}
positions=${3:-10}
batches=${4:-20}
vardel="$build/vardel"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "benchmark --backend=random --movetime=$movetime --num-positions=$positions"
for threads in 1 2 4 8; do
  nps=$("$vardel" benchmark --backend=random --threads=$threads --movetime="$movetime" \
        --num-positions="$positions" 2>/dev/null | sed -n 's/^Nodes\/second    : //p')
  printf '  threads %d: %s nodes/s\n' "$threads" "$nps"
done

weights="$tmp/128x10-se.pb.gz"
"$build/weightsgen" --out="$weights" --filters=128 --blocks=10 --se=32 --gzip >/dev/null
for backend in blas eigen; do
  echo "backendbench --backend=$backend (128x10, SE), $batches batches a size: size, ms, nps"
  "$vardel" backendbench --backend="$backend" --weights="$weights" --batches="$batches" \
      --max-batch-size=256 2>/dev/null |
    sed -n 's/^Benchmark batch size \([0-9]*\) with inference average time \(.*\)ms - throughput \(.*\) nps\.$/  \1 \2 \3/p' ||
    echo "  (backend $backend not available)"
done
