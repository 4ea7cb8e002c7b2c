#!/usr/bin/env bash
# The collector's Debian package on a Debian 12 machine that has only what
# the package asks for: a minimal root (tools/make-minimal-root) with
# systemd and the package's dependencies. The package is checked with
# lintian, installed with dpkg -i, its unit verified with systemd-analyze,
# and the collector started as the unit would start it: its command line,
# its user, its state directory. Then removed and purged.
#
#   collector_package_test.sh <CPackConfig.cmake> <make-minimal-root>
#
# Runs as root. The collector listens where the example configuration says
# (127.0.0.1:8080), in a network namespace of the test's own, so nothing
# else on the machine is in the way; the root's mounts are in a mount
# namespace of its own.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The second half, in the namespaces: everything that runs in the root.
# root and collector are global: the EXIT trap reads them after the
# function has returned.
inside() {
  local work=$1 deb=$2
  root=$work/root
  collector=""
  stop() {
    if [ -n "$collector" ]; then
      kill -KILL "$collector" 2>/dev/null || true
      wait "$collector" 2>/dev/null || true
    fi
    umount --recursive --lazy "$root/proc" "$root/dev" 2>/dev/null || true
  }
  trap stop EXIT
  in_root() { chroot "$root" "$@"; }

  ip link set lo up
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  cp -- "$deb" "$root/tmp/package.deb"

  # Twice: the second time is a reinstall over the first, which finds the
  # user and the state directory there.
  for round in 1 2; do
    in_root dpkg -i /tmp/package.deb >"$work/dpkg-$round.log" 2>&1 ||
      fail "dpkg -i failed (round $round): $(cat "$work/dpkg-$round.log")"
  done

  local unit=/lib/systemd/system/uninst-collector.service
  local conf=/etc/uninst-collector/collector.conf
  local state=/var/lib/uninst-collector
  local verified
  verified=$(in_root systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify has remarks: $verified"

  # The unit names the user; the package made it, a system user without a
  # login, whose home is the state directory.
  local user
  user=$(sed -n 's/^User=//p' "$root$unit")
  [ "$user" = uninst-collector ] || fail "the unit's user is '$user'"
  local entry
  entry=$(in_root getent passwd "$user") || fail "no user $user"
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  [ "$uid" -lt 1000 ] || fail "$user is not a system user (uid $uid)"
  [ "$home" = "$state" ] || fail "$user's home is $home"
  [ "$shell" = /usr/sbin/nologin ] || fail "$user's shell is $shell"
  [ "$(in_root getent group "$user" | cut -d: -f3)" = "$gid" ] ||
    fail "$user has no group of its own"
  [ "$(stat -c '%u:%g %a' "$root$state")" = "$uid:$gid 750" ] ||
    fail "$state is $(stat -c '%u:%g %a' "$root$state")"
  in_root dpkg-query -W -f='${Conffiles}\n' uninst-collector | grep -q "^ $conf " ||
    fail "$conf is not a conffile"

  # The example configuration names every option the program has, and the
  # program takes each of its commented defaults (forget reads them all).
  local options names
  options=$(in_root /usr/bin/uninst-collector --help |
    sed -n 's/^  --\([a-z-]*\).*/\1/p' | grep -vx config | sort)
  names=$(sed -n 's/^#\{0,1\}\([a-z-]*\) =.*/\1/p' "$root$conf" | sort)
  [ -n "$options" ] && [ "$options" = "$names" ] ||
    fail "the example configuration sets $(echo $names), the program has $(echo $options)"
  sed 's/^#\([a-z-]* =\)/\1/' "$root$conf" >"$root/tmp/defaults.conf"
  in_root /usr/bin/uninst-collector forget 0000000000000000 --config /tmp/defaults.conf \
    --database /tmp/defaults.sqlite >"$work/defaults.log" 2>&1 ||
    fail "the example's defaults are refused: $(cat "$work/defaults.log")"

  # The unit's command line, as its user, from its working directory, with
  # the environment systemd gives, and the file system as the unit's
  # ProtectSystem=strict and PrivateTmp= leave it: read-only but for the
  # state directory, and empty temporary folders of its own. The mounts are
  # in a namespace of the collector's own (unshare and sh exec into it), so
  # they go with it.
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
  [ "$exec_start" = "/usr/bin/uninst-collector --config $conf" ] ||
    fail "the unit starts '$exec_start'"
  local words
  read -r -a words <<<"$exec_start"
  unshare --mount -- sh -c '
      root=$1 state=$2; shift 2
      mount --rbind "$root" "$root" && mount --bind "$root$state" "$root$state" &&
        mount -o remount,bind,ro "$root" &&
        mount -t tmpfs -o mode=1777 tmpfs "$root/tmp" &&
        mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp" &&
        exec chroot "$@"' \
    sh "$root" "$state" --userspec="$uid:$gid" --groups="$gid" "$root" \
    env -i -C "$state" PATH=/usr/bin:/bin STATE_DIRECTORY="$state" "${words[@]}" \
    >"$work/collector.log" 2>&1 &
  collector=$!
  local waited=0
  until grep -q '^uninst-collector: listening on http://127.0.0.1:8080/' "$work/collector.log"; do
    kill -0 "$collector" 2>/dev/null || fail "the collector ended: $(cat "$work/collector.log")"
    [ "$waited" -lt 300 ] || fail "the collector did not listen in 30 s: $(cat "$work/collector.log")"
    sleep 0.1
    waited=$((waited + 1))
  done
  [ "$(awk '/^Uid:/ { print $2 }' "/proc/$collector/status")" = "$uid" ] ||
    fail "the collector does not run as $user"

  local status
  status=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/healthz)
  [ "$status" = 200 ] || fail "/healthz answered $status: $(cat "$work/collector.log")"
  local database=$root$state/stats.sqlite
  [ "$(stat -c '%u' "$database")" = "$uid" ] || fail "no database of $user at $state/stats.sqlite"
  # The schema's row holds an empty time until the first probe writes it.
  [ "$(sqlite3 "file:$database?mode=ro" "SELECT count(*) FROM health_probe WHERE written_at <> ''")" = 1 ] ||
    fail "the health check's write is not in the database"

  kill -TERM "$collector"
  # Ended once bash has reaped it, or it is a zombie waiting for that.
  waited=0
  while kill -0 "$collector" 2>/dev/null &&
    [ "$(awk '{ print $3 }' "/proc/$collector/stat" 2>/dev/null)" != Z ]; do
    [ "$waited" -lt 300 ] || fail "the collector did not end in 30 s after SIGTERM"
    sleep 0.1
    waited=$((waited + 1))
  done
  local code=0
  wait "$collector" || code=$?
  collector=""
  [ "$code" = 0 ] || fail "SIGTERM ended the collector with $code: $(cat "$work/collector.log")"

  # A remove keeps the configuration, the database and an enabled unit's
  # links; a purge takes them.
  in_root systemctl enable uninst-collector.service >"$work/enable.log" 2>&1 ||
    fail "systemctl enable: $(cat "$work/enable.log")"
  local wants=/etc/systemd/system/multi-user.target.wants/uninst-collector.service
  in_root dpkg -r uninst-collector >"$work/remove.log" 2>&1 ||
    fail "dpkg -r: $(cat "$work/remove.log")"
  [ ! -e "$root/usr/bin/uninst-collector" ] || fail "dpkg -r left the program"
  for kept in "$conf" "$state/stats.sqlite"; do
    [ -f "$root$kept" ] || fail "dpkg -r removed $kept"
  done
  [ -L "$root$wants" ] || fail "dpkg -r removed $wants"
  in_root dpkg --purge uninst-collector >"$work/purge.log" 2>&1 ||
    fail "dpkg --purge: $(cat "$work/purge.log")"
  for gone in /etc/uninst-collector "$state" "$wants"; do
    [ ! -e "$root$gone" ] && [ ! -L "$root$gone" ] || fail "dpkg --purge left $gone"
  done
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  echo "the package installs, verifies, serves as its unit says, and is removed and purged"
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: collector_package_test.sh <CPackConfig.cmake> <make-minimal-root>" >&2; exit 2; }
config=$1 make_root=$2
[ "$(id -u)" -eq 0 ] || fail "runs as root (dpkg -i and chroot in a root of its own)"

work=$(mktemp -d "${TMPDIR:-/tmp}/uninst-package-XXXXXX")
trap 'rm -rf --one-file-system -- "$work"' EXIT

# The package of this build, as tools/package collector makes it.
cpack --config "$config" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/package/uninst-collector_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package: $(cat "$work/cpack.log")"
# Debian's rules for a package; its manual is docs/collector.md, in its
# doc folder, rather than a manual page.
lintian --fail-on error,warning --suppress-tags no-manual-page "${debs[0]}" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.log")"

# Debian 12 with systemd and exactly what the package depends on.
depends=$(dpkg-deb -f "${debs[0]}" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | sort -u | paste -sd,)
"$make_root" --suite bookworm --packages "systemd,$depends" "$work/root" >"$work/root.log" 2>&1 ||
  fail "no minimal root: $(cat "$work/root.log")"

unshare --mount --net -- "$0" --inside "$work" "${debs[0]}"
