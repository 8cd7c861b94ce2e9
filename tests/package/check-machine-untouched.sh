#!/usr/bin/env bash
# Runs the package test (run-package-test.sh) and shows that it leaves this
# machine as it found it. A machine without a corvane package first gets a
# stand-in of that name: a marker file, /etc/default/isapi-host as a conffile
# changed by hand after the install, and a log in /var/log/corvane (each only
# where nothing is there yet). The package test sees it, and must purge it only
# in its throwaway root. Afterwards the stand-in, its flags file and the log
# folder must be as they were (dpkg -s, checksums, owners, modes), and the
# stand-in goes again. A corvane package that was here before stays as it is;
# its state is compared the same way.
#
#   check-machine-untouched.sh      (as root, as run-package-test.sh)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
defaults=/etc/default/isapi-host
logdir=/var/log/corvane
# Tells the stand-in apart from a real package, also one left by a run cut short.
standin_version=0.0~machine-check

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check() {
  local what=$1
  shift
  "$@" || fail "$what"
  echo "ok: $what"
}

[ "$(id -u)" -eq 0 ] || fail "check-machine-untouched.sh needs root, as the package test does"

dpkg_status() { dpkg-query -W -f='${db:Status-Abbrev}' corvane 2>/dev/null || true; }
known_to_dpkg() {
  local s
  s=$(dpkg_status)
  [ -n "$s" ] && [ "${s:0:2}" != un ] && [ "${s:0:2}" != pn ]
}
# What the package test could touch, in one folder of files: the package's
# record, the user and group, and every file of the package or named after it,
# with its type, owner, mode, size and checksum.
snapshot() {
  local out=$1
  mkdir -p "$out"
  dpkg -s corvane >"$out/dpkg.txt" 2>&1 || true
  {
    getent passwd corvane || echo "no user corvane"
    getent group corvane || echo "no group corvane"
  } >"$out/users.txt"
  describe() {
    if [ ! -e "$1" ] && [ ! -L "$1" ]; then
      echo "$1 absent"
      return 0
    fi
    # A folder's size is left out: /usr/share's grows with any other install.
    {
      find "$@" -type d -printf '%p %y %U:%G %m\n'
      find "$@" ! -type d -printf '%p %y %U:%G %m %s %l\n'
    } 2>/dev/null | sort
    find "$@" -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum
  }
  describe "$defaults" >"$out/defaults.txt"
  describe "$logdir" >"$out/logdir.txt"
  {
    # The package's own entries, folders such as /usr without what is in them.
    while read -r f; do
      describe "$f" -maxdepth 0
    done < <(dpkg-query -L corvane 2>/dev/null | grep '^/')
    # man-db's cache of formatted pages is its own.
    while IFS= read -r -d '' f; do
      describe "$f"
    done < <(find /etc /usr /var /lib /opt /run -xdev \( -iname '*corvane*' -o -iname '*isapi-host*' \) \
      -not -path '/var/cache/man/*' -print0 2>/dev/null | sort -z)
  } >"$out/files.txt"
}
same() {
  diff -u "$1" "$2" >&2
}
what() {
  case $1 in
  dpkg) echo "dpkg -s corvane" ;;
  defaults) echo "$defaults" ;;
  logdir) echo "$logdir and what is in it" ;;
  users) echo "the user and group corvane" ;;
  files) echo "the files of corvane and those named after it" ;;
  esac
}

work=$(mktemp -d)
installed_standin=0
finish() {
  local rc=$?
  # Only a stand-in this run installed goes; if a real package came in its
  # place the run put it here, so it goes too.
  if [ $installed_standin -eq 1 ] && known_to_dpkg; then
    echo "== removing the stand-in corvane package"
    apt-get -o DPkg::Lock::Timeout=300 purge -y corvane >/dev/null 2>&1 || rc=1
  fi
  rm -rf "$work"
  exit $rc
}
trap finish EXIT

if known_to_dpkg && [ "$(dpkg-query -W -f='${Version}' corvane)" = "$standin_version" ]; then
  echo "== a stand-in left by an earlier run that was cut short: removing it first"
  apt-get -o DPkg::Lock::Timeout=300 purge -y corvane >/dev/null
fi
snapshot "$work/began"

if known_to_dpkg; then
  echo "== corvane is on this machine ($(dpkg_status) $(dpkg-query -W -f='${Version}' corvane)): it stays; its state is compared"
else
  echo "== no corvane package here: installing a stand-in of that name"
  tree=$work/standin
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/corvane-machine-check"
  echo "stand-in of the package test's machine check" >"$tree/usr/share/corvane-machine-check/marker"
  cat >"$tree/DEBIAN/control" <<EOF
Package: corvane
Version: $standin_version
Architecture: all
Maintainer: Corvane developers <root@localhost>
Section: httpd
Priority: optional
Description: stand-in for the package test's machine check
 Installed and removed by tests/package/check-machine-untouched.sh.
EOF
  # Only where nothing is yet: a purge takes a conffile and the log away, and
  # with them what a user had there.
  if [ ! -e "$defaults" ]; then
    mkdir -p "$tree$(dirname "$defaults")"
    echo 'ISAPI_HOST_OPTS="--listen 127.0.0.1:8999"' >"$tree$defaults"
    echo "$defaults" >"$tree/DEBIAN/conffiles"
  fi
  if [ ! -e "$logdir" ]; then
    mkdir -p "$tree$logdir"
    echo "an entry of the stand-in" >"$tree$logdir/log.txt"
    chmod 0640 "$tree$logdir/log.txt"
  fi
  dpkg-deb --root-owner-group --build "$tree" "$work/corvane-standin.deb" >/dev/null
  installed_standin=1
  apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends \
    "$work/corvane-standin.deb" >/dev/null
  # An operator's change: the package test must keep it, as dpkg would.
  if [ -f "$defaults" ]; then
    echo '# changed by hand' >>"$defaults"
  fi
  check "the stand-in is installed" bash -c "[ \"\$(dpkg-query -W -f='\${db:Status-Abbrev}' corvane)\" = 'ii ' ]"
fi
snapshot "$work/before"

echo "== the package test"
rc=0
bash "$here/run-package-test.sh" 2>&1 | tee "$work/package-test.log" || rc=$?

# Compared also after a failure: a run cut short must not leave its traces either.
snapshot "$work/after"
# Every difference is shown, not only the first.
differs=0
unchanged() {
  if same "$2" "$3"; then
    echo "ok: $1"
  else
    echo "FAIL: $1" >&2
    differs=1
  fi
}
for f in dpkg defaults logdir users files; do
  unchanged "as before the package test: $(what "$f")" "$work/before/$f.txt" "$work/after/$f.txt"
done
[ $differs -eq 0 ] || fail "the package test changed this machine"
[ $rc -eq 0 ] || fail "the package test failed (status $rc)"
check "the package test found corvane on the machine and purged it in its throwaway root only" \
  grep -q "^== corvane is on this machine (.*): purging it in the throwaway root only" \
  "$work/package-test.log"

if [ $installed_standin -eq 1 ]; then
  echo "== removing the stand-in corvane package"
  apt-get -o DPkg::Lock::Timeout=300 purge -y corvane >/dev/null
  installed_standin=0
  snapshot "$work/ended"
  for f in dpkg defaults logdir users files; do
    unchanged "as when this check began: $(what "$f")" "$work/began/$f.txt" "$work/ended/$f.txt"
  done
  [ $differs -eq 0 ] || fail "removing the stand-in did not leave the machine as it was"
fi
echo "machine check: passed"
