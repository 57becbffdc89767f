#!/usr/bin/env bash
# Lints the man pages: mandoc's checker at the level of warnings, so that any
# warning or error fails; without mandoc, man-db's formatting with groff's
# warnings and lexgrog's reading of the NAME section. Skipped (77) when none
# of these tools is installed.
#   man_pages.sh PAGE...
set -o pipefail

failures=0
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

if command -v mandoc >/dev/null 2>&1; then
  for page in "$@"; do
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    status=$?
    if ((status != 0)) || [[ -n "$out" ]]; then
      fail "$page: mandoc -T lint -W warning, exit status $status"
      [[ -n "$out" ]] && printf '%s\n' "$out"
    fi
  done
elif command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1; then
  for page in "$@"; do
    # groff's warnings go to standard error; the formatted page is dropped.
    out=$(MANWIDTH=80 man --warnings -l -Tutf8 "$page" 2>&1 >/dev/null)
    status=$?
    if ((status != 0)) || [[ -n "$out" ]]; then
      fail "$page: man --warnings, exit status $status"
      [[ -n "$out" ]] && printf '%s\n' "$out"
    fi
    if command -v lexgrog >/dev/null 2>&1 && ! lexgrog "$page" >/dev/null; then
      fail "$page: lexgrog finds no NAME section"
    fi
  done
elif command -v lexgrog >/dev/null 2>&1; then
  for page in "$@"; do
    lexgrog "$page" >/dev/null || fail "$page: lexgrog finds no NAME section"
  done
else
  echo "neither mandoc, man with groff, nor lexgrog is installed: skipped"
  exit 77
fi

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "$# pages lint-free"
