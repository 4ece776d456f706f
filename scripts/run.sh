#!/usr/bin/env bash
# The main job: builds the release tree and shows what the tools offer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${TNL_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTNL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "built: $build/tnlio/libtnlio.so"
if [ -x "$build/tools/tnlutil/tnlutil" ]; then
    "$build/tools/tnlutil/tnlutil" --help
fi
