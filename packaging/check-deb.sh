#!/usr/bin/env bash
# Checks the Debian package a build made: unpacks build/veldgate_*.deb with dpkg -x into
# a fresh temporary folder, looks for every file the package must hold, verifies the
# unit with systemd-analyze (its ExecStart pointed at the unpacked program), runs the
# sysusers file, the logrotate file on a Log folder of its own when logrotate is there, renders the man
# pages and runs every unpacked program with --version.
# Usage: packaging/check-deb.sh [BUILD-DIR]   (default build)
set -euo pipefail
export LC_ALL=C
BUILD=${1:-build}
shopt -s nullglob
debs=("$BUILD"/veldgate_*.deb)
if [ "${#debs[@]}" != 1 ]; then
  echo "check-deb: expected one veldgate_*.deb in $BUILD, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
case "$deb" in
  */veldgate_"$version"_amd64.deb | */veldgate_"$version"_"$(dpkg --print-architecture)".deb) ;;
  *) echo "check-deb: $deb is not named veldgate_${version}_ARCH.deb" >&2; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/DEBIAN"
dpkg -x "$deb" "$work/root"
root=$work/root
fail=0
programs=(veldgate veldgate-start veldgate-setup kestra-sim veld)
expected=(
  usr/lib/systemd/system/VeldGateService.service
  usr/lib/sysusers.d/veldgate.conf
  etc/logrotate.d/veldgate
  usr/share/man/man8/veldgate.8.gz
  usr/share/man/man8/veldgate-start.8.gz
  usr/share/man/man1/veldgate-setup.1.gz
  usr/share/man/man1/kestra-sim.1.gz
  usr/share/man/man1/veld.1.gz
  usr/share/doc/veldgate/README.md
)
for p in "${programs[@]}"; do expected+=("usr/bin/$p"); done
for f in "${expected[@]}"; do
  if [ ! -f "$root/$f" ]; then echo "check-deb: missing /$f" >&2; fail=1; fi
done
for f in postinst conffiles; do
  if [ ! -f "$work/DEBIAN/$f" ]; then echo "check-deb: no $f in the control files" >&2; fail=1; fi
done
grep -qx '/etc/logrotate.d/veldgate' "$work/DEBIAN/conffiles" ||
  { echo "check-deb: /etc/logrotate.d/veldgate is not a conffile" >&2; fail=1; }
sh -n "$work/DEBIAN/postinst" || fail=1
# Where neither systemd nor the user is (a container), postinst still succeeds.
mkdir -p "$work/nopath"
if ! out=$(PATH="$work/nopath" /bin/sh "$work/DEBIAN/postinst" configure 2>&1) || [ -n "$out" ]; then
  echo "check-deb: postinst without systemd: $out" >&2
  fail=1
fi
if [ -n "$(find "$root" -path '*/usr/lib/*' -name '*.a')" ] ||
   [ -n "$(find "$root" -name '*_tests' -o -name '*_bench')" ]; then
  echo "check-deb: the package holds build-only files" >&2; fail=1
fi
[ "$fail" = 0 ] || exit 1

for p in "${programs[@]}"; do
  out=$("$root/usr/bin/$p" --version)
  if [ "$out" != "$p $version" ]; then
    echo "check-deb: '$p --version' printed '$out', expected '$p $version'" >&2
    fail=1
  fi
done

# The unit as installed, but starting the unpacked program (verify checks that
# ExecStart's program exists and is executable).
unit=$work/unit/VeldGateService.service
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr/bin/veldgate|ExecStart=$root/usr/bin/veldgate|" \
  "$root/usr/lib/systemd/system/VeldGateService.service" > "$unit"
grep -q "^ExecStart=$root/usr/bin/veldgate\$" "$unit" ||
  { echo "check-deb: the unit's ExecStart is not /usr/bin/veldgate" >&2; fail=1; }
if ! analyze=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1) ||
   [ -n "$analyze" ]; then
  echo "check-deb: systemd-analyze verify:" >&2
  echo "$analyze" >&2
  fail=1
fi

# The sysusers file makes the system user (into the unpacked tree's own /etc).
if ! users=$(systemd-sysusers --root="$root" 2>&1) ||
   ! grep -q '^veldgate:x:[0-9]*:[0-9]*:[^:]*:/var/lib/veldgate:/usr/sbin/nologin$' "$root/etc/passwd"; then
  echo "check-deb: systemd-sysusers made no veldgate system user: $users" >&2
  fail=1
fi

# The logrotate file at work on a Log folder of its own (its path and `su` user made
# this run's; the state file says every log was last rotated long ago): an old day file
# is compressed, today's and yesterday's are left alone, as are the request and
# signature logs, and compressed day files older than 90 days are removed.
if command -v logrotate >/dev/null; then
  log=$work/Log
  mkdir -p "$log"
  sed "s|/var/lib/veldgate/Log|$log|g; s|^\( *su \).*|\1$(id -un) $(id -gn)|" \
    "$root/etc/logrotate.d/veldgate" > "$work/logrotate.conf"
  today=Gate$(date +%Y%m%d).log
  yesterday=Gate$(date -d yesterday +%Y%m%d).log
  for f in "$today" "$yesterday" Gate20200101.log 20200101AppLog.zdb 20200101SigData.dat VeldGate.log; do
    echo "$f" > "$log/$f"
  done
  echo old | gzip > "$log/Gate20190101.log.1.gz"
  touch -d '2 hours ago' "$log/$yesterday"
  touch -d '3 days ago' "$log/Gate20200101.log" "$log/20200101AppLog.zdb" \
    "$log/20200101SigData.dat" "$log/VeldGate.log"
  touch -d '100 days ago' "$log/Gate20190101.log.1.gz"
  printf 'logrotate state -- version 2\n' > "$work/logrotate.state"
  for f in "$today" "$yesterday" Gate20200101.log; do
    printf '"%s" 2020-1-1-0:0:0\n' "$log/$f" >> "$work/logrotate.state"
  done
  if ! rotate=$(logrotate --state "$work/logrotate.state" "$work/logrotate.conf" 2>&1); then
    echo "check-deb: logrotate: $rotate" >&2
    fail=1
  fi
  got=$(cd "$log" && ls | tr '\n' ' ')
  want=$(printf '%s\n' 20200101AppLog.zdb 20200101SigData.dat Gate20200101.log.1.gz \
           "$today" "$yesterday" VeldGate.log | sort | tr '\n' ' ')
  if [ "$got" != "$want" ] || [ "$(zcat "$log/Gate20200101.log.1.gz")" != Gate20200101.log ]; then
    echo "check-deb: after logrotate the Log folder holds '$got', expected '$want'" >&2
    fail=1
  fi
fi

for page in "$root"/usr/share/man/man*/*.gz; do
  if ! warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) ||
     [ -n "$warnings" ]; then
    echo "check-deb: $(basename "$page"): $warnings" >&2
    fail=1
  fi
done

[ "$fail" = 0 ] || exit 1
echo "check-deb: $(basename "$deb") holds the programs, the unit, the man pages and the logrotate file"
