#!/usr/bin/env bash
# Times loading a generated 20x256 network (about 100 MB gzip) against zcat of the same file.
# usage: tools/weights_load_speed.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: weights_load_speed.sh BUILD_DIR}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/weightsgen" --out="$dir/net.pb.gz" --filters=256 --blocks=20 --se=32 --gzip \
  --pad=40000000 --seed=3
ls -l "$dir/net.pb.gz" | awk '{printf "file: %.1f MB gzip\n", $5 / 1e6}'
best() {  # the fastest of three runs, in seconds
  local t best=
  for _ in 1 2 3; do
    t=$( { /usr/bin/time -f %e "$@" >/dev/null; } 2>&1 | tail -1)
    best=$(python3 -c "print(min(float('$t'), float('${best:-1e9}')))")
  done
  echo "$best"
}
zcat_time=$(best zcat "$dir/net.pb.gz")
"$build/loadweights" "$dir/net.pb.gz" >/dev/null 2>&1  # warms the page cache
load_line=$("$build/loadweights" "$dir/net.pb.gz")
read_time=$(echo "$load_line" | awk '{print $2}')
echo "zcat: $zcat_time s"
python3 -c "print('ReadWeightsFile / zcat = %.2f' % ($read_time / $zcat_time))"
