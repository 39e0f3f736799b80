#!/usr/bin/env python3
"""Soak test: thousands of connections through a plain and a TLS tunnel for
several minutes, with hostile and unlucky clients and a backend that is killed
and restarted, checking that every completed transfer arrived intact and that
the tunnel process returns to its idle descriptors and memory. Beside them:
TLS clients that never finish their handshake (the program must close them),
and a third tunnel in front of a backend that never reads, whose clients fill
the relay and then reset or close.

Usage: bench/soak.py [--binary build/ferrulink] [--seconds 180] [--clients 2000] [--rounds 2]\n(--seconds per round)
Not part of the test run; everything stays on loopback and ends by itself.
"""

import argparse
import asyncio
import fcntl
import hashlib
import json
import os
import random
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- backend
# Each request is an 8-byte length and that many bytes; the reply is the
# request's SHA-256 followed by the bytes echoed back, then the backend closes.

async def backend_conn(reader, writer):
    try:
        head = await reader.readexactly(8)
        (n,) = struct.unpack("!Q", head)
        digest = hashlib.sha256()
        writer.write(b"")
        left = n
        chunks = []
        while left:
            chunk = await reader.read(min(left, 65536))
            if not chunk:
                return
            digest.update(chunk)
            chunks.append(chunk)
            left -= len(chunk)
            if len(chunks) > 16:
                writer.write(b"".join(chunks))
                chunks.clear()
                await writer.drain()
        writer.write(b"".join(chunks))
        writer.write(digest.digest())
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


def run_sink(port):
    """A backend that accepts and never reads: relays to it block."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", port))
    listener.listen(4096)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        held = [c for c in held if c.fileno() >= 0][-4096:]


def run_backend(port):
    async def main():
        server = await asyncio.start_server(backend_conn, "127.0.0.1", port, backlog=4096)
        async with server:
            await server.serve_forever()
    asyncio.run(main())


# ---------------------------------------------------------------- clients

class Stats:
    def __init__(self):
        self.completed = 0
        self.corrupt = 0
        self.failed = 0
        self.aborted = 0
        self.stalled = 0
        self.probes = 0
        self.probe_failures = 0
        self.bytes = 0
        self.silent = 0
        self.silent_closed = 0
        self.silent_longest = 0.0
        self.blocked = 0


async def open_conn(port, tls_ctx):
    if tls_ctx is None:
        return await asyncio.open_connection("127.0.0.1", port)
    return await asyncio.open_connection("127.0.0.1", port, ssl=tls_ctx, server_hostname="localhost")


async def read_reply(reader, size, slow):
    got = bytearray()
    try:
        while len(got) < size + 32:
            chunk = await asyncio.wait_for(reader.read(512 if slow else 65536), 30)
            if not chunk:
                break
            got += chunk
            if slow:
                await asyncio.sleep(0.005)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        pass  # a cut connection: what arrived so far is the reply
    return bytes(got)


async def transfer(port, tls_ctx, stats, size, slow_read=False, slow_write=False, abort=False):
    """One request and its reply, read while the request is still being written."""
    payload = random.randbytes(size)
    try:
        reader, writer = await asyncio.wait_for(open_conn(port, tls_ctx), 20)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        stats.failed += 1
        return False
    replying = asyncio.create_task(read_reply(reader, size, slow_read))
    try:
        writer.write(struct.pack("!Q", size))
        step = 512 if slow_write else 65536
        limit = size // 2 if abort else size
        for i in range(0, limit, step):
            writer.write(payload[i:min(i + step, limit)])
            await writer.drain()
            if slow_write:
                await asyncio.sleep(0.01)
        if abort:
            stats.aborted += 1
            writer.transport.abort()
            return False
        got = await replying
        if len(got) < size + 32:
            stats.failed += 1  # the backend went away mid-transfer: not completed
            return False
        if got[:size] != payload or got[size:] != hashlib.sha256(payload).digest():
            stats.corrupt += 1
            return False
        stats.completed += 1
        stats.bytes += size
        return True
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError):
        stats.failed += 1
        return False
    finally:
        replying.cancel()
        writer.close()


async def stalled_handshake(port, stats, hold):
    """Connects to the TLS listener and sends a truncated ClientHello or nothing."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        if random.random() < 0.5:
            writer.write(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        stats.stalled += 1
        await asyncio.sleep(hold)
        writer.close()
    except OSError:
        stats.failed += 1


async def silent_client(port, stats, hold):
    """A TLS client that sends nothing or one byte: the program closes it
    once the handshake's time limit has passed."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        stats.failed += 1
        return
    stats.silent += 1
    started = time.monotonic()
    try:
        if random.random() < 0.5:
            writer.write(b"\x16")
        closed = await asyncio.wait_for(reader.read(1), hold) == b""
    except OSError:
        closed = True  # a reset
    except asyncio.TimeoutError:
        closed = False
    if closed:
        stats.silent_closed += 1
        stats.silent_longest = max(stats.silent_longest, time.monotonic() - started)
    writer.close()


async def blocked_relay(port, stats):
    """Blocks a relay on the backend that never reads, then resets, or closes
    after a request small enough for the tunnel to take whole (so that its
    end of stream arrives: a half-close, which keep-alive ends later)."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    except (OSError, asyncio.TimeoutError):
        stats.failed += 1
        return
    reset = random.random() < 0.5
    chunk = random.randbytes(65536)
    try:
        for _ in range(400 if reset else 4):
            writer.write(chunk)
            await asyncio.wait_for(writer.drain(), 1)
    except (OSError, asyncio.TimeoutError):
        pass
    stats.blocked += 1
    if reset:
        # A reset: a bare abort would only close, its end behind the bytes
        # that are still queued.
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
    else:
        writer.close()


async def probe(port, tls_ctx, stats, stop, backend_up):
    """A small transfer every second: while the backend is up it must succeed,
    so the listener never stopped accepting."""
    while not stop.is_set():
        up = backend_up.is_set()
        probe_stats = Stats()
        ok = await transfer(port, tls_ctx, probe_stats, 100)
        if up and backend_up.is_set():
            stats.probes += 1
            if not ok:
                stats.probe_failures += 1
        await asyncio.sleep(1)


async def client_loop(port, tls_ctx, stats, deadline, sink_port):
    while time.monotonic() < deadline:
        r = random.random()
        if r < 0.01:
            if tls_ctx is not None:
                await silent_client(port, stats, 60)
            else:
                await blocked_relay(sink_port, stats)
            continue
        size = random.choice([100, 4096, 65536, 300000, 1000000])
        if r < 0.70:
            await transfer(port, tls_ctx, stats, size)
        elif r < 0.78:
            await transfer(port, tls_ctx, stats, min(size, 65536), slow_read=True)
        elif r < 0.86:
            await transfer(port, tls_ctx, stats, min(size, 65536), slow_write=True)
        elif r < 0.94:
            await transfer(port, tls_ctx, stats, size, abort=True)
        elif tls_ctx is not None:
            await stalled_handshake(port, stats, random.uniform(1, 10))
        else:
            await asyncio.sleep(0.1)


# ---------------------------------------------------------------- the process

def proc_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


def rss_parts(pid):
    """Anonymous memory and file-backed pages (code of the libraries) in KiB."""
    parts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1])
    return parts.get("RssAnon", 0), parts.get("RssFile", 0)


def backend_proc(port):
    return subprocess.Popen([sys.executable, __file__, "--backend", str(port)])


async def main_async(args, pid, plain_port, tls_port, sink_port, restart):
    backend_up = asyncio.Event()
    backend_up.set()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    plain, tls = Stats(), Stats()
    stop = asyncio.Event()
    deadline = time.monotonic() + args.seconds
    peak = (0, 0)

    async def sampler():
        nonlocal peak
        while not stop.is_set():
            fds, rss = proc_figures(pid)
            peak = (max(peak[0], fds), max(peak[1], rss))
            await asyncio.sleep(0.5)

    async def restarter():
        while not stop.is_set():
            await asyncio.sleep(args.restart_every)
            if stop.is_set():
                break
            backend_up.clear()
            await restart()
            await asyncio.sleep(2)
            backend_up.set()

    per_side = args.clients // 2
    tasks = [asyncio.create_task(client_loop(plain_port, None, plain, deadline, sink_port)) for _ in range(per_side)]
    tasks += [asyncio.create_task(client_loop(tls_port, ctx, tls, deadline, sink_port)) for _ in range(per_side)]
    helpers = [asyncio.create_task(x) for x in
               (sampler(), restarter(), probe(plain_port, None, plain, stop, backend_up),
                         probe(tls_port, ctx, tls, stop, backend_up))]
    await asyncio.gather(*tasks)
    stop.set()
    await asyncio.gather(*helpers, return_exceptions=True)
    return plain, tls, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "ferrulink"))
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--clients", type=int, default=2000)
    ap.add_argument("--restart-every", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--backend", type=int)
    ap.add_argument("--blocked-stderr", action="store_true",
                    help="give the tunnel a standard error that is never read")
    ap.add_argument("--sink", type=int)
    args = ap.parse_args()
    if args.backend:
        run_backend(args.backend)
        return
    if args.sink:
        run_sink(args.sink)
        return

    tmp = tempfile.mkdtemp(prefix="ferrulink-soak.")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem", "-days", "2",
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    backend_port, plain_port, tls_port = free_port(), free_port(), free_port()
    sink_port, sink_tunnel_port = free_port(), free_port()
    config = {"tunnels": [
        {"listen": {"address": "127.0.0.1", "port": plain_port},
         "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}},
        {"listen": {"address": "127.0.0.1", "port": tls_port,
                    "certs": [{"cert": "cert.pem", "key": "key.pem"}]},
         "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5}},
        {"listen": {"address": "127.0.0.1", "port": sink_tunnel_port},
         "connect": {"address": "127.0.0.1", "port": sink_port, "timeout": 5}},
    ]}
    with open(f"{tmp}/soak.json", "w") as f:
        json.dump(config, f)

    backend = [backend_proc(backend_port)]
    if args.blocked_stderr:
        # A pipe of one page that nobody reads: full after the first warnings.
        unread, stderr = os.pipe()
        fcntl.fcntl(unread, fcntl.F_SETPIPE_SZ, 4096)
    else:
        stderr = open(f"{tmp}/stderr.log", "w")
    sink = subprocess.Popen([sys.executable, __file__, "--sink", str(sink_port)])
    tunnel = subprocess.Popen([os.path.abspath(args.binary), "--foreground", "--mono",
                               "--config", f"{tmp}/soak.json"],
                              stdout=subprocess.DEVNULL, stderr=stderr)
    restarts = [0]

    async def restart():
        backend[0].kill()
        backend[0].wait()
        await asyncio.sleep(1)
        backend[0] = backend_proc(backend_port)
        restarts[0] += 1

    def settle(idle_fds, within):
        # Back to the idle service's descriptors and to a memory level.
        # Relays whose client closed (not reset) in front of the backend
        # that never reads go when keep-alive finds the client gone.
        deadline = time.monotonic() + 150
        while True:
            fds, rss = proc_figures(tunnel.pid)
            if fds <= idle_fds:
                time.sleep(3)  # idle workers hand memory back a second after their last relay
                fds, rss = proc_figures(tunnel.pid)
            if (fds <= idle_fds and within(rss)) or time.monotonic() > deadline:
                return fds, rss
            time.sleep(1)

    rounds = []
    try:
        time.sleep(1.5)
        idle_fds, idle_rss = proc_figures(tunnel.pid)
        idle_parts = rss_parts(tunnel.pid)
        started = time.monotonic()
        for n in range(args.rounds):
            plain, tls, peak = asyncio.run(main_async(args, tunnel.pid, plain_port, tls_port,
                                                        sink_tunnel_port, restart))
            # The first round warms the service up: the event loops keep one
            # per-descriptor record for every socket of the peak, for reuse,
            # and the allocator's per-thread caches fill. Later rounds must
            # end at that level, or something leaks.
            base = rounds[0][4] if rounds else None
            fds, rss = settle(idle_fds, lambda r: base is None or r <= base + max(2048, base // 10))
            rounds.append((plain, tls, peak, fds, rss, rss_parts(tunnel.pid)))
            print(f"soak: round {n + 1} of {args.rounds} done: descriptors {fds} (idle {idle_fds}), "
                  f"resident memory {rss} KiB", flush=True)
        elapsed = time.monotonic() - started
        alive = tunnel.poll() is None
    finally:
        signalled = time.monotonic()
        tunnel.send_signal(signal.SIGTERM)
        try:
            exit_code = tunnel.wait(10)
        except subprocess.TimeoutExpired:
            exit_code = None
            tunnel.kill()
        shutdown_s = time.monotonic() - signalled
        backend[0].kill()
        backend[0].wait()
        sink.kill()
        sink.wait()

    print(f"soak: {elapsed:.0f} s in {args.rounds} rounds, {args.clients} concurrent clients, "
          f"backend restarted {restarts[0]} times")
    ok = alive
    for i, (plain, tls, peak, fds, rss, parts) in enumerate(rounds):
        print(f" round {i + 1}:")
        for name, s in (("plain", plain), ("tls", tls)):
            print(f"  {name:5}: {s.completed} transfers intact ({s.bytes / 1e6:.0f} MB), {s.corrupt} corrupt, "
                  f"{s.failed} failed (backend down or cut), {s.aborted} aborted mid-stream, "
                  f"{s.stalled} stalled handshakes; probes {s.probes}, not accepted {s.probe_failures}")
            ok = ok and s.corrupt == 0 and s.probe_failures == 0
        print(f"  silent TLS clients: {tls.silent}, closed by the program {tls.silent_closed} "
              f"(the last after {tls.silent_longest:.1f} s); relays filled towards the backend that never "
              f"reads, then reset or closed: {plain.blocked}")
        print(f"  descriptors: idle {idle_fds}, peak {peak[0]}, after {fds}")
        print(f"  resident memory: idle {idle_rss} KiB, peak {peak[1]} KiB, after {rss} KiB "
              f"(anonymous {idle_parts[0]} -> {parts[0]} KiB, library pages {idle_parts[1]} -> {parts[1]} KiB)")
        ok = ok and fds <= idle_fds
        if i > 0:
            first = rounds[0][4]
            back = rss <= first + max(2048, first // 10)
            print(f"  back to the warmed idle level ({first} KiB, after round 1): {back}")
            ok = ok and back
    print(f"  tunnel process still running at the end: {alive}")
    print(f"  SIGTERM: exit code {exit_code} after {shutdown_s:.2f} s"
          + (" (standard error never read)" if args.blocked_stderr else ""))
    ok = ok and exit_code == 0
    print("soak: " + ("PASS" if ok else "FAIL"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
