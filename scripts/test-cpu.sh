#!/usr/bin/env bash
# Runs one test program (CTest runs every test through it, see scripts/test.sh)
# and, when ORVO_TEST_CPU_LOG names a file, appends to it one line
# "<user+system CPU s> <wall s> <command line>" of the program and the children
# it waited for, so that a run can say which tests its CPU went to.
if [ -z "${ORVO_TEST_CPU_LOG:-}" ]; then exec "$@"; fi
exec /usr/bin/time -a -o "$ORVO_TEST_CPU_LOG" -f "cpu %U %S %e %C" "$@"
