#!/usr/bin/env bash
# The demo: a fresh instance made by veldgate-setup, the central-server simulator and the
# gateway started on it; an operator logs in through the gateway and does business with
# the central server, the gate administrator lists the online sessions, a file goes over
# the fast-FTP port and back, a page comes through the business-hall relay; then
# everything is stopped again as an administrator would.
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
ROOT=$(mktemp -d /tmp/veldgate-demo-XXXXXX)
export VELDGATE_ROOT=$ROOT
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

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

say() { printf '\n== %s\n' "$*"; }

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
for _ in $(seq 1 100); do grep -q '^listening' "$ROOT/sim.out" && break; sleep 0.1; done
sed 's/^/   /' "$ROOT/sim.out"

say "3. the gateway in debug mode: PIN check, crypto engine, SSL context, four ports"
"$BIN/veldgate" -debug GATE0001 secret 1234 > "$ROOT/veldgate.out" 2>&1 &
GATE_PID=$!
PIDS+=($GATE_PID)
for _ in $(seq 1 200); do
  grep -q 'Service is started' "$ROOT/veldgate.out" && break
  sleep 0.1
done
grep -E 'InitSslCtx OK|Service is started' "$ROOT/veldgate.out" | sed 's/^/   /'
ss -ltn | awk -v a="$GATE" '{split($4, h, ":"); p = h[length(h)]} p >= a && p <= a + 3 {print "   listening on " $4}'

say "4. SVC01 registers the service KESTRA/ACCOUNT_QUERY through the gateway"
echo svc01pass > "$ROOT/svc01.pw"
printf 'ACCOUNT 0001 BALANCE 1234567.89 CNY' > "$ROOT/answer.dat"
"$BIN/veld" serve -u SVC01 --port "$GATE" --password-file "$ROOT/svc01.pw" \
  --domain KESTRA --name ACCOUNT_QUERY --reply-file "$ROOT/answer.dat" --sign --count 1 \
  > "$ROOT/serve.out" 2>&1 &
SERVE_PID=$!
for _ in $(seq 1 50); do grep -q 'logon service' "$ROOT/sim.out" && break; sleep 0.1; done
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
wait "$SERVE_PID" || true
echo "   SVC01 answered: $(grep -c . "$ROOT/serve.out") line(s) in $ROOT/serve.out"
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

say "10. the signature logs: each verified frame checked again with the server certificate"
"$BIN/veld" siglog "$LOGDIR" --cert "$SIMDIR/server.pem" | sed 's/^/   /'

say "11. Ctrl-C stops the gateway"
kill -INT "$GATE_PID"
wait "$GATE_PID" || true
tail -4 "$ROOT/veldgate.out" | sed 's/^/   /'
echo
echo "Logs: gateway $(ls "$LOGDIR"/Gate*.log), request log $LOGDIR/${DAY}AppLog.zdb,"
echo "      signature logs $LOGDIR/${DAY}Sig*.dat, simulator $ROOT/sim.out"
