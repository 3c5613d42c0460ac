# Shared paths for the scripts; sourced, not run.
REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE_DIR="$REPO_ROOT/.cache"
VENV_DIR="$REPO_ROOT/.venv"
VENV_PY="$VENV_DIR/bin/python"
WEIGHTS_DIR="$REPO_ROOT/weights"
ORT_DIR="$CACHE_DIR/onnxruntime"
CLIPPER2_DIR="$CACHE_DIR/clipper2"
# shellcheck source=deps.env
source "$REPO_ROOT/scripts/deps.env"

log() { printf '[kavo] %s\n' "$*" >&2; }
die() { printf '[kavo] error: %s\n' "$*" >&2; exit 1; }

# ensure_apt_packages PKG...: installs those of the Debian packages that are missing.
ensure_apt_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
