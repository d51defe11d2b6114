#!/bin/sh
# Stands in for the system opener: records its name and arguments, one a line.
printf '%s\n' "$(basename "$0")" "$#" "$@" > "$QUILLET_OPEN_LOG"
exit "${QUILLET_OPEN_EXIT:-0}"
