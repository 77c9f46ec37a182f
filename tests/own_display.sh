#!/bin/sh
# Runs its arguments under an Xvfb of a display of this process's own: with
# xvfb-run -a, two runs started at once may pick one number, and the second
# finds no display. The tests' one chooser of a display, for C++ and Python.
n=$((100 + $$ % 5000))
while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
exec xvfb-run -n "$n" -s "-screen 0 1024x768x24" "$@"
