#!/usr/bin/env bash
# scripts/setup beside another package manager that holds dpkg's lock: it says once which lock it waits for and
# who holds it, waits, and installs once the lock is free. Nothing of the host is touched: apt's configuration
# (a stand-in apt-config) puts the locks in a folder of the test's own, and apt-get, dpkg-query and sudo are
# stand-ins that only write down what they were asked.
#   tests/scripts/setup_lock_test.sh SOURCE_ROOT
set -euo pipefail
root=$1
work=$(mktemp -d)
holder=""
cleanup() {
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- what setup said:" >&2
  cat "$work/said" >&2 || true
  echo "--- in order:" >&2
  cat "$work/log" >&2 || true
  exit 1
}

mkdir -p "$work/bin" "$work/dpkg" "$work/lists" "$work/archives"
touch "$work/dpkg/lock-frontend" "$work/dpkg/lock" "$work/lists/lock" "$work/archives/lock" "$work/log"
# apt-config shell VAR OPTION...: each asked-for place, inside the test's folder.
cat >"$work/bin/apt-config" <<EOF
#!/usr/bin/env bash
[ "\$1" = shell ] || exit 1
shift
while [ \$# -ge 2 ]; do
  case "\$2" in
    Dir::State::status/f) echo "\$1='$work/dpkg/status'" ;;
    Dir::State::lists/d) echo "\$1='$work/lists/'" ;;
    Dir::Cache::archives/d) echo "\$1='$work/archives/'" ;;
  esac
  shift 2
done
EOF
# Nothing is installed yet; apt-get only writes down what it was asked, after what happened before.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$work/log" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# The other package manager: dpkg's frontend lock (a POSIX record lock, as dpkg takes it) for three seconds.
perl -MFcntl -e '
  open(my $f, ">>", $ARGV[0]) or die "open: $!";
  my $lock = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);
  fcntl($f, F_SETLKW, $lock) or die "lock: $!";
  open(my $held, ">", $ARGV[1]) or die; close($held);
  sleep 3;
  open(my $log, ">>", $ARGV[2]) or die; print $log "released\n"; close($log);
' "$work/dpkg/lock-frontend" "$work/held" "$work/log" &
holder=$!
for _ in $(seq 100); do
  [ -e "$work/held" ] && break
  sleep 0.1
done
[ -e "$work/held" ] || fail "the stand-in package manager did not take the lock"

PATH="$work/bin:$PATH" "$root/scripts/setup" test 2>"$work/said" >/dev/null || fail "setup failed (status $?)"
wait "$holder" || true
holder=""

waiting="setup: waiting for the package lock $work/dpkg/lock-frontend, held by process"
[ "$(grep -c "^$waiting" "$work/said")" -eq 1 ] || fail "setup did not say once which lock it waits for"
grep -q "^$waiting [0-9]* (perl)" "$work/said" || fail "setup did not name the lock's holder"
[ "$(head -n 1 "$work/log")" = released ] || fail "apt-get ran while the lock was held"
grep -q '^apt-get .*update' "$work/log" || fail "setup did not update the package lists"
grep -q '^apt-get .*install .*chromium.*sqlite3' "$work/log" || fail "setup did not install once the lock was free"
echo "setup waited for the package lock, then installed"
