#!/bin/sh
# Brings every image's list file (DIR/NAME.list: its kernel, switches and module list) up
# to date from LINES, a file of "NAME TEXT" lines that the makefile writes while it is
# read. A list is rewritten only when its text changed, under a name of its own and then
# renamed, so that its image is rebuilt exactly when its list changed and a make reading
# it at the same time never sees half of it. Only shell built-ins but for the writes.
# Usage: imagelists.sh LINES DIR
set -eu
. "${0%/*}/help.sh"
lines=$1 dir=$2
while read -r name text; do
    [ -n "$name" ] || continue
    list="$dir/$name.list"
    old=""
    if [ -f "$list" ]; then
        read -r old < "$list" || true
    fi
    if [ "$old" != "$text" ]; then
        printf '%s\n' "$text" > "$list.$$"
        mv -f "$list.$$" "$list"
    fi
done < "$lines"
rm -f "$lines"
