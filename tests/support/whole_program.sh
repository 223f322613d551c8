#!/bin/sh
# Runs one unit test program with all its tests in one process, when the run asks for that
# (ZORVAN_UNIT_WHOLE=1, set by scripts/test for a whole suite); otherwise skips (77), since a plain
# ctest runs the same tests one process each.
[ "${ZORVAN_UNIT_WHOLE:-}" = 1 ] || exit 77
exec "$@"
