#!/usr/bin/env bash
# Builds the engine and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them under ctest with leak detection on.
# Then builds the Python module the same way and runs a few pytest files with
# the sanitizer runtime preloaded into the interpreter.
# Any report (read past a buffer, leak, undefined behaviour) fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$REPO_ROOT/scripts/setup.sh"
bash "$REPO_ROOT/scripts/weights.sh"

BUILD_DIR="$REPO_ROOT/build/sanitize"
SUPPRESSIONS="$REPO_ROOT/tests/sanitize/lsan.supp"

log "building the C++ tests with ASan and UBSan in $BUILD_DIR"
cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKAVO_BUILD_TESTS=ON -DKAVO_SANITIZE=ON -DKAVO_BUILD_PYTHON=ON \
      -DKAVO_TEST_PYTHON="$VENV_PY" -DPython_EXECUTABLE="$VENV_PY" \
      -Dpybind11_DIR="$("$VENV_PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD_DIR"

# Every report is fatal; leaks are checked at the exit of each test process.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS:print_suppressions=0"

log "running the C++ tests under the sanitizers"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"

# The interpreter itself is not instrumented and keeps much of its memory until
# exit, so leaks are left to the C++ run above; reads past buffers, use after
# free and undefined behaviour inside the module are still fatal here.
# libstdc++ is preloaded as well: the interpreter does not link it, and without it
# the sanitizer cannot intercept C++ throws from the module.
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
MODULE_DIR="$(dirname "$(find "$BUILD_DIR/src/python" -name '_kavo_core*.so' | head -n 1)")"
run_sanitized_python() {
    LD_PRELOAD="$PRELOAD" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" PYTHONPATH="$MODULE_DIR" "$VENV_PY" "$@"
}
loaded="$(run_sanitized_python -c 'import _kavo_core; print(_kavo_core.__file__)')"
[[ "$loaded" == "$MODULE_DIR"/* ]] || die "pytest would load $loaded instead of the sanitized module"

log "running module tests against the sanitized module"
cd "$REPO_ROOT"
run_sanitized_python -m pytest -q -p no:cacheprovider \
    tests/python/test_module.py tests/python/test_hostile_inputs.py tests/python/test_threads.py "$@"
