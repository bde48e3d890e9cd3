#!/usr/bin/env python3
"""What a large store costs another client: the real program serves a victim
(an SMTP session after EHLO sending NOOP every 5 ms, from a process of its
own) while one more client does one of these, at sizes a decade apart:

  rcpt    1,000 pipelined RCPTs to a name no account has, with 10 / 1,000 /
          10,000 users in the mailbox folder;
  alias   the same with 10 users and 10 / 1,000 / 10,000 aliases;
  pop3    the first POP3 login (USER, PASS) and LIST read in full, on a
          mailbox of 1,000 / 10,000 / 100,000 messages;
  upper   50 messages, one per transaction, to BIG@localhost for the user
          folder "big" of 1,000 / 10,000 / 100,000 messages: each delivery
          changes the folder that the next one looks for "BIG.ini" in.

    python3 bench/lookup_scale.py build/admin/tavrin [rcpt|alias|pop3|upper|all] [ROUNDS]

Prints, per case, size and round, the victim's worst and p99 NOOP round trip
in ms beside the work, and the work's own time. Targets at the largest size:
p99 at most 25 ms, worst at most 60 ms.
Not a test: the machine's load moves these figures."""

import base64
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bigmessage_memory import start_headless  # noqa: E402
from victim_latency import read_line, smtp_session, smtp_victim, summary  # noqa: E402


def victim(smtp_port, ready, stop, out):
    smtp_victim(smtp_port, ready, stop, out)


def beside(smtp_port, work):
    """Runs work() with the victim beside it: (victim samples during, work's result, seconds)."""
    ctx = multiprocessing.get_context("spawn")
    ready, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
    v = ctx.Process(target=victim, args=(smtp_port, ready, stop, out))
    v.start()
    ready.wait(30)
    time.sleep(0.5)
    t0 = time.perf_counter()
    result = work()
    t1 = time.perf_counter()
    time.sleep(0.2)
    stop.set()
    samples = out.get(timeout=60)
    v.join(30)
    return [x for x in samples if t0 <= x[0] <= t1 + 0.05], result, t1 - t0


def rcpts(smtp_port, count):
    s, buf = smtp_session(smtp_port)
    for line in (b"AUTH LOGIN", base64.b64encode(b"user00000"), base64.b64encode(b"secret")):
        s.sendall(line + b"\r\n")
        read_line(s, buf)
    s.sendall(b"MAIL FROM:<someone@elsewhere.test>\r\n")
    read_line(s, buf)
    s.sendall(b"RCPT TO:<nobody-here@localhost>\r\n" * count)
    codes = set()
    for _ in range(count):
        codes.add(read_line(s, buf)[:3])
    s.sendall(b"QUIT\r\n")
    s.close()
    return b",".join(sorted(codes)).decode()


def pop3_login_list(pop_port):
    s = socket.create_connection(("127.0.0.1", pop_port), timeout=120)
    buf = [b""]
    read_line(s, buf)
    s.sendall(b"USER big\r\nPASS secret\r\n")
    read_line(s, buf)
    t0 = time.perf_counter()
    stat = read_line(s, buf)
    t1 = time.perf_counter()
    s.sendall(b"LIST\r\n")
    n = -1
    while read_line(s, buf) != b".":
        n += 1
    s.sendall(b"QUIT\r\n")
    read_line(s, buf)
    s.close()
    return "%s; login %.1f ms; LIST %d lines" % (stat.decode(), (t1 - t0) * 1000.0, n)


def deliveries(smtp_port, count, rcpt):
    s, buf = smtp_session(smtp_port)
    for line in (b"AUTH LOGIN", base64.b64encode(b"big"), base64.b64encode(b"secret")):
        s.sendall(line + b"\r\n")
        read_line(s, buf)
    codes = set()
    for _ in range(count):
        for line in (b"MAIL FROM:<someone@elsewhere.test>", b"RCPT TO:<" + rcpt + b">", b"DATA"):
            s.sendall(line + b"\r\n")
            codes.add(read_line(s, buf)[:3])
        s.sendall(b"Subject: small\r\n\r\nline of text\r\n.\r\n")
        codes.add(read_line(s, buf)[:3])
    s.sendall(b"QUIT\r\n")
    s.close()
    return b",".join(sorted(codes)).decode()


def seed_big(m):
    def seed(data):
        folder = os.path.join(data, "UserMail", "big")
        text = b"Subject: small\r\n\r\n" + b"line of text\r\n" * 20
        for i in range(m):
            with open(os.path.join(folder, "20240101-000000_%06d.txt" % i), "wb") as f:
                f.write(text)
    return seed


def users_of(n):
    return ["user%05d" % i for i in range(n)]


def rcpts_beside(binary, rounds, label, n, users, ini_extra=""):
    """1,000 pipelined RCPTs to an unknown name, a victim beside, rounds times."""
    with tempfile.TemporaryDirectory(prefix="tavrin-lookup-") as home:
        proc, _, smtp_port, _ = start_headless(binary, home, users, ini_extra=ini_extra)
        try:
            for _ in range(rounds):
                during, codes, took = beside(smtp_port, lambda: rcpts(smtp_port, 1000))
                print("%s %6d: victim %s; %.3f ms per RCPT; replies %s" % (
                    label, n, summary([(0, 0, x[1]) for x in during]), took, codes))
                sys.stdout.flush()
        finally:
            proc.terminate()
            proc.wait(30)


def run_rcpt(binary, rounds):
    for n in (10, 1000, 10000):
        rcpts_beside(binary, rounds, "rcpt, users", n, users_of(n))


def run_alias(binary, rounds):
    for n in (10, 1000, 10000):
        aliases = "[User EMail Aliases]\r\n" + "".join("%d=alias%05d<==>user00000\r\n" % (i, i) for i in range(n))
        rcpts_beside(binary, rounds, "alias, aliases", n, users_of(10), aliases)


def run_pop3(binary, rounds):
    for m in (1000, 10000, 100000):
        for _ in range(rounds):
            with tempfile.TemporaryDirectory(prefix="tavrin-lookup-") as home:
                proc, _, smtp_port, pop_port = start_headless(binary, home, ["big"], prepare=seed_big(m))
                try:
                    during, note, took = beside(smtp_port, lambda: pop3_login_list(pop_port))
                    print("pop3 %6d messages: victim %s; %s; all %.1f ms" % (
                        m, summary([(0, 0, x[1]) for x in during]), note, took * 1000.0))
                    sys.stdout.flush()
                finally:
                    proc.terminate()
                    proc.wait(30)


def run_upper(binary, rounds):
    for m in (1000, 10000, 100000):
        with tempfile.TemporaryDirectory(prefix="tavrin-lookup-") as home:
            proc, _, smtp_port, _ = start_headless(binary, home, ["big"], prepare=seed_big(m))
            try:
                for _ in range(rounds):
                    during, codes, took = beside(smtp_port, lambda: deliveries(smtp_port, 50, b"BIG@localhost"))
                    print("upper %6d messages: victim %s; %.2f ms per delivery; replies %s" % (
                        m, summary([(0, 0, x[1]) for x in during]), took * 1000.0 / 50, codes))
                    sys.stdout.flush()
            finally:
                proc.terminate()
                proc.wait(30)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    case = sys.argv[2] if len(sys.argv) > 2 else "all"
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if case in ("rcpt", "all"):
        run_rcpt(sys.argv[1], rounds)
    if case in ("alias", "all"):
        run_alias(sys.argv[1], rounds)
    if case in ("pop3", "all"):
        run_pop3(sys.argv[1], rounds)
    if case in ("upper", "all"):
        run_upper(sys.argv[1], rounds)


if __name__ == "__main__":
    main()
