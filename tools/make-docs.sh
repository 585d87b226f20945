#!/usr/bin/env bash
# Builds the API reference with Doxygen into out/docs/ (open
# out/docs/index.html): a page per class from the public headers, the README
# as the main page, the example programs linked. Installs what is missing.
# Fails, printing them, when Doxygen has any warning or a page shows a
# backslash escape as written.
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
# An escape that reaches a page shows as written: Doxygen takes the text
# between double quotes, in code blocks and in table cells as it stands, so
# a header comment must write "<n>" there, and "\<n\>" only in running text.
# Listings of source files and examples show C++ as it is and are left out,
# and so are the string literals of highlighted code. (A backslash before a
# plain double quote is left alone: it is how a page quotes a backslash,
# and so is one before a tag: a line of a macro's value that continues.)
stray=$(cd "$ZOLVI_DOCS_OUT" && find . -name '*.html' ! -name '*_source.html' ! -name '*-example.html' |
    sort | while read -r page; do
        sed -E 's#<span class="stringliteral">[^<]*</span>##g' "$page" |
            grep -nE '\\(&lt;|&gt;|&amp;|&quot;|&#[0-9]+;|\\|<[^/a-zA-Z!]|[>&@#%$])' |
            sed "s#^#${page#./}:#" || true
    done)
if [ -n "$stray" ]; then
    echo "Escapes shown literally on the pages:" >&2
    echo "$stray" | cut -c1-300 >&2
    exit 1
fi
echo "API reference: $ZOLVI_DOCS_OUT/index.html"
