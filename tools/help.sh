# Sourced by the shell tools right after `set -eu`: -h or --help as their first argument
# prints the comment at the top of the tool (its usage) and ends it.
case "${1:-}" in
-h | --help)
    sed -n '2,/^set -eu/{/^#/s/^# \{0,1\}//p}' "$0"
    exit 0
    ;;
esac
