#!/usr/bin/env bash
# Builds the weights folder from the registry models (skips when up to date).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ -f "$REPO_ROOT/tools/build_weights.py" ]; then
    "$VENV_PY" "$REPO_ROOT/tools/build_weights.py" --out "$WEIGHTS_DIR" --cache "$CACHE_DIR/downloads"
fi
