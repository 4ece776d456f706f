#!/usr/bin/env bash
# The main job: builds the release tree, makes a sample data directory with a
# classic keyed file, and shows it through the tools (the server that serves
# such a directory over the network is not built yet).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${TNL_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTNL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
tnlutil="$build/tools/tnlutil/tnlutil"
examples=tools/tnlutil/examples
sample="$build/sample"
mkdir -p "$sample"

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

echo "== sample data in $sample"
"$tnlutil" create "$sample/customers.dat" --schema "$examples/customers.json" --force
while IFS='|' read -r key rest; do
    echo "$(hex "$key") $(hex "$rest")"
done < "$examples/customers.txt" | "$tnlutil" load "$sample/customers.dat"

echo "== tnlutil info"
"$tnlutil" info "$sample/customers.dat"
echo "== tnlutil dump --format text (key 0)"
"$tnlutil" dump "$sample/customers.dat" --format text
echo "== by key 1 (name), numeric field 3 >= 500"
"$tnlutil" dump "$sample/customers.dat" --key 1 --where "3 n>= 500" --format text
echo "== tnlutil check"
"$tnlutil" check "$sample/customers.dat"
