#!/usr/bin/env bash
# The demo: a fresh instance made by veldgate-setup, the central-server simulator and the
# gateway started on it; an operator logs in through the gateway and does business with
# the central server, the gate administrator lists the online sessions, a file goes over
# the fast-FTP port and back, a page comes through the business-hall relay; then
# everything is stopped again as an administrator would.
#
# Usage: demo.sh [BUILD_DIR] [--keep]. The instance folder (keys, tables, logs) is removed
# at the end unless --keep is given (or VELD_DEMO_KEEP=1, `make demo KEEP=1`).
set -euo pipefail
BUILD=build
KEEP=${VELD_DEMO_KEEP:-0}
for arg in "$@"; do
  case $arg in
    --keep) KEEP=1 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) BUILD=$arg ;;
  esac
done
BIN=$(cd "$BUILD/bin" && pwd)
ROOT=$(mktemp -d /tmp/veldgate-demo-XXXXXX)
export VELDGATE_ROOT=$ROOT
PIDS=()
cleanup() {
  local status=$?
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$KEEP" = 1 ]; then
    echo "The instance stays in $ROOT (remove it with: rm -rf $ROOT)."
  else
    rm -rf "$ROOT"
    echo "Removed the demo's folder $ROOT (make demo KEEP=1 keeps it)."
  fi
  exit $status
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
# wait_for FILE PATTERN SECONDS WHAT: waits until FILE has a line matching PATTERN; after
# SECONDS the demo stops with the file's last lines.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 what=$4
  printf '   waiting for %s ...\n' "$what"
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: $what did not happen within $seconds s; the last lines of $file:" >&2
  tail -20 "$file" | sed 's/^/   /' >&2
  exit 1
}

# Free loopback ports below the kernel's range for outgoing connections: four in a row
# for the gateway, three for the simulator (TLS, fast FTP, HTTPS).
read -r GATE SIM <<<"$(python3 - <<'PY'
import random, socket
def free(n):
    for _ in range(500):
        base = random.randint(20000, 32000)
        socks = []
        try:
            for p in range(base, base + n):
                s = socket.socket(); s.bind(("127.0.0.1", p)); socks.append(s)
            return base
        except OSError:
            pass
        finally:
            for s in socks: s.close()
a = free(4)
b = free(3)
while a <= b < a + 4 or b <= a < b + 3:
    b = free(3)
print(a, b)
PY
)"

say "1. veldgate-setup makes an instance below $ROOT"
"$BIN/veldgate-setup" --root "$ROOT" --gate-user GATE0001 --pin 1234 \
  --gate-port "$GATE" --fast-ftp-port $((GATE + 3)) \
  --server-port "$SIM" --server-ftp-port $((SIM + 1)) --hall-server "127.0.0.1/$((SIM + 2))" \
  --operator OP01:op01pass --group GRP01:grp01pass --operator SVC01:svc01pass \
  --service-right SVC01:KESTRA:ACCOUNT_QUERY --service-right OP01:KESTRA:ACCOUNT_QUERY \
  | sed 's/^/   /'

say "2. kestra-sim, the central-server simulator, on 127.0.0.1:$SIM"
SIMDIR=$ROOT/etc/kestra-sim
cat > "$SIMDIR/sim.ini" <<INI
[Server]
Certificate = server.pem
PrivateKey = server.key
CaCertificate = root.pem
TlsPort = $SIM
FtpPort = $((SIM + 1))
HttpsPort = $((SIM + 2))
FilesDir = files
TempDir = tmp
[Gates]
GATE0001 = secret
[Users]
* = 1
INI
mkdir -p "$SIMDIR/files" "$SIMDIR/tmp"
"$BIN/kestra-sim" --config "$SIMDIR/sim.ini" > "$ROOT/sim.out" 2>&1 &
PIDS+=($!)
wait_for "$ROOT/sim.out" '^listening' 10 "the simulator to listen"
sed 's/^/   /' "$ROOT/sim.out"

say "3. the gateway in debug mode: PIN check, crypto engine, SSL context, four ports"
"$BIN/veldgate" -debug GATE0001 secret 1234 > "$ROOT/veldgate.out" 2>&1 &
GATE_PID=$!
PIDS+=($GATE_PID)
wait_for "$ROOT/veldgate.out" 'Service is started' 20 "the gateway to log on to the simulator and start"
grep -E 'InitSslCtx OK|Service is started' "$ROOT/veldgate.out" | sed 's/^/   /'
ss -ltn | awk -v a="$GATE" '{split($4, h, ":"); p = h[length(h)]} p >= a && p <= a + 3 {print "   listening on " $4}'

say "4. SVC01 registers the service KESTRA/ACCOUNT_QUERY through the gateway"
echo svc01pass > "$ROOT/svc01.pw"
printf 'ACCOUNT 0001 BALANCE 1234567.89 CNY' > "$ROOT/answer.dat"
"$BIN/veld" serve -u SVC01 --port "$GATE" --password-file "$ROOT/svc01.pw" \
  --domain KESTRA --name ACCOUNT_QUERY --reply-file "$ROOT/answer.dat" --sign --count 1 \
  > "$ROOT/serve.out" 2>&1 &
SERVE_PID=$!
wait_for "$ROOT/sim.out" 'logon service' 10 "SVC01's logon at the simulator"
echo "   registered (the simulator routes requests for it to SVC01)"

say "5. the gate administrator lists the online sessions on the console port"
echo secret > "$ROOT/admin.pw"
"$BIN/veld" local -u GATE0001 --console --port "$GATE" --password-file "$ROOT/admin.pw" \
  --name ONLINE --type 01 | sed -n '/sessions:/,$p' | sed 's/^/   /'

say "6. operator OP01 logs in and sends a signed business request (40) for that service"
echo op01pass > "$ROOT/op01.pw"
printf 'QUERY ACCOUNT 0001 BALANCE' > "$ROOT/request.dat"
"$BIN/veld" request -u OP01 --port "$GATE" --password-file "$ROOT/op01.pw" \
  --domain KESTRA --name ACCOUNT_QUERY --type 01 --sign --trans-id T202612120000001 \
  --data-file "$ROOT/request.dat" \
  | grep -E 'msgtype|retcode|sig_flag|data_size|^[A-Z]' | sed 's/^/   /'
if ! wait "$SERVE_PID"; then
  echo "demo: veld serve failed:" >&2
  sed 's/^/   /' "$ROOT/serve.out" >&2
  exit 1
fi
echo "   SVC01 answered the one request it was asked to serve and logged out"
grep -E 'signature (good|BAD)' "$ROOT/sim.out" | sed 's/^/   simulator: /'

say "7. a 4 MiB file over the fast-FTP port (plain frames, no logon) to the server and back"
head -c 4194304 /dev/urandom > "$ROOT/report.dat"
"$BIN/veld" ftp put --ftp-port $((GATE + 3)) -u OP01 --no-progress "$ROOT/report.dat" 'MB01\report.dat' \
  | sed 's/^/   /'
"$BIN/veld" ftp get --ftp-port $((GATE + 3)) -u OP01 --no-progress 'MB01\report.dat' "$ROOT/report.back" \
  | sed 's/^/   /'
cmp "$ROOT/report.dat" "$ROOT/report.back" && echo "   the file came back byte for byte"

say "8. the business hall: OP01's session token opens the relay (port $((GATE + 2))) to HTTPS"
"$BIN/veld" http -u OP01 --port "$GATE" --password-file "$ROOT/op01.pw" --get /hall/index \
  2>&1 | sed 's/^/   /'
rm -f "$ROOT"/*.pw

LOGDIR=$ROOT/var/lib/veldgate/Log
DAY=$(date +%Y%m%d)
say "9. the request log: every business frame that crossed the gateway"
"$BIN/veld" reqlog "$LOGDIR/${DAY}AppLog.zdb" | sed 's/^/   /'
cat <<'TXT'
   Each frame shows twice because both ends of this exchange are sessions of this one
   gateway: the request (40) is logged as OP01's session sends it to the central server
   and again as the server hands it to SVC01's session; the answer (41) as SVC01 sends it
   and again as it reaches OP01.
TXT

say "10. the signature logs: each verified frame checked again with the server certificate"
"$BIN/veld" siglog "$LOGDIR" --cert "$SIMDIR/server.pem" | sed 's/^/   /'

say "11. Ctrl-C stops the gateway"
kill -INT "$GATE_PID"
GATE_STATUS=0
wait "$GATE_PID" || GATE_STATUS=$?
tail -4 "$ROOT/veldgate.out" | sed 's/^/   /'
echo "   veldgate ended with exit status $GATE_STATUS (0: a clean stop)"
[ "$GATE_STATUS" = 0 ] || exit 1
say "12. the gateway log (GBK with CRLF on disk, shown here in UTF-8): logons and logouts"
iconv -f GBK -t UTF-8 "$LOGDIR"/Gate*.log | tr -d '\r' | grep -E '登录成功|logout' | sed 's/^/   /'
if [ "$KEEP" = 1 ]; then
  echo
  echo "Logs: gateway $(ls "$LOGDIR"/Gate*.log), request log $LOGDIR/${DAY}AppLog.zdb,"
  echo "      signature logs $LOGDIR/${DAY}Sig*.dat, simulator $ROOT/sim.out"
fi
