#!/usr/bin/env bash
# Where one thread of the "blas" backend spends its time: perf samples of cpu_backend_speed's
# --profile mode (the backend alone, evaluating one batch size over and over), grouped into the
# library's products and each step around them. The first seconds, which build the network,
# are not sampled.
#
#   tools/cpu_backend_profile.sh [build-dir] [cpu_backend_speed network and --batches flags]
#   e.g. tools/cpu_backend_profile.sh build/release --filters=128 --blocks=10 --se=32 --batches=8
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
[ -x "$build/cpu_backend_speed" ] || { echo "no $build/cpu_backend_speed: build it first" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 1; }
data=$(mktemp)
trap 'rm -f "$data"' EXIT
perf record -q -D 4000 -o "$data" "$build/cpu_backend_speed" "$@" --profile=14 >/dev/null 2>&1
perf report -i "$data" --no-children --sort dso,symbol -g none 2>/dev/null |
  python3 -c '
import collections, re, sys

groups = collections.OrderedDict((name, 0.0) for name in [
    "products (BLAS library)", "input transform", "output transform", "squeeze-excitation gate",
    "bias and ReLU passes", "expanding the planes", "head steps (policy map, softmax, tanh)",
    "allocation and page faults", "copies", "other"])
for line in sys.stdin:
    match = re.match(r"\s*([\d.]+)%\s+(\S+(?: tid \d+)?)\s+\[.\]\s+(.*)", line)
    if not match:
        continue
    share, dso, symbol = float(match.group(1)), match.group(2), match.group(3)
    if "JIT" in dso or "dnnl" in dso or "gomp" in dso or "openblas" in dso:
        group = "products (BLAS library)"
    elif re.search(r"InputTileRow|InputTransform|InputChannelGroup|TransposeRanks", symbol):
        group = "input transform"
    elif "OutputTileRow" in symbol or "OutputTransform" in symbol:
        group = "output transform"
    elif "SeGate" in symbol or ("libm" in dso and "exp" in symbol):
        group = "squeeze-excitation gate"
    elif "AddBias" in symbol:
        group = "bias and ReLU passes"
    elif "ExpandPlanes" in symbol:
        group = "expanding the planes"
    elif re.search(r"PolicyHead|ValueHead|Softmax|tanh", symbol):
        group = "head steps (policy map, softmax, tanh)"
    elif "kernel" in dso or re.search(r"malloc|free|memalign|_int_|unlink_chunk|operator new|operator delete", symbol):
        group = "allocation and page faults"
    elif re.search(r"memmove|memcpy|memset", symbol):
        group = "copies"
    else:
        group = "other"
    groups[group] += share
total = sum(groups.values()) or 1
for name, share in groups.items():
    print(f"{name:40s} {100 * share / total:5.1f}%")
'
