#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need. As root it calls apt-get
# directly; otherwise it asks sudo for the install (nothing is asked when every package is there).
set -euo pipefail
packages=(
  build-essential cmake pkg-config git clang-format
  libogre-1.12-dev libgtest-dev libgmock-dev libbenchmark-dev
  libassimp-dev libopenmesh-dev libmeshoptimizer-dev libtinyobjloader-dev
  libcli11-dev nlohmann-json3-dev libspng-dev libstb-dev fonts-dejavu-core
  clang-14 libclang-rt-14-dev valgrind python3
  assimp-testmodels
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm run the pinned glTF validator in CI (scripts/gltf-validator/); a machine that has
# them from elsewhere keeps its own
command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
