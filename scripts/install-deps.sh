#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only when missing.
set -euo pipefail
# (The libFuzzer targets also need clang; install it by hand to build them.)
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libssl-dev zlib1g-dev openssl nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
