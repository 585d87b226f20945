#!/usr/bin/env bash
# Builds the API reference with Doxygen into out/docs/ (open
# out/docs/index.html): a page per class from the public headers, the README
# as the main page, the example programs linked. Installs what is missing.
# Fails, printing them, when Doxygen has any warning.
#   tools/make-docs.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
zolvi_require_packages doxygen

export ZOLVI_ROOT
export ZOLVI_DOCS_OUT="$ZOLVI_ROOT/out/docs"
rm -rf "$ZOLVI_DOCS_OUT"
mkdir -p "$ZOLVI_DOCS_OUT"
(cd "$ZOLVI_ROOT" && doxygen docs/Doxyfile)
if [ -s "$ZOLVI_DOCS_OUT/warnings.log" ]; then
    echo "Doxygen warnings:" >&2
    cat "$ZOLVI_DOCS_OUT/warnings.log" >&2
    exit 1
fi
echo "API reference: $ZOLVI_DOCS_OUT/index.html"
