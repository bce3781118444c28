#!/usr/bin/env bash
# Fails when a C++ file of ours drifts from .clang-format, and names the files that do.
#   scripts/check_format.sh          check (CI runs this)
#   scripts/check_format.sh --fix    rewrite the drifting files in place
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format="${CLANG_FORMAT:-clang-format}"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi
drift=()
for f in "${files[@]}"; do
  "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done
if [ "${#drift[@]}" -gt 0 ]; then
  echo "these files drift from .clang-format (scripts/check_format.sh --fix rewrites them):" >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi
echo "formatting: ${#files[@]} files follow .clang-format"
