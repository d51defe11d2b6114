#!/bin/sh
# Stands in for the system opener: records its name and arguments, one a line.
# The name is cut from $0 by the shell itself: no process more per case.
printf '%s\n' "${0##*/}" "$#" "$@" > "$QUILLET_OPEN_LOG"
exit "${QUILLET_OPEN_EXIT:-0}"
