#!/bin/sh
# Compiler launcher for code that is only checked, never linked: the compiler reads, checks and instantiates
# everything but generates no code (most of a compile's time), and an empty object stands for the output.
out=
prev=
for arg in "$@"; do
  [ "$prev" = -o ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
