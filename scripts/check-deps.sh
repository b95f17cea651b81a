#!/usr/bin/env bash
# Fails, with one line naming what is missing, when a package that a CMake file of the project
# requires (find_package or pkg_check_modules with REQUIRED) is not installed by
# scripts/install-deps.sh: listed there, or pulled in by what is listed. Run it after
# install-deps.sh, since the Debian package behind a CMake name is found by the files it installed.
set -euo pipefail
cd "$(dirname "$0")/.."
listed=$(sed -n '/^packages=(/,/^)/p' scripts/install-deps.sh | sed 's/#.*//' | tr ' ()' '\n\n\n' |
  grep -E '^[a-z0-9][a-z0-9.+-]+$' | grep -vx packages || true)
# shellcheck disable=SC2086
closure=$( (echo "$listed"; apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $listed 2>/dev/null) | grep -E '^[a-z0-9]' | sed 's/:.*//' | sort -u)
cmake_files=$(git ls-files '*CMakeLists.txt' '*.cmake')
# shellcheck disable=SC2086
names=$(grep -hE 'find_package\([A-Za-z0-9_]+[^)]*REQUIRED' $cmake_files | sed -E 's/.*find_package\(([A-Za-z0-9_]+).*/\1/' | sort -u)
# shellcheck disable=SC2086
modules=$(grep -hE 'pkg_check_modules\([^)]*REQUIRED' $cmake_files | sed -E 's/.*pkg_check_modules\(([^)]*)\).*/\1/' |
  tr ' ' '\n' | grep -vE '^([A-Z_]+|REQUIRED|IMPORTED_TARGET|QUIET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$' |
  sed -E 's/[<>=].*//' | sort -u)
installed_by_us() { for p in ${1//,/ }; do grep -qx "$p" <<<"$closure" && return 0; done; return 1; }
missing=()
for n in $names; do
  [ "$n" = ModelOptimizer ] && continue  # this project's own package
  l=$(tr 'A-Z' 'a-z' <<<"$n")
  # a package's own config file first; CMake's Find modules (cmake-data) only when none ships one
  pkg=$(dpkg -S "*/${n}Config.cmake" "*/${l}-config.cmake" "*/${n}-config.cmake" "*/${l}Config.cmake" 2>/dev/null |
    head -1 | cut -d: -f1 || true)
  [ -n "$pkg" ] || pkg=$(dpkg -S "*/Find${n}.cmake" 2>/dev/null | head -1 | cut -d: -f1 || true)
  if [ -z "$pkg" ]; then
    missing+=("CMake package $n (no installed Debian package provides it)")
  elif ! installed_by_us "$pkg"; then
    missing+=("$pkg (for CMake package $n)")
  fi
done
for m in $modules; do
  pkg=$(dpkg -S "*/pkgconfig/$m.pc" 2>/dev/null | head -1 | cut -d: -f1 || true)
  if [ -z "$pkg" ]; then
    missing+=("pkg-config module $m (no installed Debian package provides it)")
  elif ! installed_by_us "$pkg"; then
    missing+=("$pkg (for pkg-config module $m)")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "scripts/install-deps.sh does not install: $(IFS=';'; echo "${missing[*]}" | sed 's/;/; /g')" >&2
  exit 1
fi
echo "every package the CMake files require comes from scripts/install-deps.sh"
