#!/usr/bin/env bash
# The demo: a gateway instance in a fresh folder, started in debug mode, visited on
# each of its four ports, then stopped with Ctrl-C as an administrator would.
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
ROOT=$(mktemp -d /tmp/veldgate-demo-XXXXXX)
export VELDGATE_ROOT=$ROOT
GATE_PID=""
cleanup() { [ -n "$GATE_PID" ] && kill "$GATE_PID" 2>/dev/null || true; }
trap cleanup EXIT

# Four free loopback ports in a row.
PORT=$(python3 - <<'PY'
import random, socket
for _ in range(200):
    base = random.randint(20000, 50000)
    socks = []
    try:
        for p in range(base, base + 4):
            s = socket.socket(); s.bind(("127.0.0.1", p)); socks.append(s)
        print(base); break
    except OSError:
        pass
    finally:
        for s in socks: s.close()
PY
)
mkdir -p "$ROOT/etc/veldgate"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELDBASE]\r\n"GatePort"=dword:%08x\r\n"FastFTPPort"=dword:%08x\r\n"ListenAddress"="127.0.0.1"\r\n' \
  "$PORT" $((PORT + 3)) > "$ROOT/etc/veldgate/VELDBASE.reg"

echo "== instance root $ROOT, gate port $PORT"
"$BIN/veldgate" -debug gate1 secret 1234 > "$ROOT/veldgate.out" 2>&1 &
GATE_PID=$!
for i in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done
echo "== listening:"
ss -ltn | awk -v p="$PORT" 'NR==1 || $4 ~ ":"p"$" || $4 ~ ":"p+1"$" || $4 ~ ":"p+2"$" || $4 ~ ":"p+3"$"'
for p in 0 1 2 3; do
  (exec 3<>"/dev/tcp/127.0.0.1/$((PORT + p))"; sleep 0.2) || true
done
echo "== stopping with Ctrl-C"
kill -INT "$GATE_PID"
wait "$GATE_PID" || true
GATE_PID=""
echo "== what the gateway said:"
cat "$ROOT/veldgate.out"
echo "== gateway log: $(ls "$ROOT"/var/lib/veldgate/Log/Gate*.log)"
