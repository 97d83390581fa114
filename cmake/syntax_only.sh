#!/bin/sh
# The compiler launcher of the header check: its files make no code worth keeping, so each is
# checked without being compiled (-fsyntax-only, a third of the CPU time less) and leaves the empty
# object file the build expects. The precompiled header it uses is still made whole.
case " $* " in
*" -emit-pch "*) exec "$@" ;;
esac
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : > "$out"
