#!/usr/bin/env bash
# Installs everything KAVO needs on a fresh Debian 12 machine, from the package
# registries only. Safe to run again: every step checks first and skips what is done.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

APT_PACKAGES=(libopencv-dev nlohmann-json3-dev libgtest-dev
              tesseract-ocr tesseract-ocr-eng
              fonts-dejavu-core fonts-liberation2 fonts-noto-core)


# npm_fetch NAME VERSION INTEGRITY DEST_DIR -> prints the verified tarball path
npm_fetch() {
    local name="$1" version="$2" integrity="$3" dest="$4"
    local file="$dest/$(echo "${name#@}" | tr '/' '-')-$version.tgz"
    mkdir -p "$dest"
    if [ ! -f "$file" ] || ! verify_sri "$file" "$integrity"; then
        log "downloading $name@$version"
        rm -f "$file"
        (cd "$dest" && npm pack --silent "$name@$version" >/dev/null)
        verify_sri "$file" "$integrity" || { rm -f "$file"; die "integrity mismatch for $name@$version"; }
    fi
    echo "$file"
}

# verify_sri FILE sha512-BASE64
verify_sri() {
    local actual
    actual="sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"
    [ "$actual" = "$2" ]
}

install_onnxruntime() {
    [ -f "$ORT_DIR/.complete" ] && return
    local tarball
    tarball="$(npm_fetch "$ORT_NPM_PACKAGE" "$ORT_NPM_VERSION" "$ORT_NPM_INTEGRITY" "$CACHE_DIR/downloads")"
    log "extracting ONNX Runtime SDK"
    local tmp="$CACHE_DIR/ort-extract"
    rm -rf "$tmp" "$ORT_DIR"
    mkdir -p "$tmp" "$ORT_DIR/include" "$ORT_DIR/lib"
    local headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-maccatalyst/onnxruntime.framework/Versions/A/Headers'
    tar xzf "$tarball" -C "$tmp" --wildcards "$headers/*" 'package/Plugins/Linux/x64/*.so'
    cp "$tmp/$headers"/*.h "$ORT_DIR/include/"
    # The library's SONAME is libonnxruntime.so.1: ship it under that name.
    cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_DIR/lib/libonnxruntime.so.1"
    ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
    rm -rf "$tmp"
    touch "$ORT_DIR/.complete"
}

install_clipper2() {
    [ -f "$CLIPPER2_DIR/.complete" ] && return
    local dest="$CACHE_DIR/downloads"
    local file="$dest/$CLIPPER2_PYPI_PACKAGE-$CLIPPER2_PYPI_VERSION.tar.gz"
    mkdir -p "$dest"
    if [ ! -f "$file" ] || [ "$(sha256sum "$file" | cut -d' ' -f1)" != "$CLIPPER2_PYPI_SHA256" ]; then
        log "downloading $CLIPPER2_PYPI_PACKAGE $CLIPPER2_PYPI_VERSION (source distribution bundling Clipper2)"
        rm -f "$file"
        # pip builds the sdist once to read its metadata; its build calls a bare
        # `python`, so put the 3.12 environment first on PATH.
        PATH="$VENV_DIR/bin:$PATH" "$VENV_PY" -m pip download -q --no-deps --no-binary "$CLIPPER2_PYPI_PACKAGE" \
            "$CLIPPER2_PYPI_PACKAGE==$CLIPPER2_PYPI_VERSION" -d "$dest"
        [ "$(sha256sum "$file" | cut -d' ' -f1)" = "$CLIPPER2_PYPI_SHA256" ] \
            || { rm -f "$file"; die "sha256 mismatch for $CLIPPER2_PYPI_PACKAGE $CLIPPER2_PYPI_VERSION"; }
    fi
    log "extracting Clipper2"
    rm -rf "$CLIPPER2_DIR"
    mkdir -p "$CLIPPER2_DIR"
    local inner="$CLIPPER2_PYPI_PACKAGE-$CLIPPER2_PYPI_VERSION/external/clipper2/CPP/Clipper2Lib"
    tar xzf "$file" -C "$CLIPPER2_DIR" --strip-components=5 "$inner"
    tar xzf "$file" -O "$CLIPPER2_PYPI_PACKAGE-$CLIPPER2_PYPI_VERSION/external/clipper2/LICENSE" > "$CLIPPER2_DIR/LICENSE"
    [ -f "$CLIPPER2_DIR/include/clipper2/clipper.h" ] || die "Clipper2 sources not found in $file"
    touch "$CLIPPER2_DIR/.complete"
}

find_python312() {
    local root candidate
    if command -v pyenv >/dev/null 2>&1; then
        root="$(pyenv root)"
        for candidate in "$root"/versions/3.12*/bin/python3.12; do
            [ -x "$candidate" ] && { echo "$candidate"; return; }
        done
    fi
    for candidate in /usr/bin/python3.12 /usr/local/bin/python3.12; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    die "CPython 3.12 not found (looked in pyenv's versions/3.12* and /usr/bin, /usr/local/bin); install Python 3.12 with its headers and run this script again"
}

make_venv() {
    local stamp="$VENV_DIR/.requirements.sha256"
    local want
    want="$(sha256sum "$REPO_ROOT/requirements-dev.txt" | cut -d' ' -f1)"
    if [ -x "$VENV_PY" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return
    fi
    if [ ! -x "$VENV_PY" ]; then
        local py
        py="$(find_python312)"
        log "creating virtual environment with $py"
        "$py" -m venv "$VENV_DIR"
    fi
    log "installing Python build and test packages"
    "$VENV_PY" -m pip install -q -r "$REPO_ROOT/requirements-dev.txt"
    echo "$want" > "$stamp"
}

ensure_apt_packages "${APT_PACKAGES[@]}"
make_venv
install_onnxruntime
install_clipper2
log "setup complete"
