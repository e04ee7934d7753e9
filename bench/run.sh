#!/bin/sh
# The end-to-end benchmark: bench/run.sh [--size 256M] [--rounds 5] [--no-frames] [--cpus 2,3]
# TARNSIFT=path/to/tarnsift selects the binary (default build/tarnsift);
# BENCH_WORK selects the work folder (default bench/out/work, on the local disk);
# --cpus (or BENCH_CPUS) holds every command to those processors with taskset.
# Summary on stdout and in bench/out/results.txt.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for tool in python3 tmux grep dd cat cmp sync; do
  command -v "$tool" >/dev/null 2>&1 || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
exec python3 "$here/run_bench.py" "$@"
