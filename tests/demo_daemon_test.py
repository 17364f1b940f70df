#!/usr/bin/python3
"""scripts/demo daemon as a newcomer runs it, over a build's programs and without a terminal: the
lines it prints first are typed as printed (the page and its password, mosquitto_sub,
mosquitto_pub, dustelctl), the page answers, the command reaches the simulated vacuum, the demo's
schedule is listed with its next run; then SIGINT stops it all: exit status 0, dusteld's offline
seen on the broker, no process left, nothing listening, the scratch folder gone.

demo_daemon_test.py DEMO BIN_DIR

It runs in a network namespace of its own, as the simulator's port 6668 is fixed, and in a
process namespace of its own, in which it is the first process: every process the demo leaves
behind, whatever its session, shows there and is handed to it. As root it makes them directly,
otherwise within a user namespace; where neither may be made, it is skipped (status 77).
"""
import datetime
import fcntl
import http.cookiejar
import json
import os
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

WAIT = 20  # seconds, for each thing awaited
SKIPPED = 77


def fail(message):
    raise AssertionError(message)


def enter_namespaces():
    """Runs this test again as the first process of new network and process namespaces; its
    status."""
    inner = [os.path.abspath(__file__), "--inside"] + sys.argv[1:]
    ways = [[]] if os.geteuid() == 0 else []
    ways.append(["--map-root-user"])
    for way in ways:
        probe = subprocess.run(["unshare"] + way + ["--net", "--pid", "--fork", "--mount-proc",
                                                    "true"], capture_output=True)
        if probe.returncode == 0:
            command = ["unshare"] + way + ["--net", "--pid", "--fork", "--mount-proc",
                                           sys.executable] + inner
            return subprocess.run(command, timeout=240).returncode
    print("skipped: no network and process namespace of its own may be made here")
    return SKIPPED


class Lines:
    """The demo's standard output, read line by line with a deadline."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""

    def line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stream], [], [], left)[0]:
                fail("the demo printed no further line in time; so far: %r" % self.buffer)
            chunk = os.read(self.stream.fileno(), 4096)
            if not chunk:
                fail("the demo's output ended early: %r" % self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def read_instructions(lines):
    """What the demo prints first, up to the second dustelctl line."""
    printed = []
    deadline = time.monotonic() + WAIT
    while not (printed and "schedule list" in printed[-1]):
        printed.append(lines.line(deadline))
    return printed


def wait_for(what, check, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            fail("no %s within %d s" % (what, seconds))
        time.sleep(0.05)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def page_client(url, password):
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(url.rstrip("/") + path, data=data,
                                         headers={"Content-Type": "application/json"})
        with opener.open(request, timeout=WAIT) as answer:
            text = answer.read().decode()
            return answer.status, text

    status, page = call("/")
    assert status == 200 and "<html" in page.lower(), (status, page[:200])
    status, _ = call("/api/login", {"password": password})
    assert status == 200, status
    return lambda path: json.loads(call(path)[1])


def other_processes():
    """The processes of this namespace but this one: pid, state and command line."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            stat = read("/proc/%s/stat" % entry)
            command = read("/proc/%s/cmdline" % entry).replace("\0", " ").strip()
        except OSError:
            continue
        found.append("%s %s %s" % (entry, stat.rsplit(")", 1)[1].split()[0],
                                   command or stat.split(" ", 2)[1]))
    return found


def listening():
    """The sockets of this network namespace that listen (TCP) or are bound (UDP)."""
    found = []
    for table, states in (("tcp", {"0A"}), ("tcp6", {"0A"}), ("udp", {"07"}), ("udp6", {"07"})):
        for row in read("/proc/net/" + table).splitlines()[1:]:
            fields = row.split()
            if fields[3] in states:
                found.append("%s %s" % (table, fields[1]))
    return found


def reap_orphans():
    """As the first process, this one inherits what the demo leaves behind."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def loopback_up():
    """The namespace's loopback interface up (SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sh22x", b"lo", flags | 0x1))


def run_demo(demo, bin_dir):
    loopback_up()
    # Started in the background of a shell, this test may have been handed SIGINT ignored, and
    # the demo with it: a shell cannot trap a signal ignored when it started.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    logs = tempfile.mkdtemp(prefix="dustel-demo-test-")
    errors_path = os.path.join(logs, "demo.err")
    errors = open(errors_path, "w")
    # A process group of its own, which SIGINT reaches whole, as a terminal's Ctrl-C does.
    process = subprocess.Popen([demo, "daemon", "--bin", bin_dir], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=errors, start_new_session=True)
    watcher = None
    try:
        printed = read_instructions(Lines(process.stdout))
        text = "\n".join(printed)
        page = re.search(r"(http://127\.0\.0\.1:\d+/)\s+password: (\S+)", text)
        assert page, text
        url, password = page.groups()
        subscribe = [l.strip() for l in printed if l.strip().startswith("mosquitto_sub ")]
        publish = [l.strip() for l in printed if l.strip().startswith("mosquitto_pub ")]
        ctl = [l.strip() for l in printed if "dustelctl -c " in l]
        assert len(subscribe) == 1 and len(publish) == 1 and len(ctl) == 2, text
        assert "homeassistant/#" in subscribe[0], subscribe
        conf = shlex.split(ctl[0])[2]
        scratch = os.path.dirname(conf)
        assert os.stat(scratch).st_mode & 0o777 == 0o700, oct(os.stat(scratch).st_mode)
        assert os.stat(conf).st_mode & 0o777 == 0o600, oct(os.stat(conf).st_mode)

        made = wait_for("schedule made by the demo",
                        lambda: re.search(r"demo: a schedule made through the page's API cleans "
                                          r"for a minute at (\d\d:\d\d) \((\S+)\)",
                                          read(errors_path)))
        at, next_run = made.groups()

        # Home Assistant's view, as the printed line shows it.
        watch_path = os.path.join(logs, "mqtt")
        watcher = subprocess.Popen(shlex.split(subscribe[0]), stdout=open(watch_path, "w"),
                                   stderr=subprocess.STDOUT)
        seen = wait_for("discovery and state on the broker",
                        lambda: ("homeassistant/vacuum/" in read(watch_path) and
                                 "/state {" in read(watch_path)) and read(watch_path))
        assert re.search(r"dustel/\S+/availability online", seen), seen

        # The page answers, under the password printed.
        get = page_client(url, password)
        state = get("/api/state")
        assert state.get("connected") is True, state

        # The command reaches the vacuum: the find data point set to true, which it logs.
        subprocess.run(shlex.split(publish[0]), check=True, timeout=WAIT)
        wait_for("find set at the simulated vacuum",
                 lambda: re.search(r"\[vacuum\] .*<- Message\(0x7, \{.*'dps': \{'103': True\}",
                                   read(errors_path)))
        wait_for("the command's result on the broker",
                 lambda: re.search(r"/result \{.*acknowledged", read(watch_path)))

        # The demo's schedule: a clean of a minute at the time it said, two minutes ahead at most.
        listed = get("/api/schedules")
        assert len(listed["schedules"]) == 1, listed
        schedule = listed["schedules"][0]
        assert (schedule["time"], schedule["action"], schedule["minutes"]) == (at, "clean", 1), \
            schedule
        assert schedule["next_run"] == next_run, (schedule, next_run)
        # RFC 3339 with the zone's offset, within two minutes from now.
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:00[+-]\d\d:\d\d", next_run), next_run
        ahead = datetime.datetime.fromisoformat(next_run).timestamp() - time.time()
        assert 0 < ahead <= 120, (next_run, ahead)

        # dustelctl, as printed, through dusteld.
        status = subprocess.run(shlex.split(ctl[0]), capture_output=True, text=True,
                                timeout=WAIT)
        assert status.returncode == 0, status
        assert "Charging" in status.stdout, status.stdout
        schedules = subprocess.run(shlex.split(ctl[1]), capture_output=True, text=True,
                                   timeout=WAIT)
        assert schedules.returncode == 0, schedules
        assert schedule["id"] in schedules.stdout and next_run in schedules.stdout, \
            schedules.stdout

        os.killpg(process.pid, signal.SIGINT)
        try:
            code = process.wait(WAIT)
        except subprocess.TimeoutExpired:
            fail("the demo did not stop within %d s of SIGINT" % WAIT)
        log = read(errors_path)
        assert code == 0, (code, log)
        assert re.search(r"dustel/\S+/availability offline", read(watch_path)), read(watch_path)
        # The broker publishes dusteld's will when it stops first: offline must be dusteld's own,
        # told while the broker was there.
        assert "[dusteld] INFO:dustel.mqtt:Disconnected from mqtt://" in log, log
        assert "Lost the connection" not in log, log
        assert password not in log, "the page's password is in the log"
        assert not os.path.exists(scratch), os.listdir(scratch)
        watcher.kill()
        watcher.wait()
        reap_orphans()
        left = other_processes()
        assert not left, "left running: %s" % left
        bound = listening()
        assert not bound, "still listening: %s" % bound
    except BaseException:
        sys.stderr.write("the demo's standard error:\n" + read(errors_path))
        raise
    finally:
        # A demo that a failed check left running is stopped as Ctrl-C would, so that it removes
        # its scratch folder; killed only when that does not end it.
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
            try:
                process.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if watcher is not None and watcher.poll() is None:
            watcher.kill()
            watcher.wait()
        errors.close()
        subprocess.run(["rm", "-rf", logs])
    print("demo daemon: 1 passed, 0 failed")


def main():
    if sys.argv[1] == "--inside":
        run_demo(sys.argv[2], sys.argv[3])
        return 0
    return enter_namespaces()


if __name__ == "__main__":
    sys.exit(main())
