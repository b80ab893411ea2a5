#!/bin/sh
# Fails when the program given carries a symbol of the tests' machinery: the held clock, its list
# of waits, the journal's write hold, write_atomic's fault. They are linked into test programs
# alone (tavrel_link_variant in cmake/TavrelLibrary.cmake).
set -eu
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
nm -C "$1" >"$symbols"
if grep -E 'test_clock|PausedClock|JournalWriteHold|WriteAtomicFault|async::\(anonymous namespace\)::pending\(\)' "$symbols"; then
  echo "$1 carries the tests' machinery (above)" >&2
  exit 1
fi
echo "$1: no test machinery among $(wc -l <"$symbols") symbols"
