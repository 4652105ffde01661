#!/usr/bin/env bash
# The library search paths (RUNPATH and RPATH) of every executable and shared object below the
# given directories: each entry absolute or relative to the file ($ORIGIN). An empty entry is
# the current directory and any other relative entry a directory below it, so a library planted
# in a program's working directory (a service's is the system directory) would be loaded into
# it. Object files and archives carry no search path and are not read.
#
#   search_paths_test.sh DIR...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DIR..." >&2; exit 2; }

failures=0 checked=0
while IFS= read -r -d '' file; do
  [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  # One line per search path: RUNPATH or RPATH, then the path between the brackets.
  while IFS= read -r line; do
    kind=${line%% *} paths=${line#* }
    # Split on ':' keeping every empty entry, a trailing one included.
    bad=()
    while IFS= read -r entry; do
      # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
      case "$entry" in
        /*|'$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
        *) bad+=("'$entry'") ;;
      esac
    done < <(awk -v p="$paths" 'BEGIN { n = split(p, e, ":"); if (n == 0) print ""; for (i = 1; i <= n; i++) print e[i] }')
    if [ ${#bad[@]} -gt 0 ]; then
      echo "FAIL: $file: $kind [$paths] has entries neither absolute nor relative to the file: ${bad[*]}" >&2
      failures=$((failures + 1))
    fi
  done < <(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\1 \2/p')
done < <(find "$@" -type f ! -name '*.o' ! -name '*.a' -print0)

if [ "$checked" -eq 0 ]; then
  echo "FAIL: no executable or shared object below $*" >&2
  exit 1
fi
[ "$failures" -eq 0 ] && echo "$checked ELF files below $*: every search path entry absolute or relative to the file"
exit $((failures > 0))
