#!/usr/bin/env bash
# Leak check over many calls: benchmarks/long_run.py on the sanitized module
# (build/sanitize, see scripts/sanitize.sh) with LeakSanitizer on, once with
# FEW and once with MANY calls. It fails if a leak report passes through KAVO's
# code or if the leaked total grows with the number of calls: what the
# interpreter, numpy and the onnx package keep until exit is the same in both
# runs. ONNX Runtime's own allocations are suppressed as in the C++ run
# (tests/sanitize/lsan.supp): besides one at start-up, each pool thread keeps
# a few bytes from its first task on, so their total depends on scheduling.
# An ONNX Runtime object that KAVO failed to release on every call would show
# in long_run.py's resident memory instead, which stays flat.
#   scripts/leak_check.sh [FEW [MANY]]   (default 20 and 80)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FEW="${1:-20}"
MANY="${2:-80}"
BUILD_DIR="$REPO_ROOT/build/sanitize"
LOG_DIR="$BUILD_DIR/leak_check"

[ -f "$BUILD_DIR/build.ninja" ] || die "no sanitizer build in $BUILD_DIR; run scripts/sanitize.sh first"
cmake --build "$BUILD_DIR" --target _kavo_core
MODULE_DIR="$(dirname "$(find "$BUILD_DIR/src/python" -name '_kavo_core*.so' | head -n 1)")"
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"

leaked_after() {
    local calls="$1" log="$LOG_DIR/calls_$1"
    rm -f "$log".*
    # A fixed hash seed keeps the interpreter's own allocations the same from run to run.
    LD_PRELOAD="$PRELOAD" PYTHONHASHSEED=0 PYTHONPATH="$MODULE_DIR" \
        ASAN_OPTIONS="detect_leaks=1:log_path=$log" \
        LSAN_OPTIONS="suppressions=$REPO_ROOT/tests/sanitize/lsan.supp:print_suppressions=0" \
        "$VENV_PY" "$REPO_ROOT/benchmarks/long_run.py" --calls "$calls" --warm-up "$calls" >/dev/null 2>&1 || true
    local report
    report="$(ls "$log".* 2>/dev/null | head -n 1)"
    [ -n "$report" ] || { echo 0; return; }
    if grep -nE '_kavo_core|/src/(engine|runtime|detection|classification|recognition_en|recognition_vi|python)/|kavo::' "$report" >&2; then
        die "leak reported through KAVO's code: $report"
    fi
    grep -oE 'SUMMARY: AddressSanitizer: [0-9]+ byte' "$report" | grep -oE '[0-9]+' || echo 0
}

mkdir -p "$LOG_DIR"
log "leak check: $FEW calls"
few_bytes="$(leaked_after "$FEW")"
log "leak check: $MANY calls"
many_bytes="$(leaked_after "$MANY")"
log "leaked at exit: $few_bytes bytes after $FEW calls, $many_bytes bytes after $MANY calls (reports in $LOG_DIR)"
[ "$many_bytes" -eq "$few_bytes" ] || die "leaks grow with the number of calls"
log "no leak from KAVO's code, and none that grows with the calls"
