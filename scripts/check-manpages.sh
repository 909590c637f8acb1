#!/usr/bin/env bash
# Renders each manual page (roff, or gzip-compressed roff) with groff -ww and
# with man -l as lintian does, and fails when either prints a warning.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-manpages.sh PAGE..." >&2; exit 2; }
status=0
for page in "$@"; do
  warnings=$( { zcat -f "$page" | groff -ww -z -man -Tutf8; } 2>&1 >/dev/null)
  warnings+=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page:" >&2
    echo "$warnings" >&2
    status=1
  fi
done
exit $status
