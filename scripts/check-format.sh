#!/usr/bin/env bash
# Fails when a C++ file of the repository (or each FILE given) differs from
# what clang-format makes of it with the repository's .clang-format; lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files '*.h' '*.cpp'); fi
[ ${#files[@]} -gt 0 ] || exit 0
if report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then exit 0; fi
echo "check-format: not formatted (run make format):" >&2
grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
exit 1
