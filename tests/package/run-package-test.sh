#!/usr/bin/env bash
# The Debian package as a user meets it: builds it (cmake --workflow --preset
# package), then installs it with apt in a throwaway root, runs the INSTALLED
# isapi-host there the way its systemd unit would (the service's user, the one
# capability, the flags from /etc/default/isapi-host, no --extension) in front
# of a back end on 127.0.0.1:8080 in a network namespace of its own, rotates
# the logs with the shipped logrotate file, upgrades the package (dpkg -i) and
# restarts the host on a socket held as the socket unit holds it under clients,
# none of which may fail, checks the units with systemd-analyze where it works,
# then removes and purges the package and checks that nothing is left.
#
# The throwaway root is an overlay over / in a mount namespace of this test's
# own: everything the package and apt write lands in a tmpfs that goes with
# the namespace, so this machine's own packages, users and logs stay as they
# were. (A fresh root from the mirror with mmdebstrap took 49 s and 247 MB a
# run here; the overlay takes no time and no network.)
#
#   run-package-test.sh        (as root on Debian 12: chroot and mounts)
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
user=corvane
logdir=/var/log/corvane
defaults=/etc/default/isapi-host
conf=/etc/corvane/isapi-host.conf
unit=/usr/lib/systemd/system/isapi-host.service
socket_unit=/usr/lib/systemd/system/isapi-host.socket

fail() {
  echo "FAIL: $*" >&2
  if [ -d "$logdir" ]; then
    ls -la "$logdir" >&2
    head -n 20 "$logdir"/* >&2 || true
  fi
  exit 1
}
check() {
  local what=$1
  shift
  "$@" || fail "$what"
  echo "ok: $what"
}
# A log entry may follow the end of the response it belongs to.
eventually() {
  for _ in $(seq 50); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# ---- Inside the network namespace: the installed host before a back end ----
if [ "${1:-}" = --serve ]; then
  work=$2
  ip link set lo up
  python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/site" \
    >"$work/backend.log" 2>&1 &
  backend=$!
  host=""
  cleanup() {
    [ -n "$host" ] && kill "$host" 2>/dev/null || true
    kill "$backend" 2>/dev/null || true
  }
  trap cleanup EXIT
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
    sleep 0.1
  done

  # As systemd starts it: EnvironmentFile, User=, AmbientCapabilities= and
  # CapabilityBoundingSet= of CAP_NET_BIND_SERVICE, NoNewPrivileges=.
  # shellcheck disable=SC1090
  . "$defaults"
  # shellcheck disable=SC2086
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service --no-new-privs \
    /usr/sbin/isapi-host $ISAPI_HOST_OPTS >"$work/host.out" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$work/host.out" && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/host.out"
  check "the installed host listens on port 80 as set in $defaults" \
    grep -q "listening on http://127.0.0.1:80/" "$work/host.out"
  check "it takes its settings from /etc/corvane/isapi-host.conf" \
    grep -q "^isapi-host: 8 worker threads" "$work/host.out"
  check "it loads the installed module by default" \
    grep -q "extension /usr/lib/corvane/libcorvane.so, version 4.0" "$work/host.out"
  check "it runs as $user with CAP_NET_BIND_SERVICE alone" \
    bash -c "grep -q \"^Uid:[[:space:]]*$(id -u "$user")[[:space:]]\" /proc/$host/status &&
             grep -q '^CapEff:[[:space:]]*0000000000000400$' /proc/$host/status"

  fetch() {
    curl -sS --max-time 10 -H "X-Test-Request: $2" -o "$work/got-$1" "http://127.0.0.1/$1"
    cmp "$work/site/$1" "$work/got-$1"
  }
  check "a page comes through the module" fetch page1.html first
  check "the entry log has the request" eventually grep -q "Request Processed" "$logdir/log2.txt"
  check "the relay log has the request" eventually grep -q "Request Over !!!" "$logdir/log.txt"
  check "the access log has the request" \
    eventually grep -q '"GET /page1.html HTTP/1.1" 200' "$logdir/access.log"

  # The daily rotation, forced, with the shipped file. Its postrotate signals
  # through systemd, absent here, so the test sends SIGUSR1 as it would.
  logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/isapi-host
  kill -USR1 "$host"
  reopened() {
    for fd in /proc/"$host"/fd/*; do
      [ "$(readlink "$fd")" = "$logdir/access.log" ] && return 0
    done
    return 1
  }
  check "SIGUSR1 makes the host hold the new access.log" eventually reopened
  check "a page comes through after the rotation" fetch page2.html second
  eventually grep -q "Request Processed" "$logdir/log2.txt" || true
  eventually grep -q page2 "$logdir/access.log" || true
  only() { grep -q -- "$2" "$1" && ! grep -q -- "$3" "$1"; }
  check "access.log.1 has the first request, access.log the second" \
    bash -c "$(declare -f only); only $logdir/access.log.1 page1 page2 &&
             only $logdir/access.log page2 page1"
  check "log.txt.1 has the first request, log.txt the second" \
    bash -c "$(declare -f only); only $logdir/log.txt.1 first second &&
             only $logdir/log.txt second first"
  # The entry log names no request; the module made the new file at its next entry.
  check "log2.txt.1 and the new log2.txt have entries" \
    bash -c "grep -q 'Request Processed' $logdir/log2.txt.1 &&
             grep -q 'Request Processed' $logdir/log2.txt"

  kill -TERM "$host"
  rc=0
  wait "$host" || rc=$?
  host=""
  check "SIGTERM stops it with status 0" test "$rc" -eq 0

  # As systemd runs it with isapi-host.socket (here a stand-in holds the
  # socket, as a drop-in naming the operator's port 80 would make it): an
  # upgrade (dpkg -i of the package) and the restart its postinst asks for,
  # under clients, refuse none and cut no answer.
  # shellcheck disable=SC2086
  check "an upgrade and a restart on the socket unit's socket fail no client" \
    python3 "$work/restart-under-load.py" 127.0.0.1:80 "$work" \
      "dpkg -i $work/$3" -- \
      setpriv --reuid="$user" --regid="$user" --clear-groups \
      --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
      --bounding-set=-all,+net_bind_service --no-new-privs \
      /usr/sbin/isapi-host $ISAPI_HOST_OPTS
  check "the restarted host took the socket rather than binding" \
    bash -c "grep -q 'listening on http://127.0.0.1:80/' '$work/host-2.out' &&
             ! grep -q 'warning: the socket handed over' '$work/host-2.out'"
  exit 0
fi

# ---- In a mount namespace of its own: the throwaway root --------------------
if [ "${1:-}" = --overlay ]; then
  work=$2
  layers=$work/overlay
  root=$layers/root
  mkdir "$layers"
  # The upper layer is in memory and in this namespace only: whatever apt,
  # dpkg and the maintainer scripts write never reaches this machine's disk.
  mount -t tmpfs -o mode=0755 corvane-test "$layers"
  mkdir "$layers/upper" "$layers/scratch" "$root"
  mount -t overlay corvane-test -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/scratch" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  # A /run of its own, so no maintainer script reaches this machine's systemd.
  mount -t tmpfs -o mode=0755 run "$root/run"
  # The work folder as it is, also where /tmp is a file system of its own.
  mkdir -p "$root$work"
  mount --bind "$work" "$root$work"
  exec chroot "$root" bash "$work/run-package-test.sh" --inside "$work" "$3"
fi

# ---- In the throwaway root: install, verify, serve, remove, purge -----------
if [ "${1:-}" = --inside ]; then
  work=$2
  deb=$work/$3
  # Everything below changes the package database: never outside the overlay.
  [ "$(stat -f -c %T /)" = overlayfs ] || fail "--inside runs only in the throwaway root"

  status=$(dpkg-query -W -f='${db:Status-Abbrev}' corvane 2>/dev/null || true)
  if [ -n "$status" ] && [ "${status:0:2}" != un ] && [ "${status:0:2}" != pn ]; then
    echo "== corvane is on this machine ($status): purging it in the throwaway root only"
    dpkg --purge corvane >/dev/null
  fi
  # man-db's cache of formatted pages is its own, cleaned by its daily job.
  leftovers() {
    find /etc /usr /var /lib /opt /run -xdev \( -iname '*corvane*' -o -iname '*isapi-host*' \) \
      -not -path '/var/cache/man/*' 2>/dev/null | sort
  }
  leftovers >"$work/before.txt"

  echo "== install: apt install ./$(basename "$deb")"
  # apt, as docs/package.md says, also waits for the package lock and fetches
  # Depends; it runs dpkg -i.
  apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$deb"
  dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|; s|/$||' | grep -v '^/$' >"$work/files.txt"
  check "every file of the package is in place" \
    bash -c "while read -r f; do [ -e \"\$f\" ] || { echo \"missing \$f\"; exit 1; }; done <'$work/files.txt'"
  check "the system user $user exists, without a login shell" \
    bash -c "getent passwd $user | grep -Eq ':/usr/sbin/nologin$' &&
             [ \"\$(id -u $user)\" -lt 1000 ]"
  check "$logdir belongs to $user" test "$(stat -c %U:%G "$logdir")" = "$user:$user"
  check "the host finds libcorvane_lasterror.so through its run path" \
    bash -c "ldd /usr/sbin/isapi-host | grep -q 'libcorvane_lasterror.so => /usr/sbin/../lib/corvane/'"
  check "the flags file and the logrotate file are conffiles" \
    bash -c "dpkg-query -W -f='\${Conffiles}' corvane | grep -q $defaults &&
             dpkg-query -W -f='\${Conffiles}' corvane | grep -q /etc/logrotate.d/isapi-host"
  check "$conf is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' corvane | grep -q $conf"
  check "$conf holds every setting at its default, commented out" \
    bash -c "cmp -s $conf <(/usr/sbin/isapi-host --print-config-template) &&
             ! grep -Eq '^[a-z]' $conf"
  # As the unit's ExecReload runs it: the service's user and the flags file.
  check "isapi-host -t accepts the installed configuration as $user" \
    bash -c ". $defaults; setpriv --reuid=$user --regid=$user --clear-groups \
               /usr/sbin/isapi-host -t \$ISAPI_HOST_OPTS >'$work/t.out' 2>&1;
             cat '$work/t.out'; grep -q 'configuration is ok$' '$work/t.out'"
  cp "$conf" "$work/conf.orig"
  echo "max-tread = 8" >>"$conf"
  check "isapi-host -t refuses a misspelt setting, naming its line" \
    bash -c "! /usr/sbin/isapi-host -t -c $conf 2>'$work/t.err' &&
             grep -q '$conf:$(wc -l <"$conf"):' '$work/t.err'"
  cp "$work/conf.orig" "$conf"
  check "man isapi-host finds the page" bash -c "man -w isapi-host | grep -q isapi-host.8.gz"
  check "the logrotate file parses" logrotate -d /etc/logrotate.d/isapi-host >/dev/null 2>&1
  /usr/sbin/isapi-host --version

  check "the socket unit listens where the flags file's listener is" \
    bash -c "grep -qx 'ListenStream=127.0.0.1:8000' $socket_unit &&
             grep -q -- '--listen 127.0.0.1:8000 ' $defaults"
  if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify "$unit" "$socket_unit" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify had complaints: $out"
    echo "ok: systemd-analyze verify $unit $socket_unit has nothing to say"
  else
    echo "SKIP: systemd-analyze verify (no systemd-analyze on this machine)"
  fi
  # Enabled as docs/package.md says (systemctl enable works without a running systemd),
  # so the purge must take the link away too.
  if command -v systemctl >/dev/null; then
    systemctl enable isapi-host.service
    check "systemctl enable links the unit and its socket" \
      bash -c "test -L /etc/systemd/system/multi-user.target.wants/isapi-host.service &&
               test -L /etc/systemd/system/sockets.target.wants/isapi-host.socket"
  fi

  # An operator's change to the flags: serve on port 80; and to the
  # configuration: eight workers.
  sed -i 's/--listen [^ "]*/--listen 127.0.0.1:80/' "$defaults"
  sed -i 's/^# threads = .*/threads = 8/' "$conf"
  echo "== the installed isapi-host in a network namespace of its own"
  unshare --net bash "$0" --serve "$work" "$3"

  echo "== remove, then purge"
  apt-get -o DPkg::Lock::Timeout=300 remove -y corvane >/dev/null
  check "remove takes the programs away" test ! -e /usr/sbin/isapi-host
  check "remove keeps the changed flags file" grep -q -- "--listen 127.0.0.1:80" "$defaults"
  check "remove keeps the changed configuration" grep -qx "threads = 8" "$conf"
  check "remove takes the enabling links away" \
    bash -c "test ! -e /etc/systemd/system/multi-user.target.wants/isapi-host.service &&
             test ! -e /etc/systemd/system/sockets.target.wants/isapi-host.socket"
  dpkg --purge corvane
  check "dpkg knows no corvane any more" \
    bash -c "! dpkg-query -W -f='\${Status}' corvane 2>/dev/null | grep -q installed"
  check "purge takes the flags file, the configuration, the logs and the user" \
    bash -c "[ ! -e $defaults ] && [ ! -e /etc/corvane ] && [ ! -e $logdir ] &&
             ! getent passwd $user >/dev/null &&
             ! getent group $user >/dev/null"
  check "no file of the package is left" \
    bash -c "while read -r f; do
               [ -e \"\$f\" ] || continue
               [ -d \"\$f\" ] && [ -n \"\$(dpkg -S \"\$f\" 2>/dev/null)\" ] && continue
               echo \"left: \$f\"; exit 1
             done <'$work/files.txt'"
  leftovers >"$work/after.txt"
  check "nothing named corvane or isapi-host is left in the root" \
    bash -c "comm -13 '$work/before.txt' '$work/after.txt' | sed 's/^/left: /' | grep . && exit 1 || exit 0"
  exit 0
fi

# ---- Outside: build, then the throwaway root --------------------------------
[ "$(id -u)" -eq 0 ] || fail "run-package-test.sh needs root: it mounts an overlay and chroots"
src=$(cd "$(dirname "$self")/../.." && pwd)
cd "$src"
# dpkg-dev: dpkg-shlibdeps for the package's Depends; systemd: systemd-analyze;
# man-db: the unit's Documentation= is checked against the installed page. The
# throwaway root is this machine's own files, so the tools used in it are
# installed here.
bash scripts/install-deps.sh dpkg-dev logrotate systemd man-db iproute2 util-linux curl python3

echo "== package build: cmake --workflow --preset package"
mkdir -p build
rm -f build/package/corvane_*.deb
if ! CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset package \
  >build/package-build.log 2>&1; then
  cat build/package-build.log
  fail "the package did not build"
fi
version=$(sed -n 's/^project(corvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$src/build/package/corvane_${version}_amd64.deb
check "cpack made $(basename "$deb")" test -f "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for p in adduser libc6 libstdc++6 libgcc-s1; do
  check "it depends on $p" grep -qx -F "$p" < <(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
done

work=$(mktemp -d)
chmod 755 "$work"
# The throwaway root goes with its namespace; only this folder is left to clear.
trap 'rm -rf "$work"' EXIT
mkdir "$work/site"
for n in 1 2; do
  python3 -c "import sys; sys.stdout.write('page $n ' + 'x' * 5000 * $n + '\n')" \
    >"$work/site/page$n.html"
done
cp "$self" "$work/run-package-test.sh"
cp "$(dirname "$self")/restart-under-load.py" "$work/"
cp "$deb" "$work/"
chmod -R a+rX "$work"

echo "== install, serve, rotate, remove and purge in a throwaway root (an overlay over /)"
unshare --mount --propagation private bash "$work/run-package-test.sh" --overlay "$work" "$(basename "$deb")"
echo "package test: passed"
