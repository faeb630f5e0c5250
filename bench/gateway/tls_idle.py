#!/usr/bin/python3
"""Idle-connection memory of a WebSocket server, over TLS or not: opens N connections (wss when --ca is
given, trusting that CA), lets them settle, and prints the server's resident memory per connection.

usage: tls_idle.py --port P --conns N --server-pid PID [--ca CA.pem] [--label NAME] [--settle S]
Prints one line: label=... conns=... opened=... rss_before=... rss_after=... rss_per_conn=...
"""
import argparse
import asyncio
import resource
import ssl
import time

import websockets


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--conns", type=int, required=True)
    ap.add_argument("--server-pid", type=int, required=True)
    ap.add_argument("--ca")
    ap.add_argument("--label", default="server")
    ap.add_argument("--settle", type=float, default=3.0)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context(cafile=a.ca) if a.ca else None
    url = f"{'wss' if ctx else 'ws'}://localhost:{a.port}/"

    await asyncio.sleep(a.settle)
    before = rss(a.server_pid)
    sem = asyncio.Semaphore(200)  # handshakes in flight

    async def one():
        async with sem:
            try:
                return await websockets.connect(url, ssl=ctx, open_timeout=60, ping_interval=None,
                                                compression=None, max_queue=1)
            except Exception:
                return None

    start = time.monotonic()
    conns = [c for c in await asyncio.gather(*(one() for _ in range(a.conns))) if c is not None]
    took = time.monotonic() - start
    await asyncio.sleep(a.settle)
    after = rss(a.server_pid)
    per = (after - before) / max(1, len(conns))
    print(f"label={a.label} conns={a.conns} opened={len(conns)} rss_before={before} rss_after={after} "
          f"rss_per_conn={per:.0f} open_s={took:.1f}", flush=True)
    await asyncio.gather(*(c.close() for c in conns), return_exceptions=True)


asyncio.run(main())
