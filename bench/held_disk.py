#!/usr/bin/env python3
"""The real program on a disk that holds its flushes still (the fsync gate
shim of the tests, LD_PRELOAD): what waiting commits cost in memory, and what
a stop leaves and how long it takes.

    python3 bench/held_disk.py build/admin/tavrin build/tests/libfsync_gate.so [CASE ...]

Cases (all by default):
  memory    200 clients each send a 1.9 MB message while every fsync is
            held; growth of the resident size once all wait for their
            answer (and its peak)                            at most 96 MB
  stop      a message whose mailbox folder's flush is held (the flush after
            its file is renamed into place), then SIGTERM, three rounds:
            messages stored without a 250, and the stop's time  0; <= 40 s
  stopall   every fsync held for 60 s, a message waiting for its flush, then
            SIGTERM: the seconds until the program has ended    <= 40 s
Prints one line per figure (MB are 10^6 bytes). Not a test: the machine's
load moves these figures."""

import glob
import os
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bigmessage_memory import smtp_line, start_headless, status_kb  # noqa: E402

MB = 1000000


def held_env(home, match=""):
    gate = os.path.join(home, "gate")
    env = {"LD_PRELOAD": SHIM, "TAVRIN_FSYNC_GATE": gate}
    if match:
        env["TAVRIN_FSYNC_MATCH"] = match
    return gate, env


def at_data(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    s.recv(4096)
    for line in (b"EHLO held.test", b"AUTH LOGIN", b"YWxpY2U=", b"c2VjcmV0", b"MAIL FROM:<alice@localhost>",
                 b"RCPT TO:<alice@localhost>", b"DATA"):
        smtp_line(s, line)
    return s


def settle(pid, seconds=30):
    """Until the resident size has stopped moving for a second."""
    deadline, last = time.monotonic() + seconds, status_kb(pid, "VmRSS:")
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = status_kb(pid, "VmRSS:")
        if abs(now - last) < 512:
            return now
        last = now
    return last


def memory():
    clients, text = 200, b"Subject: held\r\n\r\n" + (b"m" * 98 + b"\r\n") * 19000  # 1.9 MB
    with tempfile.TemporaryDirectory(prefix="tavrin-held-") as home:
        gate, env = held_env(home)
        proc, data, port, _ = start_headless(BINARY, home, ("alice",), env_extra=env)
        try:
            time.sleep(1.0)
            base = status_kb(proc.pid, "VmRSS:")
            with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
                f.write("5")
            open(gate, "w").close()
            socks, replies = [], []

            def send():
                s = at_data(port)
                s.sendall(text + b".\r\n")
                socks.append(s)
            threads = [threading.Thread(target=send) for _ in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            held = settle(proc.pid)
            peak = status_kb(proc.pid, "VmHWM:")
            os.remove(gate)
            for s in socks:
                s.settimeout(120)
                replies.append(s.recv(4096)[:3])
                s.close()
            stored = len(glob.glob(os.path.join(data, "UserMail", "alice", "*.txt")))
        finally:
            if os.path.exists(gate):
                os.remove(gate)
            proc.terminate()
            proc.wait(60)
    mb = lambda kb: kb * 1024 / MB
    print("clients=%d each_mb=1.9 held_growth_mb=%.1f peak_growth_mb=%.1f within_96mb=%s replies_250=%d "
          "stored=%d" % (clients, mb(held - base), mb(peak - base), mb(held - base) <= 96,
                         replies.count(b"250"), stored))


def stop_round(match, hold_s=None):
    """One message whose flush is held, then SIGTERM: (answer, stored, seconds)."""
    with tempfile.TemporaryDirectory(prefix="tavrin-held-") as home:
        gate, env = held_env(home, match)
        proc, data, port, _ = start_headless(BINARY, home, ("alice",), env_extra=env)
        try:
            s = at_data(port)
            open(gate, "w").close()
            s.sendall(b"Subject: at the stop\r\n\r\nbody\r\n.\r\n")
            deadline = time.monotonic() + 30
            while not os.path.exists(gate + ".held") and time.monotonic() < deadline:
                time.sleep(0.01)
            if hold_s is not None:
                threading.Timer(hold_s, lambda: os.path.exists(gate) and os.remove(gate)).start()
            start = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(180)
            took = time.monotonic() - start
            s.settimeout(5)
            try:
                answer = s.recv(4096)[:3].decode() or "closed"
            except OSError:
                answer = "none"
            if os.path.exists(gate):
                os.remove(gate)
            stored = len(glob.glob(os.path.join(data, "UserMail", "alice", "*.txt")))
        finally:
            if os.path.exists(gate):
                os.remove(gate)
            if proc.poll() is None:
                proc.kill()
    return answer, stored, took


def main():
    cases = sys.argv[3:] or ["memory", "stop", "stopall"]
    for case in cases:
        print("[%s]" % case)
        if case == "memory":
            memory()
        elif case == "stop":
            for i in range(3):
                answer, stored, took = stop_round("UserMail/alice$")
                print("round=%d answer=%s stored=%d stored_without_250=%d stop_s=%.1f" % (
                    i + 1, answer, stored, stored if answer != "250" else 0, took))
        elif case == "stopall":
            answer, stored, took = stop_round("", hold_s=60)
            print("every_fsync_held_s=60 answer=%s stored=%d stop_s=%.1f within_40s=%s" % (
                answer, stored, took, took <= 40))


if __name__ == "__main__":
    BINARY, SHIM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    main()
