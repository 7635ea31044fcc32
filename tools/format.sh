#!/bin/sh
# The tree's C and C++ layout, as .clang-format describes it, kept by one pinned
# clang-format (Debian's clang-format-14: another version lays some lines out differently).
# Usage: format.sh --check   lists every file that is not laid out so, and fails
#        format.sh            rewrites those files in place (`make format`)
set -eu
. "${0%/*}/help.sh"
cd "${0%/*}/.."
tool=clang-format-14
if ! command -v "$tool" >/dev/null; then
    echo "format: $tool is missing; sh tools/setup.sh installs it" >&2
    exit 1
fi
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" != "--check" ]; then
    echo "$files" | xargs "$tool" -i
    exit 0
fi
# One run over every file; each line it has to change is an error that names its file.
bad=$(echo "$files" | xargs "$tool" --dry-run -Werror 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
    echo "format: these files are not laid out as .clang-format says; \`make format\` rewrites them:" >&2
    echo "$bad" | sed 's/^/    /' >&2
    exit 1
fi
echo "format: $(echo "$files" | wc -l) files laid out as .clang-format says"
