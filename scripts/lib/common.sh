# Shared by the scripts: where the repository is, and installing missing Debian packages.
# shellcheck shell=bash

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Packages every build needs.
BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libmeshoptimizer-dev nlohmann-json3-dev libmimalloc-dev)
# Packages of the fuzz targets (libFuzzer ships with clang's runtime).
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# ensure_packages PKG...: installs the packages that are not installed yet; does nothing (and needs
# no network) when all are present. Uses sudo when not run as root.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

jobs_count() {
  nproc 2>/dev/null || echo 2
}
