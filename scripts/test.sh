#!/usr/bin/env bash
# Builds everything from the repo's own files and runs every test: the C++
# units under ctest, then pytest against the installed module.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$REPO_ROOT/scripts/setup.sh"
bash "$REPO_ROOT/scripts/weights.sh"

BUILD_DIR="$REPO_ROOT/build/test"
log "building the C++ tests"
cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -G Ninja -DKAVO_BUILD_TESTS=ON \
      -DKAVO_TEST_PYTHON="$VENV_PY" >/dev/null
cmake --build "$BUILD_DIR"
log "running the C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

log "installing the module into $VENV_DIR"
"$VENV_PY" -m pip install -q --no-build-isolation "$REPO_ROOT"
log "running the Python tests"
cd "$REPO_ROOT"
"$VENV_PY" -m pytest -q tests/python "$@"
