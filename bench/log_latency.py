#!/usr/bin/env python3
"""What the log costs everyone else: the real program, with a Log File and a
Log Level, serves a victim SMTP session that sends NOOP every 5 ms (from a
process of its own) while a load runs beside it:

  smtp       10 clients pipelining NOOP/RSET/VRFY after EHLO for LOAD_S s
  pop3       10 logged-in clients pipelining LIST/NOOP/STAT for LOAD_S s
  close      2,000 SMTP connections opened, then closed at once
  lines N    N POP3 NOOPs in bursts (one log line each at level 4 and up),
             until the log file holds N more lines

    python3 bench/log_latency.py build/admin/tavrin LEVEL CASE [N] [LOAD_S]

Prints the victim's worst and p99 NOOP round trip over the load, the
server's CPU seconds (user+system) over it and the lines the log file grew
by. The program runs offscreen unless DISPLAY is set and TAVRIN_WINDOW=1
(then it shows its window there, e.g. on Xvfb with openbox).
Targets: p99 at most 25 ms and worst at most 60 ms at level 8; CPU at level
8 at most 2.5 times that at level 0; worst at most 60 ms for close.
Not a test: the machine's load moves these figures."""

import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bigmessage_memory import free_port, wait_listening  # noqa: E402
from victim_latency import pop3_session, read_line, smtp_session, smtp_victim  # noqa: E402

USERS = ["u%d" % i for i in range(10)]


def start(binary, home, level, log):
    smtp_port, pop_port = free_port(), free_port()
    data = os.path.join(home, "data", "Quentar", "Tavrin")
    for user in USERS:
        os.makedirs(os.path.join(data, "UserMail", user, "BAK"))
        with open(os.path.join(data, "UserMail", user, user + ".ini"), "wb") as f:
            f.write(b"[User Information]\r\nPassword=secret\r\n")
    with open(os.path.join(data, "Tavrin.ini"), "wb") as f:
        f.write(("[General]\r\nServer Name=localhost\r\nLog Level=%d\r\nLog File=%s\r\n"
                 "[Smtp Server]\r\nListen Port=%d\r\n[Pop 3 Server]\r\nListen Port=%d\r\n"
                 % (level, log, smtp_port, pop_port)).encode())
    run = os.path.join(home, "run")
    os.mkdir(run, 0o700)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=run)
    if not (os.environ.get("TAVRIN_WINDOW") == "1" and os.environ.get("DISPLAY")):
        env["QT_QPA_PLATFORM"] = "offscreen"
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not (wait_listening(smtp_port, proc) and wait_listening(pop_port, proc)):
        proc.kill()
        sys.exit("the server did not listen")
    return proc, smtp_port, pop_port


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def lines_of(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def victim(port, ready, stop, out):
    smtp_victim(port, ready, stop, out)


def pipeliner(port, kind, user, seconds, started):
    if kind == "smtp":
        s, buf = smtp_session(port)
        batch = b"NOOP\r\nRSET\r\nVRFY someone\r\n" * 50
    else:
        s, buf = pop3_session(port, user)
        batch = b"LIST\r\nNOOP\r\nSTAT\r\n" * 50
    started.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendall(batch)
        for _ in range(50):
            if kind == "pop3" and read_line(s, buf).startswith(b"+OK"):
                while read_line(s, buf) != b".":  # LIST goes on to its "." line
                    pass
            for _ in range(3 if kind == "smtp" else 2):
                read_line(s, buf)
    s.close()


def close_all(port, count):
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=60))
    for s in socks:
        buf = [b""]
        read_line(s, buf)
    time.sleep(0.5)
    t = time.perf_counter()
    for s in socks:
        s.close()
    return t


def noops(port, count):
    s, buf = pop3_session(port, "u0")
    sent = 0
    while sent < count:
        n = min(500, count - sent)
        s.sendall(b"NOOP\r\n" * n)
        for _ in range(n):
            read_line(s, buf)
        sent += n
    s.close()


def summary(samples):
    if not samples:
        return "no samples"
    ms = sorted(x[1] for x in samples)
    return "worst %.1f ms, p99 %.1f ms (n=%d)" % (ms[-1], ms[min(len(ms) - 1, int(len(ms) * 0.99))], len(ms))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    binary, level, case = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
    load_s = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = multiprocessing.get_context("spawn")
    with tempfile.TemporaryDirectory(prefix="tavrin-log-") as home:
        log = os.path.join(home, "tavrin.log")
        proc, smtp_port, pop_port = start(binary, home, level, log)
        try:
            time.sleep(1.0)
            ready, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
            v = ctx.Process(target=victim, args=(smtp_port, ready, stop, out))
            v.start()
            ready.wait(30)
            time.sleep(0.5)
            lines0, cpu0 = lines_of(log), cpu_s(proc.pid)
            t0 = time.perf_counter()
            if case in ("smtp", "pop3"):
                port = smtp_port if case == "smtp" else pop_port
                started = [ctx.Event() for _ in USERS]
                loads = [ctx.Process(target=pipeliner, args=(port, case, u, load_s, e))
                         for u, e in zip(USERS, started)]
                for p in loads:
                    p.start()
                for p in loads:
                    p.join(load_s + 60)
            elif case == "close":
                t0 = close_all(smtp_port, 2000)
                time.sleep(2.0)
            elif case == "lines":
                noops(pop_port, n)
                deadline = time.monotonic() + 60
                while lines_of(log) - lines0 < n and time.monotonic() < deadline:
                    time.sleep(0.01)
            t1 = time.perf_counter()
            time.sleep(0.3)
            cpu1 = cpu_s(proc.pid)
            stop.set()
            samples = out.get(timeout=60)
            v.join(30)
            during = [x for x in samples if t0 <= x[0] <= t1 + 0.3]
            print("level %d %-5s %s: victim %s; server %.2f CPU-s over %.1f s; log +%d lines" % (
                level, case, n if case == "lines" else "", summary(during), cpu1 - cpu0, t1 - t0,
                lines_of(log) - lines0))
            sys.stdout.flush()
        finally:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    main()
