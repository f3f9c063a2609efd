#!/usr/bin/env bash
# Builds the program and starts it; arguments go to the program (for example --hidden).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target fenu
exec ./build/fenu "$@"
