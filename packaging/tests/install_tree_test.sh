#!/usr/bin/env bash
# The install tree as the package holds it, from this build tree installed below a temporary
# prefix: exactly the expected files (the storage product's stand-ins left out), the libraries
# and the service supervisor in the private library directory, no search path into the build
# or source tree, programs that find the installed libraries through a search path relative to
# themselves, a manual page for every command, a unit that names the installed plat, plat
# running plat-system beside it through its link in bin/, and Postwarden reached over COM through its link in bin/ with the events file beside the real
# executable.
#
#   install_tree_test.sh BUILD_DIR SOURCE_DIR PRIVATE_LIBDIR MANDIR DOCDIR
set -euo pipefail
build=$1 source=$2 private=$3 mandir=$4 docdir=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export PLAT_ROOT=$work/root
unset LD_LIBRARY_PATH
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null

commands=(Hivekeep Postwarden Shiftwatch notifyctl plat plat-win)
programdir=libexec/storage-companions
programs=(bin/Hivekeep bin/Shiftwatch bin/notifyctl "$programdir/plat" "$programdir/plat-system" "$programdir/plat-win"
          "$private/plat_service_host" "$programdir/Postwarden")
libraries=("$private/libplat.so" "$private/libplatwin.so")
expected=$(printf '%s\n' "${programs[@]}" "${libraries[@]}" bin/Postwarden bin/plat bin/plat-win \
           lib/systemd/system/plat.service "$programdir/TeskEvnts.xml" "$docdir/copyright" "$docdir/changelog.gz" \
           "${commands[@]/#/$mandir/man1/}" | sed "s|^\($mandir/man1/.*\)|\1.1.gz|" | sort)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n' | sort)
if [ "$actual" != "$expected" ]; then
  fail "installed files differ from the package's list"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# Search paths: none into the trees, every entry relative to the file.
for file in "${programs[@]}" "${libraries[@]}"; do
  [ -f "$prefix/$file" ] || continue
  paths=$(readelf -d "$prefix/$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
  case "$paths" in
    *"$build"*|*"$source"*) fail "$file keeps a search path into the build or source tree: $paths" ;;
  esac
  IFS=: read -ra entries <<<"$paths"
  for entry in "${entries[@]}"; do
    # shellcheck disable=SC2016 # $ORIGIN is the loader's, not the shell's
    [[ "$entry" == '$ORIGIN'* ]] || fail "$file: search path entry $entry is not relative to the file"
  done
done

# Every program loads the libraries it needs from the private directory, which the loader
# would not search by itself.
for file in "${programs[@]}"; do
  [ -f "$prefix/$file" ] || continue
  for library in libplat.so libplatwin.so; do
    readelf -d "$prefix/$file" | grep -q "NEEDED.*\[${library//./\\.}\]" || continue
    resolved=$(LD_TRACE_LOADED_OBJECTS=1 "$prefix/$file" | sed -n "s/^[[:space:]]*${library//./\\.} => \([^ ]*\).*/\1/p")
    [ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$(realpath "$prefix/$private/$library")" ] ||
      fail "$file loads $library from '${resolved:-nowhere}', not from $prefix/$private"
  done
done

# A manual page for each command, one that names it.
for command in "${commands[@]}"; do
  page=$prefix/$mandir/man1/$command.1.gz
  [ -f "$page" ] || continue
  title=$(gzip -dc "$page" | sed -n 's/^\.TH \([^ ]*\) 1 .*/\1/p')
  [ "$title" = "${command^^}" ] || fail "$page: title '$title', not ${command^^}"
done
gzip -dc "$prefix/$docdir/changelog.gz" | head -n1 | grep -q '^storage-companions (' ||
  fail "$docdir/changelog.gz is not the package's changelog"

unit=$prefix/lib/systemd/system/plat.service
grep -qx "ExecStart=$prefix/bin/plat boot" "$unit" || fail "plat.service does not start $prefix/bin/plat boot"
grep -qx "ExecStop=$prefix/bin/plat shutdown" "$unit" || fail "plat.service does not stop with $prefix/bin/plat shutdown"

# Through its link, plat runs the commands that need libplat.so as plat-system beside it.
# A service whose program is missing gets as far as its supervisor, which finds no program.
"$prefix/bin/plat" sc create Probe --binpath "$work/missing" >/dev/null || fail "plat sc create failed"
started=$("$prefix/bin/plat" sc start Probe 2>&1) && fail "a service without a program started"
grep -q "^ERROR: 2: " <<<"$started" || fail "the installed plat did not start the service's supervisor: $started"

# Registered through the link, Postwarden records its real place, where its events file lies;
# notifyctl then starts it over COM and lists the file's events.
"$prefix/bin/Postwarden" /Service || fail "Postwarden /Service failed"
server=$("$prefix/bin/plat" reg query 'HKCR\CLSID\{51CDBA8D-B95D-4F5A-978F-D84AFD3B770C}\LocalServer32' /ve)
grep -q "REG_SZ    $prefix/$programdir/Postwarden\$" <<<"$server" ||
  fail "LocalServer32 is not the installed Postwarden: $server"
events=$("$prefix/bin/notifyctl" events 2>&1) || fail "notifyctl events failed: $events"
grep -q '^  101 Physical disk failed$' <<<"$events" || fail "the installed events file was not read: $events"

[ "$failures" -eq 0 ] && echo "install tree below $prefix: as packaged"
exit $((failures > 0))
