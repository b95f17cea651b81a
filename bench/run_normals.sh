#!/usr/bin/env bash
# Builds the normals benchmark (Release), runs it and writes its results table into
# bench/README.md. Arguments go to the benchmark binary (--small: the ~10k-triangle meshes;
# --benchmark_filter=Optimize/cad: a subset); with any argument the table is printed only, so the
# README always holds a full run. MODELOPT_BENCH_BUILD chooses the build directory (default
# build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MODELOPT_BENCH_BUILD:-$root/build-bench}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMODELOPT_BUILD_BENCH=ON \
  -DMODELOPT_BUILD_TESTS=OFF -DMODELOPT_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target modelopt_bench_normals -j"$(nproc)"

json="$build/bench_normals.json"
"$build/bench/modelopt_bench_normals" "$@" --benchmark_out="$json" --benchmark_out_format=json
if [ $# -gt 0 ]; then
  python3 "$root/bench/normals_table.py" "$json"
else
  python3 "$root/bench/normals_table.py" "$json" --readme "$root/bench/README.md"
fi
