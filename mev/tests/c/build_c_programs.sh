#!/bin/sh
# Builds the C programs of the health client's C interface as C11 with gcc against an installed
# kova, through its pkg-config file (the installed tree's consumer view), and runs the one that
# needs no agent. WORK/mev_capi_program is then run by mev_c_program_test against the fake agent.
#   build_c_programs.sh <install prefix> <this folder> <work dir> <gcc> [sanitizer flags]
set -eu
prefix="$1" source="$2" work="$3" cc="$4" flags="${5:-}"
rm -rf "$work"
mkdir -p "$work"
PKG_CONFIG_PATH=""
rpath=""
for dir in "$prefix"/lib "$prefix"/lib64; do
  [ -d "$dir/pkgconfig" ] && PKG_CONFIG_PATH="${PKG_CONFIG_PATH:+$PKG_CONFIG_PATH:}$dir/pkgconfig"
  [ -d "$dir" ] && rpath="$rpath -Wl,-rpath,$dir"
done
export PKG_CONFIG_PATH
if [ -z "$PKG_CONFIG_PATH" ]; then
  echo "no pkg-config files below $prefix (is the tree installed?)" >&2
  exit 1
fi
pc="$(pkg-config --cflags --libs kova-pmclient)"
for program in mev_capi_program mev_capi_declared; do
  # shellcheck disable=SC2086  # the flag lists split on purpose
  if ! "$cc" -x c -std=c11 -Wall -Wextra -pedantic -Werror $flags -I"$source" "$source/$program.c" -x none \
      $pc $rpath -o "$work/$program"; then
    echo "$program.c does not build as C11 against the installed kova-pmclient ($pc)" >&2
    exit 1
  fi
done
out="$("$work/mev_capi_declared")"
echo "$out"
case "$out" in
  *"declared ok: 30 functions"*) ;;
  *) echo "mev_capi_declared failed" >&2; exit 1 ;;
esac
