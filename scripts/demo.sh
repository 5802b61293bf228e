#!/usr/bin/env bash
# The demo: a fresh instance made by veldgate-setup, the central-server simulator and the
# gateway started on it, the gateway's certificate shown to the simulator, then everything
# stopped again as an administrator would.
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
ROOT=$(mktemp -d /tmp/veldgate-demo-XXXXXX)
export VELDGATE_ROOT=$ROOT
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Free loopback ports: four in a row for the gateway, one for the simulator.
read -r GATE SIM <<<"$(python3 - <<'PY'
import random, socket
def free(n):
    for _ in range(500):
        base = random.randint(20000, 50000)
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
b = free(2)
while a <= b < a + 4 or b <= a < b + 2:
    b = free(2)
print(a, b)
PY
)"

say() { printf '\n== %s\n' "$*"; }

say "1. veldgate-setup makes an instance below $ROOT"
"$BIN/veldgate-setup" --root "$ROOT" --gate-user GATE0001 --pin 1234 \
  --gate-port "$GATE" --fast-ftp-port $((GATE + 3)) \
  --server-port "$SIM" --server-ftp-port $((SIM + 1)) | sed 's/^/   /'

say "2. kestra-sim, the central-server simulator, on 127.0.0.1:$SIM"
SIMDIR=$ROOT/etc/kestra-sim
cat > "$SIMDIR/sim.ini" <<INI
[Server]
Certificate = server.pem
PrivateKey = server.key
CaCertificate = root.pem
TlsPort = $SIM
FtpPort = $((SIM + 1))
FilesDir = files
TempDir = tmp
[Gates]
GATE0001 = secret
[Users]
* = 1
INI
mkdir -p "$SIMDIR/files" "$SIMDIR/tmp"
"$BIN/kestra-sim" --config "$SIMDIR/sim.ini" --https-port 0 > "$ROOT/sim.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q '^listening' "$ROOT/sim.out" && break; sleep 0.1; done
sed 's/^/   /' "$ROOT/sim.out"

say "3. the gateway in debug mode: PIN check, crypto engine, SSL context, four ports"
"$BIN/veldgate" -debug GATE0001 secret 1234 > "$ROOT/veldgate.out" 2>&1 &
GATE_PID=$!
PIDS+=($GATE_PID)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$GATE") 2>/dev/null && break
  sleep 0.1
done
grep -E 'InitSslCtx OK|Service is started' "$ROOT/veldgate.out" | sed 's/^/   /'
ss -ltn | awk -v a="$GATE" '{split($4, h, ":"); p = h[length(h)]} p >= a && p <= a + 3 {print "   listening on " $4}'

say "4. the simulator accepts the gateway's certificate (TLS handshake with openssl)"
SSLDIR=$ROOT/var/lib/veldgate/ssl/soft
openssl enc -d -aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -pass 'pass:1234    ' \
  -in "$SSLDIR/signkey.der" -out "$ROOT/gate.key.der"
echo | openssl s_client -cipher 'DEFAULT:@SECLEVEL=1' -connect "127.0.0.1:$SIM" \
  -CAfile "$SIMDIR/root.pem" -cert "$SSLDIR/signcert.der" -certform DER \
  -key "$ROOT/gate.key.der" -keyform DER -brief 2>&1 | sed 's/^/   /' | head -6
rm -f "$ROOT/gate.key.der"

say "5. Ctrl-C stops the gateway"
kill -INT "$GATE_PID"
wait "$GATE_PID" || true
tail -4 "$ROOT/veldgate.out" | sed 's/^/   /'
echo
echo "Logs: gateway $(ls "$ROOT"/var/lib/veldgate/Log/Gate*.log), simulator $ROOT/sim.out"
