#!/usr/bin/python3
"""The agent's queue at any size, measured on the real program (headless).

    /usr/bin/python3 bench/queue_scale.py BINARY drain N [N ...] [--timeout S]
    /usr/bin/python3 bench/queue_scale.py BINARY route N [N ...] [--messages M]

drain N: N queue files (about 2 KB, one recipient each, an address literal
served by an aiosmtpd sink on port 25 of a loopback address) are in the
queue folder at the start; a victim holds an SMTP and a POP3 session, each
sending NOOP every 20 ms; one message for a foreign recipient then makes the
agent run its queue ("Fire Queue Immediately"). Prints the victim's worst and
p99 NOOP round trip while the agent scans and drains, the time until the sink
holds every message, how many arrived twice, the most descriptors the
program held and its peak resident size.

route N: the same N files (the agent not started), then M messages (default
100) for a foreign recipient sent over one SMTP session: the time of each
message (MAIL to the reply to "."), median and p90, so that routing into a
queue of N files can be set against routing into an empty one.

Needs aiosmtpd and the right to listen on port 25. Not a test: the machine's
load moves these figures."""

import base64
import collections
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import multiprocessing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bigmessage_memory import smtp_line, start_headless, status_kb  # noqa: E402
from victim_latency import summary, victim  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402

SINK = "127.77.%d.%d" % (os.getpid() // 254 % 256, os.getpid() % 254 + 1)


class Sink:
    def __init__(self):
        self.lock = threading.Lock()
        self.received = collections.Counter()

    async def handle_DATA(self, server, session, envelope):
        m = re.search(rb"Subject: (\S+)", envelope.content)
        with self.lock:
            self.received[m.group(1).decode() if m else "?"] += 1
        return "250 OK"


def seed(queue, count):
    os.makedirs(queue, exist_ok=True)
    body = "".join(chr(ord("a") + k % 26) * 68 + str(k % 10) + "\r\n" for k in range(24))
    for i in range(1, count + 1):
        with open(os.path.join(queue, "q%06d.txt" % i), "w", newline="") as f:
            f.write("[Reverse Path]\r\nFrom=<bench@bench.test>\r\n\r\n[Forward Path]\r\nTo=<r%d@[%s]>\r\n\r\n"
                    "[Retry]\r\nPerformed=0\r\nRemaining=5\r\n\r\n[Message]\r\nFrom: bench@bench.test\r\n"
                    "Subject: q%06d\r\n\r\n%s" % (i, SINK, i, body))


def start(binary, home, count, agent):
    def prepare(data):
        seed(os.path.join(data, "MQueue"), count)
        ini = os.path.join(data, "Tavrin.ini")
        text = open(ini, "rb").read().replace(
            b"[General]\r\n", b"[General]\r\nAutoStart Smtp Agent=%d\r\nProcess Queue on Start=0\r\n" % agent)
        text += b"[Smtp Agent]\r\nFire Queue Immediately=%d\r\nPolling Interval (in seconds)=3600\r\n" % agent
        open(ini, "wb").write(text)
    return start_headless(binary, home, ["alice", "bob"], prepare=prepare)


def login(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.recv(4096)
    smtp_line(s, b"EHLO bench.test")
    smtp_line(s, b"AUTH LOGIN")
    smtp_line(s, base64.b64encode(b"alice"))
    smtp_line(s, base64.b64encode(b"secret"))
    return s


def send(s, subject):
    t0 = time.perf_counter()
    smtp_line(s, b"MAIL FROM:<alice@localhost>")
    smtp_line(s, ("RCPT TO:<t@[%s]>" % SINK).encode())
    smtp_line(s, b"DATA")
    reply = smtp_line(s, ("Subject: %s\r\n\r\nx\r\n." % subject).encode())
    if not reply.startswith("250"):
        raise SystemExit("message refused: " + reply)
    return (time.perf_counter() - t0) * 1000.0


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def drain(binary, count, timeout):
    sink = Sink()
    ctl = Controller(sink, hostname=SINK, port=25)
    ctl.start()
    home = tempfile.mkdtemp(prefix="queue-scale-")
    proc = None
    try:
        proc, data, smtp_port, pop_port = start(binary, home, count, 1)
        ctx = multiprocessing.get_context("spawn")
        ready, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
        v = ctx.Process(target=victim, args=(smtp_port, pop_port, ready, stop, out))
        v.start()
        ready.wait(30)
        time.sleep(1.0)
        peak = {"fd": descriptors(proc.pid), "rss": status_kb(proc.pid, "VmRSS")}
        done = threading.Event()

        def sample():
            while not done.wait(0.1):
                peak["fd"] = max(peak["fd"], descriptors(proc.pid))
                peak["rss"] = max(peak["rss"], status_kb(proc.pid, "VmRSS"))

        sampler = threading.Thread(target=sample)
        sampler.start()
        s = login(smtp_port)
        t0 = time.perf_counter()
        send(s, "trigger")
        expect = count + 1
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with sink.lock:
                if len(sink.received) >= expect:
                    break
            time.sleep(0.05)
        t1 = time.perf_counter()
        done.set()
        sampler.join()
        stop.set()
        samples = out.get(timeout=60)
        v.join(30)
        s.close()
        with sink.lock:
            got, twice = len(sink.received), sum(1 for n in sink.received.values() if n > 1)
        during = [x for x in samples if t0 <= x[1] <= t1]
        first = [x for x in during if x[1] <= t0 + 10.0]
        print("drain %6d: %s; %d of %d delivered in %.1f s%s, %d twice; victim %s, first 10 s %s; "
              "descriptors at most %d; peak RSS %.0f MB" % (
                  count, "complete" if got >= expect else "INCOMPLETE", got, expect, t1 - t0,
                  "" if got >= expect else " (gave up)", twice, summary(during), summary(first),
                  peak["fd"], peak["rss"] / 1000.0))
        sys.stdout.flush()
    finally:
        if proc:
            proc.kill()
            proc.wait()
        ctl.stop()
        shutil.rmtree(home, ignore_errors=True)


def route(binary, count, messages):
    home = tempfile.mkdtemp(prefix="queue-scale-")
    proc = None
    try:
        proc, data, smtp_port, _ = start(binary, home, count, 0)
        s = login(smtp_port)
        times = sorted(send(s, "m%d" % i) for i in range(messages))
        s.close()
        print("route into %6d queue files: median %.2f ms, p90 %.2f ms, worst %.2f ms (%d messages)" % (
            count, times[len(times) // 2], times[int(len(times) * 0.9)], times[-1], messages))
        sys.stdout.flush()
    finally:
        if proc:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    binary, mode = os.path.abspath(args[0]), args[1]
    opts = {"--timeout": 240.0, "--messages": 100}
    sizes = []
    i = 2
    while i < len(args):
        if args[i] in opts:
            opts[args[i]] = type(opts[args[i]])(args[i + 1])
            i += 2
        else:
            sizes.append(int(args[i]))
            i += 1
    for n in sizes:
        if mode == "drain":
            drain(binary, n, opts["--timeout"])
        else:
            route(binary, n, opts["--messages"])


if __name__ == "__main__":
    main()
