#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build/fuzz and runs
# each for a fixed number of inputs, starting from the committed seeds in
# tests/fuzz/corpus/<target>/. An input that crashes a target is copied into
# tests/fuzz/regressions/<target>/, where test_fuzz_regressions replays it, and
# the script fails.
#   scripts/fuzz.sh            all targets
#   scripts/fuzz.sh ctc_decode one target
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$REPO_ROOT/scripts/setup.sh"
# libFuzzer comes with clang's runtime libraries.
ensure_apt_packages clang libclang-rt-14-dev

BUILD_DIR="$REPO_ROOT/build/fuzz"
FUZZ_DIR="$REPO_ROOT/tests/fuzz"

# Inputs per target, sized so that the whole run takes a few minutes.
declare -A RUNS=([vocab_file]=100000 [vocab_decode]=200000 [ctc_decode]=200000 [extract_image]=20000)
# Score rows are 388 bytes each: let inputs hold a few dozen of them.
declare -A MAX_LEN=([vocab_file]=4096 [vocab_decode]=4096 [ctc_decode]=16384 [extract_image]=8192)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(vocab_file vocab_decode ctc_decode extract_image)

log "building the fuzz targets in $BUILD_DIR"
cmake -S "$REPO_ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DKAVO_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD_DIR"
"$VENV_PY" "$REPO_ROOT/tests/models/generate.py" "$BUILD_DIR/test_models"

export KAVO_FUZZ_MODELS="$BUILD_DIR/test_models"
# The image reader warns about every broken file it is given.
export OPENCV_LOG_LEVEL=ERROR
# Scratch files are rewritten for every input; keep them in memory when possible.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$FUZZ_DIR/../sanitize/lsan.supp:print_suppressions=0"

failed=()
for target in "${TARGETS[@]}"; do
    [ -n "${RUNS[$target]:-}" ] || die "unknown fuzz target: $target"
    work="$BUILD_DIR/work/$target"
    crashes="$BUILD_DIR/crashes/$target"
    rm -rf "$crashes"
    mkdir -p "$work" "$crashes"
    log "fuzzing $target for ${RUNS[$target]} inputs"
    # New interesting inputs go to the work folder; the committed seeds stay as they are.
    if ! "$BUILD_DIR/tests/fuzz/kavo_fuzz_$target" -runs="${RUNS[$target]}" -max_len="${MAX_LEN[$target]}" \
            -timeout=60 -print_final_stats=1 -artifact_prefix="$crashes/" \
            "$work" "$FUZZ_DIR/corpus/$target" 2>"$BUILD_DIR/$target.log"; then
        tail -n 40 "$BUILD_DIR/$target.log" >&2
        mkdir -p "$FUZZ_DIR/regressions/$target"
        for artifact in "$crashes"/*; do
            [ -e "$artifact" ] || continue
            cp "$artifact" "$FUZZ_DIR/regressions/$target/"
            log "crash input saved as tests/fuzz/regressions/$target/$(basename "$artifact")"
        done
        failed+=("$target")
        continue
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$BUILD_DIR/$target.log" >&2 || true
done

[ ${#failed[@]} -eq 0 ] || die "fuzz targets failed: ${failed[*]} (fix, then commit the regression inputs)"
log "all fuzz targets ran clean"
