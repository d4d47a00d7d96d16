#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from the layout in
# .clang-format, and names the files. `clang-format -i <file>` mends one.
# Usage: format_check.sh <source root> [clang-format program]
set -euo pipefail
root=$1
program=${2:-clang-format}
cd "$root"
mapfile -t files < <(find src tests bench tools fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
if [ ${#files[@]} -eq 0 ]; then
  echo "format_check: no C++ sources under $root" >&2
  exit 1
fi
# One run over every file; its warnings name each file that differs.
if ! report=$("$program" --dry-run --Werror "${files[@]}" 2>&1); then
  mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
  if [ ${#bad[@]} -eq 0 ]; then
    printf '%s\n' "$report" >&2
    exit 1
  fi
  echo "format_check: ${#bad[@]} of ${#files[@]} files differ from .clang-format (clang-format -i mends them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format_check: ${#files[@]} files match .clang-format"
