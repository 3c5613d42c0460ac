#!/usr/bin/env bash
# The main job: set everything up, then read the sample page and write its
# annotated copy.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$REPO_ROOT/scripts/setup.sh"
bash "$REPO_ROOT/scripts/weights.sh"
"$VENV_PY" -m pip install -q --no-build-isolation "$REPO_ROOT"

SAMPLE="$REPO_ROOT/examples/sample_page.png"
ANNOTATED="$REPO_ROOT/build/sample_page_annotated.png"
mkdir -p "$REPO_ROOT/build"
if "$VENV_PY" -c "import kavo.cli" 2>/dev/null; then
    "$VENV_DIR/bin/kavo" --weights "$WEIGHTS_DIR" --lang en --annotate "$ANNOTATED" "$SAMPLE"
else
    "$VENV_PY" - "$SAMPLE" "$WEIGHTS_DIR" "$ANNOTATED" <<'PY'
import sys
from _kavo_core import OcrEngine
image, weights, annotated = sys.argv[1:]
for text in OcrEngine(weights).extract(image, "en", True, annotated):
    print(text)
PY
fi
log "annotated image written to $ANNOTATED"
