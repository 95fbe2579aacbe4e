#!/usr/bin/python3
"""One room of N framed TLS clients (ALPN "vortenix/2", as the chat client
speaks it) at a set line rate against vortenix-server, with the readers of
../shared/bench/fanout_compare.py: one Python process, one selector, so that
readers fall behind as slow machines do. Run it beside that script, in the
same run, to put framed TLS next to the plain port, inspircd and ngircd.

usage: fanout_framed.py SERVER_BIN N RATE SECONDS   (BENCH_SERVER_ARGS: more for the server)
BENCH_BURST=K sends the same rate K lines at a time, from K senders, as
fanout_compare.py's one process ends up sending to inspircd on a machine
where it cannot keep up: IRC's lines take it longer to read, and strace
showed 2 or 3 arriving every 50 ms there, one every 20 ms here. On a machine
where it keeps up, every server gets one line at a time.
Each client makes its TLS handshake as it connects, as the chat client does:
one that kept its hello back until all were connected would be a silent
handshake to the server, given up for the ones waiting behind it.
BENCH_SERVER_LOG=FILE keeps the server's log.
Prints one line in the same form: delivered/expected, lost, p50/p99 ms,
server CPU seconds over the steady phase, CPU per delivery in microseconds,
resident memory.
"""
import os, selectors, socket, ssl, struct, subprocess, sys, tempfile, time

CP = "cp1251"
binary, N, RATE, SECS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def cpu_seconds(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / TICK


def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def start_server(tls_port):
    tmp = tempfile.mkdtemp()
    cmd = [binary, "--listen", "127.0.0.1", "--port", str(free_port()), "--per-address", "64",
           "--tls-port", str(tls_port), "--state-dir", tmp] + os.environ.get("BENCH_SERVER_ARGS", "").split()
    log = os.environ.get("BENCH_SERVER_LOG")
    err = open(log, "wb") if log else subprocess.DEVNULL
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", tls_port), timeout=0.2).close()
            return p
        except OSError:
            time.sleep(0.1)
    p.kill(); sys.exit("server did not listen")


CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXT.check_hostname = False
CONTEXT.verify_mode = ssl.CERT_NONE       # trust is not what is measured
CONTEXT.minimum_version = ssl.TLSVersion.TLSv1_3
CONTEXT.set_alpn_protocols(["vortenix/2"])


class Client:
    def __init__(self, i, port):
        self.nick = "u%04d" % i
        raw = socket.socket()
        raw.bind(("127.0.%d.%d" % (1 + i // 250, 1 + i % 250), 0))
        raw.connect(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake at once, as the chat client does it: a client that
        # connects and then keeps its hello back is, to the server, a silent
        # handshake, and gives way to the next while the crowd comes in.
        raw.settimeout(10)
        try:
            self.sock = CONTEXT.wrap_socket(raw)
        except (ssl.SSLError, OSError) as e:
            sys.exit("client %d: the TLS handshake failed: %s" % (i, e))
        self.sock.setblocking(False)
        self.buf = b""
        self.ready = False
        self.got = 0

    def send(self, message):
        data = struct.pack(">I", len(message)) + message
        try:
            self.sock.sendall(data)
        except (ssl.SSLWantWriteError, BlockingIOError):
            pass
        except (ssl.SSLError, OSError):
            pass    # the server let this client go: its lines count as lost


def main():
    port = free_port()
    srv = start_server(port)
    sel = selectors.DefaultSelector()
    clients = []
    lat = []
    for i in range(N):
        c = Client(i, port)
        clients.append(c)
        sel.register(c.sock, selectors.EVENT_READ, c)
    state = {"sending": False}

    def on_message(c, m, now):
        if not c.ready and m.startswith(b"#N"):
            c.send(("#N" + c.nick).encode(CP))
            c.ready = True
            return
        if m.startswith(b"#M") and state["sending"]:
            k = m.find(b"t=")
            if k >= 0:
                c.got += 1
                try:
                    lat.append(now - int(m[k + 2:k + 2 + 19]))
                except ValueError:
                    pass

    def on_event(c):
        while True:
            try:
                data = c.sock.recv(1 << 20)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                return
            except (ssl.SSLError, OSError):
                sel.unregister(c.sock)
                return
            if not data:
                sel.unregister(c.sock)
                return
            now = time.monotonic_ns()
            c.buf += data
            while len(c.buf) >= 4:
                size = struct.unpack(">I", c.buf[:4])[0]
                if len(c.buf) < 4 + size:
                    break
                on_message(c, c.buf[4:4 + size], now)
                c.buf = c.buf[4 + size:]

    def pump(until):
        while time.monotonic() < until:
            for key, _ in sel.select(timeout=0.01):
                on_event(key.data)

    t0 = time.monotonic()
    while sum(c.ready for c in clients) < N and time.monotonic() - t0 < 120:
        pump(time.monotonic() + 0.2)
    joined = sum(c.ready for c in clients)
    pump(time.monotonic() + 2.0)       # let user lists settle
    for c in clients:
        c.got = 0
    cpu0 = cpu_seconds(srv.pid)
    state["sending"] = True
    sent = 0
    start = time.monotonic()
    burst = max(1, int(os.environ.get("BENCH_BURST", "1")))
    interval = burst / RATE
    nxt = start
    while time.monotonic() - start < SECS:
        now = time.monotonic()
        if now >= nxt:
            for _ in range(burst):
                c = clients[sent % N]
                stamp = "%019d" % time.monotonic_ns()
                c.send(("#M%s %s>;line t=%s" % (c.nick, time.strftime("%H:%M:%S"), stamp)).encode(CP))
                sent += 1
            nxt += interval
        pump(min(nxt, time.monotonic() + 0.005))
    pump(time.monotonic() + 3.0)
    cpu = cpu_seconds(srv.pid) - cpu0
    rss = rss_kb(srv.pid)
    srv.terminate()
    try:
        srv.wait(5)
    except subprocess.TimeoutExpired:
        srv.kill()
    expected = sent * N
    got = sum(c.got for c in clients)
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1e6 if lat else float("nan")
    print("vortenix-framed N=%d joined=%d rate=%g/s sent=%d delivered=%d/%d lost=%d p50=%.1fms p99=%.1fms cpu=%.2fs "
          "us/delivery=%.2f rss=%dMB" % (N, joined, RATE, sent, got, expected, expected - got, p(0.5), p(0.99), cpu,
                                        cpu / max(got, 1) * 1e6, rss // 1024))


main()
