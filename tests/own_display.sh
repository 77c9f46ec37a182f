#!/bin/sh
# Runs its arguments under an Xvfb of a display of this process's own: with
# xvfb-run -a, two runs started at once may pick one number, and the second
# finds no display. The tests' one chooser of a display, for C++ and Python.
#
# The authority file is ours, not xvfb-run's: a folder of its own that it
# fails to remove ends it with its status 5 in place of the run's (seen once
# on a busy machine), so the run's status would be lost.
n=$((100 + $$ % 5000))
while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
auth=$(mktemp "${TMPDIR:-/tmp}/xauth-$n.XXXXXX") || exit 1
xvfb-run -n "$n" -f "$auth" -s "-screen 0 1024x768x24" "$@"
status=$?
rm -f "$auth"
exit $status
