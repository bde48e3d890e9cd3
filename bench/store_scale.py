#!/usr/bin/env python3
"""What a big store costs everyone else: the real program serves a victim (an
SMTP session after EHLO sending NOOP every 2 ms from a process of its own)
while one more client

  list N      posts one message to a list of N local members (every member a
              user of its own): the time from the final "." to its "250",
              and whether every member got the message; then a !subscribe
              to that list (the list file is written anew);
  mailbox M   delivers DELIVERIES messages, each in a second of its own, into
              a mailbox that already holds M messages.

    python3 bench/store_scale.py build/admin/tavrin list 100 1000 10000 [--rounds R]
    python3 bench/store_scale.py build/admin/tavrin mailbox 1000 10000 100000 [--rounds R]

Prints per size and round the victim's worst and p99 NOOP round trip in ms
while the post or the deliveries were under way, and its idle worst before.
Targets: p99 at most 25 ms and worst at most 60 ms beside a post to 10,000
members and beside a delivery into a 100,000-message mailbox; the time to the
250 of a post to 10,000 members at most 12 times that of 1,000.
Not a test: the machine's load moves these figures."""

import base64
import multiprocessing
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bigmessage_memory import start_headless  # noqa: E402
from victim_latency import read_line, smtp_session, smtp_victim, summary  # noqa: E402

DELIVERIES = 5


def victim(port, ready, stop, out):
    smtp_victim(port, ready, stop, out, 0.002, "smtp")


def command(s, buf, line):
    s.sendall(line + b"\r\n")
    while True:
        reply = read_line(s, buf)
        if reply[3:4] != b"-":
            return reply


def sender(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    buf = [b""]
    read_line(s, buf)
    command(s, buf, b"EHLO sender.test")
    command(s, buf, b"AUTH LOGIN")
    command(s, buf, base64.b64encode(b"alice"))
    assert command(s, buf, base64.b64encode(b"secret")).startswith(b"235")
    return s, buf


def send_message(s, buf, to, subject):
    """Returns the seconds from the final "." to the reply, and the reply."""
    assert command(s, buf, b"MAIL FROM:<alice@localhost>").startswith(b"250")
    assert command(s, buf, b"RCPT TO:<" + to + b">").startswith(b"250")
    assert command(s, buf, b"DATA").startswith(b"354")
    s.sendall(b"From: alice@localhost\r\nSubject: " + subject + b"\r\n\r\n" + b"line of the post\r\n" * 40)
    t0 = time.perf_counter()
    reply = command(s, buf, b".")
    return time.perf_counter() - t0, reply


def with_victim(smtp_port, work):
    ctx = multiprocessing.get_context("spawn")
    ready, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
    v = ctx.Process(target=victim, args=(smtp_port, ready, stop, out))
    v.start()
    ready.wait(30)
    time.sleep(1.0)  # the idle baseline
    t0 = time.perf_counter()
    note = work()
    t1 = time.perf_counter()
    time.sleep(0.3)
    stop.set()
    samples = out.get(timeout=60)
    v.join(30)
    idle = [x for x in samples if x[1] < t0]
    during = [x for x in samples if t0 <= x[1] <= t1]
    return "victim %s; idle worst %.1f ms; %s" % (summary(during), max((x[2] for x in idle), default=0.0), note)


def list_case(binary, members):
    names = ["m%05d" % i for i in range(members)]

    def prepare(data):
        lines = ["[Members]"] + ["%d=ACTIVE;NOMANAGER;%s@localhost" % (i, n) for i, n in enumerate(names)]
        with open(os.path.join(data, "UserMail", "club.ini"), "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n[List Behavior]\r\nForce Replies to List=0\r\n").encode())

    with tempfile.TemporaryDirectory(prefix="tavrin-scale-") as home:
        proc, data, smtp_port, _ = start_headless(binary, home, ["alice"] + names, prepare=prepare)
        try:
            s, buf = sender(smtp_port)

            def post():
                took, reply = send_message(s, buf, b"club@localhost", b"post")
                users = os.path.join(data, "UserMail")
                got = sum(1 for n in names if any(f.endswith(".txt") for f in os.listdir(os.path.join(users, n))))
                return "to the 250 %.3f s (%s); delivered %d of %d" % (took, reply.decode()[:3], got, members)

            print("list %6d: %s" % (members, with_victim(smtp_port, post)))
            sys.stdout.flush()

            def subscribe():
                took, reply = send_message(s, buf, b"club@localhost", b"!subscribe new@localhost")
                return "subscribe: to the 250 %.3f s (%s)" % (took, reply.decode()[:3])

            print("list %6d: %s" % (members, with_victim(smtp_port, subscribe)))
            sys.stdout.flush()
            s.close()
        finally:
            proc.terminate()
            proc.wait(60)


def mailbox_case(binary, messages):
    def prepare(data):
        folder = os.path.join(data, "UserMail", "big")
        os.makedirs(os.path.join(folder, "BAK"))
        with open(os.path.join(folder, "big.ini"), "wb") as f:
            f.write(b"[User Information]\r\nPassword=secret\r\n")
        base = time.mktime((2024, 1, 1, 0, 0, 0, 0, 0, -1))
        for i in range(messages):
            name = time.strftime("%Y%m%d-%H%M%S", time.localtime(base + i)) + ".txt"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"Subject: old\r\n\r\nold\r\n")

    with tempfile.TemporaryDirectory(prefix="tavrin-scale-") as home:
        proc, data, smtp_port, _ = start_headless(binary, home, ["alice"], prepare=prepare)
        try:
            s, buf = sender(smtp_port)

            def deliveries():
                worst = 0.0
                for i in range(DELIVERIES):
                    # The first message of a second is the one that looks for
                    # the next free name.
                    time.sleep(1.0 - time.time() % 1.0 + 0.05)
                    took, reply = send_message(s, buf, b"big@localhost", b"delivery %d" % i)
                    assert reply.startswith(b"250"), reply
                    worst = max(worst, took)
                folder = os.path.join(data, "UserMail", "big")
                got = sum(1 for f in os.listdir(folder) if f.endswith(".txt")) - messages
                return "%d deliveries, slowest to its 250 %.1f ms; %d new files" % (DELIVERIES, worst * 1000, got)

            print("mailbox %6d: %s" % (messages, with_victim(smtp_port, deliveries)))
            sys.stdout.flush()
            s.close()
        finally:
            proc.terminate()
            proc.wait(60)


def main():
    args = sys.argv[1:]
    rounds = 1
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if len(args) < 3 or args[1] not in ("list", "mailbox"):
        sys.exit(__doc__)
    binary, case, sizes = os.path.abspath(args[0]), args[1], [int(x) for x in args[2:]]
    for _ in range(rounds):
        for size in sizes:
            (list_case if case == "list" else mailbox_case)(binary, size)


if __name__ == "__main__":
    main()
