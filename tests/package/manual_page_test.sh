#!/bin/sh
# The manual page formats without a single warning from groff or man.
# Usage: manual_page_test.sh PAGE
set -u
page=$1
if ! command -v groff >/dev/null 2>&1; then
  echo "groff is missing: skipped"
  exit 77
fi
status=0
warnings=$(LC_ALL=C groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns:\n%s\n' "$warnings"
  status=1
fi
if command -v man >/dev/null 2>&1; then
  warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf 'man warns:\n%s\n' "$warnings"
    status=1
  fi
fi
exit $status
