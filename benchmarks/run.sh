#!/usr/bin/env bash
# Builds the benchmarks and runs them: the C++ hot paths on a 1920 x 1088 page,
# then KAVO against Tesseract on the rendered page set (with KAVO's time by stage).
#
#   bash benchmarks/run.sh [bench_pages.py options]
#
# BENCH_BUILD_DIR picks the build folder (default build/bench). The figures depend
# on the machine's load: ONNX Runtime and Tesseract both use every core.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

bash "$REPO_ROOT/scripts/setup.sh"
bash "$REPO_ROOT/scripts/weights.sh"
log "installing the module into $VENV_DIR"
"$VENV_PY" -m pip install -q --no-build-isolation "$REPO_ROOT"

BUILD_DIR="${BENCH_BUILD_DIR:-$REPO_ROOT/build/bench}"
log "building the benchmarks in $BUILD_DIR"
cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" --target kavo_stage_profile kavo_bench_hot_paths

HOT_PAGE="$BUILD_DIR/hot_path_page.png"
"$VENV_PY" - "$REPO_ROOT/tools" "$HOT_PAGE" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from render_page import SAMPLE_LINES, render_page
lines = [line for _ in range(4) for line in SAMPLE_LINES][:14]
render_page(lines, sys.argv[2], size=30, width=1920, height=1088)
PY

log "hot paths (non-model code)"
"$BUILD_DIR/benchmarks/kavo_bench_hot_paths" "$WEIGHTS_DIR" "$HOT_PAGE" 50

log "KAVO against Tesseract"
"$VENV_PY" "$REPO_ROOT/benchmarks/bench_pages.py" --weights "$WEIGHTS_DIR" \
    --profiler "$BUILD_DIR/benchmarks/kavo_stage_profile" --out "$BUILD_DIR/pages" "$@"
