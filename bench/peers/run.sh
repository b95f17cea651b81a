#!/bin/bash
# The crease-aware peers on the quality benchmark's own shapes: writes them as OBJ (a group per CAD
# face) and STL soup (modelopt_bench_quality --dump), has three.js, Assimp and Blender smooth them
# at the crease angle 40, and the modelopt tool itself at its defaults (rows "modelopt") and with
# --weights flat (rows "modelopt_flat"), and
# scores their normals with the benchmark's statistics (--peers).
# Needs a bench build (MODELOPT_BUILD_BENCH=ON, targets modelopt_bench_quality,
# modelopt_bench_peer_assimp and modelopt), node and npm (three.js is installed here from
# package-lock.json), and Blender 3.4 (Debian's `blender`), which is skipped when it is missing.
# Not part of CI.
#   bench/peers/run.sh [BUILD_DIR]     (default build-bench; a few seconds, Blender's start included)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-bench}
angle=40
shapes=$(mktemp -d)
trap 'rm -rf "$shapes"' EXIT

"$build/bench/modelopt_bench_quality" --dump "$shapes"
"$build/bench/modelopt_bench_peer_assimp" "$angle" "$shapes"/*.obj "$shapes"/*.stl 2>/dev/null
[ -d "$here/node_modules/three" ] || (cd "$here" && npm ci --no-audit --no-fund >/dev/null)
node "$here/three_normals.mjs" "$angle" "$shapes"/*.obj "$shapes"/*.stl
if command -v blender >/dev/null; then
  blender -b --factory-startup --python "$here/blender_normals.py" -- "$angle" "$shapes"/*.obj "$shapes"/*.stl \
    >/dev/null 2>&1
else
  echo "blender not found: its rows are left out" >&2
fi
for file in "$shapes"/*.obj "$shapes"/*.stl; do
  "$build/tools/modelopt" -q "$file" -o "$shapes/written.obj"
  python3 "$here/obj_corners.py" "$shapes/written.obj" "$file.modelopt.txt"
  "$build/tools/modelopt" -q --weights flat "$file" -o "$shapes/written.obj" -f
  python3 "$here/obj_corners.py" "$shapes/written.obj" "$file.modelopt_flat.txt"
  rm -f "$shapes/written.obj"
done
"$build/bench/modelopt_bench_quality" --peers "$shapes"
