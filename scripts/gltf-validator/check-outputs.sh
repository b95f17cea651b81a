#!/usr/bin/env bash
# Writes the bundled example and every Debian Assimp test model that converts as .glb and as .gltf
# with the given modelopt, and runs the pinned Khronos glTF-Validator over every file written.
# Fails when the validator reports any error.
#   bash scripts/gltf-validator/check-outputs.sh build/tools/modelopt [WORKDIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
modelopt=$(realpath "$1")
work=${2:-$(mktemp -d)}
models=/usr/share/assimp/models
[ -d "$here/node_modules/gltf-validator" ] || (cd "$here" && npm ci --no-audit --no-fund --silent)
mkdir -p "$work"
{
  echo "$here/../../examples/bracket.obj"
  echo "$here/../../examples/bracket.stl"
  find "$models" -type f ! -path '*/ReferenceImages/*' ! -path '*/invalid/*' | sort
} > "$work/inputs.txt"
: > "$work/written.txt"
n=0
converted=0
while IFS= read -r input; do
  n=$((n + 1))
  for ext in glb gltf; do
    out="$work/$n/model.$ext"
    mkdir -p "$work/$n"
    # a file Assimp cannot read, or that modelopt refuses, is no glTF output to check
    if "$modelopt" "$input" -o "$out" -q --timeout 20 2>/dev/null; then
      echo "$out" >> "$work/written.txt"
      converted=$((converted + 1))
    fi
  done
done < "$work/inputs.txt"
echo "$converted glTF files written from $n inputs"
node "$here/validate.js" --list "$work/written.txt"
