#!/usr/bin/python3
"""korvo on an emulated ARM board, tested as a camera runs it.

Runs inside a private network namespace (tools/suites/80-board.sh starts it
with `unshare -n`): a bridge with the host side's address, one tap device per
board. The host side runs the cloud simulator and the demo camera; each board
is qemu-system-arm ("virt", Cortex-A15, 64 MiB) booting Debian's armmp kernel
with the initramfs of tools/board/make-image.sh, where BusyBox init starts
korvo through the project's init script.

Board A (2 channels): identity from eth0's hardware address, a viewer through
the cloud on each channel, a 150 s link outage. Board B (16 channels), at the
same time: identity from the camera serial (a stand-in prtHardInfo), memory,
kill -9 and the init script's respawn, a 20 s link outage, a start (the init
script's restart) with the link down until 30 s later. Board C (2 channels):
the balancer's identifier on the late data partition through a power cut and a
reboot. Board D (16 channels, given --root-d): the camera build with pins against
a second simulator behind haproxy on TLS_HOST: every channel registered through
TLS, keep-alives answered, a stream relayed, memory idle and while relaying.
Prints one PASS/FAIL line per case, "board: figure ..." lines, and closes with
"board: N passed, N failed".
"""
import argparse
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HOST = "192.0.2.1"          # the host side of the namespace (bridge br0)
NET = "24"
CAM_PORT = 8554
WEB_PORT = 8090
KEEPALIVE = 5               # seconds between the simulator's keep-alive packets
SERIAL_B = "SN0B0A16X"      # board b's camera serial (tools/board/prtHardInfo)
LIBC = None

out_lock = threading.Lock()
results = []                # (name, ok)
figures = []                # text lines


def say(line):
    with out_lock:
        print(line, flush=True)


def result(name, ok, detail):
    results.append((name, ok))
    say("board: %s %s: %s" % ("PASS" if ok else "FAIL", name, detail))


def figure(text):
    figures.append(text)
    say("board: figure %s" % text)


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def die_with_parent():
    """Children end with this process (prctl PR_SET_PDEATHSIG, SIGKILL)."""
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def wait_for(pred, timeout, what, step=0.2):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise Failed("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(step)


class Proc:
    """A host-side program with its output in a log file."""

    def __init__(self, name, args, logdir):
        self.name = name
        self.path = os.path.join(logdir, name + ".log")
        self.log = open(self.path, "wb")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_text(self, pattern, timeout):
        return wait_for(lambda: re.search(pattern, self.text()), timeout,
                        "%r in %s" % (pattern, self.path))

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.log.close()


class Board:
    """One qemu-system-arm board: its console (the board agent) and monitor."""

    def __init__(self, name, args, tap, mac, ip, root, data, logdir, boot_no=1, data_delay=8):
        self.name, self.mac, self.ip = name, mac, ip
        self.logpath = os.path.join(logdir, "board-%s.log" % name)
        self.log = open(self.logpath, "a")
        self.log.write("===== boot %d =====\n" % boot_no)
        self.mon_path = os.path.join(logdir, "monitor-%s.sock" % name)
        self.lines = []
        self.cond = threading.Condition()
        self.token = 0
        self.sh_lock = threading.Lock()
        cmd = [args.qemu, "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "64",
               "-smp", "1", "-display", "none", "-serial", "stdio", "-no-reboot",
               "-monitor", "unix:%s,server=on,wait=off" % self.mon_path,
               "-kernel", args.kernel, "-initrd", args.initrd,
               "-append", "console=ttyAMA0 quiet board_ip=%s data_delay=%d" % (ip, data_delay),
               "-drive", "file=%s,format=raw,if=none,id=root,readonly=on" % root,
               "-device", "virtio-blk-device,drive=root",
               "-drive", "file=%s,format=raw,if=none,id=data" % data,
               "-device", "virtio-blk-device,drive=data",
               "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % tap,
               "-device", "virtio-net-device,netdev=net0,mac=%s,id=nic0" % mac]
        self.started = time.monotonic()
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            chunk = self.p.stdout.read1(4096)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode("utf-8", "replace").rstrip("\r")
                self.log.write("%8.2f %s\n" % (time.monotonic() - self.started, line))
                self.log.flush()
                with self.cond:
                    self.lines.append(line)
                    self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, pred, start, timeout):
        """Index of the first line from start on for which pred holds."""
        end = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if self.lines[i] is None:
                        raise Failed("board %s: qemu ended (status %s)" %
                                     (self.name, self.p.poll()))
                    if pred(self.lines[i]):
                        return i
                    i += 1
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed("board %s: no answer on the console in %d s" %
                                 (self.name, timeout))
                self.cond.wait(left)

    def ready(self, timeout):
        self.wait_line(lambda l: l == "@@READY", 0, timeout)

    def sh(self, command, timeout=20):
        """Runs command on the board; (exit status, output text)."""
        with self.sh_lock:
            self.token += 1
            t = "%s%d" % (self.name, self.token)
            with self.cond:
                start = len(self.lines)
            self.p.stdin.write(("echo @@B%s; { %s ; } 2>&1; printf '\\n@@E%s %%d\\n' $?\n"
                                % (t, command, t)).encode())
            self.p.stdin.flush()
            b = self.wait_line(lambda l: l == "@@B" + t, start, timeout)
            e = self.wait_line(lambda l: l.startswith("@@E%s " % t), b, timeout)
            with self.cond:
                body = self.lines[b + 1:e]
                status = int(self.lines[e].split()[1])
            if body and body[-1] == "":
                body = body[:-1]
            return status, "\n".join(body)

    def monitor(self, command):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(10)
        s.connect(self.mon_path)
        data = b""
        while b"(qemu)" not in data:
            data += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        data = b""
        while data.count(b"(qemu)") < 1:
            data += s.recv(4096)
        s.close()
        self.log.write("%8.2f [monitor] %s\n" % (time.monotonic() - self.started, command))
        return data

    def korvo_pid(self):
        rc, out = self.sh("pidof korvo")
        return out.strip() if rc == 0 else ""

    def proc_memory(self):
        """korvo's resident size (Rss, Pss, Anonymous from smaps_rollup: the board's 32-bit
        kernel updates status's VmRSS only now and then), VmSize, Threads, and the
        board's MemTotal/MemFree/MemAvailable, all from /proc, in KiB."""
        rc, out = self.sh("p=$(pidof korvo); grep -E '^(Rss|Pss|Anonymous):' /proc/$p/smaps_rollup; "
                          "grep -E '^(VmSize|Threads):' /proc/$p/status; "
                          "grep -E '^(MemTotal|MemFree|MemAvailable):' /proc/meminfo")
        check(rc == 0, "reading /proc on board %s: %s" % (self.name, out))
        return {k: int(v.split()[0]) for k, v in
                (l.split(":", 1) for l in out.splitlines() if ":" in l)}

    def settled_memory(self, channels, tag=""):
        """proc_memory once the status file is written and the local status page
        served once (as bench/footprint.sh measures); tag prefixes the figure."""
        wait_for(lambda: self.sh("test -s /etc/korvo/status.cloud")[0] == 0, 20,
                 "status.cloud written on board %s" % self.name)
        rc, doc = self.sh("timeout 10 wget -qO- http://127.0.0.1:8282/status/json")
        check(rc == 0 and doc.count('"status":"1"') == channels,
              "local status of %d registered channels: %s" % (channels, doc[:200]))
        mem = self.proc_memory()
        self.memory_figure("%srss_%dch_kb" % (tag, channels), mem)
        return mem

    def memory_figure(self, name, mem):
        figure("%s=%d pss_kb=%d anon_kb=%d vsz_kb=%d threads=%d mem_total_kb=%d "
               "mem_free_kb=%d mem_available_kb=%d" % (
                   name, mem["Rss"], mem["Pss"], mem["Anonymous"], mem["VmSize"],
                   mem["Threads"], mem["MemTotal"], mem["MemFree"], mem["MemAvailable"]))

    def local_status(self):
        """Each channel's "status" in korvo's local status document ([] if unreadable)."""
        rc, doc = self.sh("timeout 10 wget -qO- http://127.0.0.1:8282/status/json")
        return re.findall(r'"status":"(\d)"', doc) if rc == 0 else []

    def save_syslog(self, path):
        try:
            _, out = self.sh("logread", timeout=20)
            with open(path, "w") as f:
                f.write(out + "\n")
        except Exception:  # a dead board has none
            pass

    def dump(self, lines=40):
        try:
            _, out = self.sh("logread | tail -%d" % lines, timeout=10)
            say("----- board %s: syslog (last %d lines) -----\n%s" % (self.name, lines, out))
        except Exception as e:  # a dead board has no syslog to show
            say("----- board %s: no syslog (%s)" % (self.name, e))

    def stop(self):
        """Ends the board as a power cut does: qemu killed, the disks as they are."""
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        if not self.log.closed:
            self.log.close()


def data_disk(path):
    """A fresh, empty ext4 data partition (label korvo-data), as the factory makes it."""
    with open(path, "wb") as f:
        f.truncate(16 << 20)
    run(["mkfs.ext4", "-q", "-F", "-L", "korvo-data", path], stdout=subprocess.DEVNULL)


# ------------------------------------------------------------------ cloud ---

def channels(host=HOST):
    """The channel table of the simulator on host (HOST, or TLS_HOST behind the terminator)."""
    with urllib.request.urlopen("http://%s:%d/channels.json" % (host, WEB_PORT), timeout=5) as r:
        doc = json.loads(r.read().decode())
    return {c["cloudid"]: c for c in doc["channels"]}


def device_channels(device, count, host=HOST):
    """The simulator's rows of channels 1..count of device (None where missing)."""
    chans = channels(host)
    return [chans.get("%s/%d" % (device, n)) for n in range(1, count + 1)]


def all_registered(device, count, after=None, host=HOST):
    """True once channels 1..count are registered (each more often than in after)."""
    rows = device_channels(device, count, host)
    for i, c in enumerate(rows):
        if not c or c["state"] != "registered":
            return False
        if after and c["registrations"] <= after[i]["registrations"]:
            return False
    return rows


def ffprobe(url, seconds=3, timeout=60):
    """(codec, width, height, frames read in the first `seconds` of the stream)."""
    out = subprocess.run(["timeout", str(timeout), "ffprobe", "-v", "error",
                          "-rtsp_transport", "tcp", "-select_streams", "v",
                          "-read_intervals", "%%+%d" % seconds, "-count_frames",
                          "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                          "-of", "json", url], capture_output=True, text=True)
    check(out.returncode == 0, "ffprobe %s failed (%d): %s" % (url, out.returncode,
                                                                out.stderr.strip()[-300:]))
    s = json.loads(out.stdout)["streams"][0]
    return s["codec_name"], s["width"], s["height"], int(s.get("nb_read_frames", 0))


def framemd5(url, frames=50, timeout=60):
    """Digests of the first decoded frames of the stream."""
    out = subprocess.run(["timeout", str(timeout), "ffmpeg", "-v", "error",
                          "-rtsp_transport", "tcp", "-i", url, "-frames:v", str(frames),
                          "-f", "framemd5", "-"], capture_output=True, text=True)
    check(out.returncode == 0, "ffmpeg %s failed: %s" % (url, out.stderr.strip()[-300:]))
    return [l.split(",")[-1].strip() for l in out.stdout.splitlines()
            if l and not l.startswith("#")]


def viewer_check(device, n, path, direct, host=HOST):
    """A viewer pulls channel n through the cloud; compared with the camera's direct stream."""
    url = device_channels(device, n, host)[n - 1]["viewer_url"]
    via = ffprobe(url)
    check(via[:3] == direct[:3], "channel %d through the cloud %s, directly %s" %
          (n, via[:3], direct[:3]))
    check(via[3] >= direct[3] - 5 and via[3] > 0,
          "channel %d: %d frames in 3 s of stream through the cloud, %d directly" %
          (n, via[3], direct[3]))
    return "channel %d %s %dx%d, %d frames in 3 s of stream (direct %d)" % (
        n, via[0], via[1], via[2], via[3], direct[3])


# ------------------------------------------------------------------ cases ---

def run_steps(board, steps, why, each=False):
    """Runs the (name, fn) steps in order. The later steps need the first one
    (each=True: each needs the one before); those that cannot run fail with why."""
    for i, (name, fn) in enumerate(steps):
        if not run_case(name, board, fn) and (each or i == 0):
            for later, _ in steps[i + 1:]:
                result(later, False, why)
            return


def run_case(name, board, fn):
    try:
        detail = fn()
        result(name, True, detail)
        return True
    except Exception as e:  # Failed, timeouts, a dead board: the case fails
        result(name, False, str(e))
        if board is not None:
            board.dump()
        return False


class BoardA:
    """Board A (2 channels): identity from eth0's address, a viewer through the
    cloud on each channel, a 150 s link outage."""

    def __init__(self, board, direct):
        self.board = board
        self.direct = direct
        self.dev = board.mac
        self.boot_s = None

    def identity(self):
        self.board.ready(90)
        rows = wait_for(lambda: all_registered(self.dev, 2), 90,
                        "channels of %s registered" % self.dev)
        self.boot_s = time.monotonic() - self.board.started
        first = min(r["last_change"] for r in rows)
        rc, mac = self.board.sh("cat /sys/class/net/eth0/address")
        check(rc == 0 and mac.strip() == self.board.mac, "eth0 on the board is %r" % mac)
        figure("boot_to_registration_2ch_s=%.1f (qemu start to both channels registered; "
               "first at %s)" % (self.boot_s, first))
        self.board.settled_memory(2)
        return "eth0 %s; channels %s/1 and %s/2 registered %.1f s after qemu started" % (
            mac.strip(), self.dev, self.dev, self.boot_s)

    def viewers(self):
        out = []
        results_ = {}

        def one(n, path):
            try:
                results_[n] = viewer_check(self.dev, n, path, self.direct[path])
            except Exception as e:
                results_[n] = e
        ts = [threading.Thread(target=one, args=(n, p)) for n, p in ((1, "/live"), (2, "/file"))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        for n in (1, 2):
            if isinstance(results_[n], Exception):
                raise results_[n]
            out.append(results_[n])
        # The file plays from its start for every client: the same frames.
        url = device_channels(self.dev, 2)[1]["viewer_url"]
        via = framemd5(url)
        check(len(via) == 50 and via == self.direct["md5"],
              "channel 2: first 50 frames through the cloud differ from the camera's")
        return "; ".join(out) + "; channel 2's first 50 frames identical"

    def outage_150(self):
        pid = self.board.korvo_pid()
        before = wait_for(lambda: all_registered(self.dev, 2), 30, "channels registered")
        self.board.sh("logger -t board outage-starts")
        self.board.monitor("set_link nic0 off")
        down = time.monotonic()
        # korvo's own view, from inside: still registered while the 120 s receive
        # limit runs, given up (status "0") once it has passed.
        time.sleep(10)
        early = self.board.local_status()
        time.sleep(max(0, down + 140 - time.monotonic()))
        late = self.board.local_status()
        _, log = self.board.sh("logread")
        during = log.split("outage-starts", 1)[-1]
        time.sleep(max(0, down + 150 - time.monotonic()))
        self.board.monitor("set_link nic0 on")
        check(early == ["1", "1"], "10 s into the outage korvo's status is %s, not registered"
              % early)
        check(late == ["0", "0"], "140 s into the outage korvo's status is %s: the 120 s "
              "receive limit did not end the silent connections" % late)
        # At most the one line that says why the channels are offline.
        noise = [l for l in during.splitlines() if "korvo:" in l and "offline: relay " not in l]
        said = [l for l in during.splitlines() if "korvo:" in l and "offline: relay " in l]
        check(not noise and len(said) <= 1,
              "korvo wrote to syslog while the cloud was unreachable: %s" % (noise + said)[:3])
        up = time.monotonic()
        wait_for(lambda: all_registered(self.dev, 2, before), 120,
                 "channels of %s registered again after the link came back" % self.dev)
        rec = time.monotonic() - up
        figure("recovery_after_150s_outage_s=%.1f (link up to both channels registered again)"
               % rec)
        check(self.board.korvo_pid() == pid, "korvo was restarted (pid %s, now %s)" %
              (pid, self.board.korvo_pid()))
        viewer = viewer_check(self.dev, 1, "/live", self.direct["/live"])
        return ("korvo gave the silent connections up within 140 s, registered again %.1f s "
                "after link up, same process; %s" % (rec, viewer))

    def run(self):
        run_steps(self.board, (
            ("identity: eth0's address, both channels registered", self.identity),
            ("viewer: each channel through the cloud", self.viewers),
            ("link down 150 s: channels register again", self.outage_150)),
            "not run: korvo did not come up with its identity")


N_B = 16                    # board b's channels


class BoardB:
    """Board B (16 channels): identity from the camera serial, memory, syslog
    volume, kill -9 and the init script's respawn, a 20 s link outage, a start
    with the link down."""

    def __init__(self, board, direct):
        self.board = board
        self.direct = direct
        self.dev = SERIAL_B
        self.boot_s = None

    def identity(self):
        self.board.ready(90)
        try:
            wait_for(lambda: all_registered(self.dev, N_B), 120,
                     "16 channels of %s registered" % self.dev)
        except Failed as e:
            rc, left = self.board.sh("pidof prtHardInfo")
            if rc == 0:
                raise Failed("%s; prtHardInfo (pid %s) still runs, korvo waits for it to end"
                             % (e, left.strip()))
            raise
        self.boot_s = time.monotonic() - self.board.started
        figure("boot_to_registration_16ch_s=%.1f" % self.boot_s)
        # The command's output has no end: closing the pipe must have ended it,
        # although the init script's respawn loop, korvo's parent, ignores SIGPIPE.
        rc, left = self.board.sh("pidof prtHardInfo")
        check(rc != 0, "prtHardInfo still runs after korvo read the serial (pid %s)" % left)
        rc, ign = self.board.sh("grep SigIgn /proc/$(pidof korvo)/status")
        check(rc == 0, "korvo's signal dispositions: %s" % ign)
        pipe_ignored = int(ign.split()[1], 16) & (1 << (signal.SIGPIPE - 1)) != 0
        return ("16 channels registered as %s/1..16 %.1f s after qemu started; prtHardInfo "
                "ended; korvo started by the init script with SIGPIPE %s" %
                (self.dev, self.boot_s, "ignored" if pipe_ignored else "default"))

    def memory(self):
        mem = self.board.settled_memory(N_B)
        return ("korvo resident %d KiB (%d anonymous), board free %d KiB, available %d KiB "
                "of %d KiB" % (mem["Rss"], mem["Anonymous"], mem["MemFree"],
                               mem["MemAvailable"], mem["MemTotal"]))

    def syslog_volume(self):
        # On a healthy device korvo's only lines are the keep-alive answers; a
        # day of them at the cloud's default keep-alive (15 s), from the lines
        # as the board's syslog keeps them.
        def acks():
            rc, out = self.board.sh("logread")
            found = [l for l in out.splitlines() if "Recive ACK Packet" in l]
            return found if rc == 0 and len(found) >= N_B else None
        acks = wait_for(acks, 3 * KEEPALIVE + 10, "a keep-alive line of every channel in syslog")
        size = sum(len(l) + 1 for l in acks) / len(acks)
        per_day = N_B * size * 86400 / 15
        ring_min = 16384 / (N_B * size / 15) / 60
        figure("syslog_day_16ch_bytes=%d (a %.0f-byte keep-alive line per channel every 15 s; "
               "the 16 KiB ring holds %.1f min of them)" % (per_day, size, ring_min))
        return "%.0f bytes a keep-alive line; %.1f MB a day with 16 channels" % (
            size, per_day / 1e6)

    def kill9(self):
        pid = self.board.korvo_pid()
        check(pid, "korvo runs on the board")
        before = all_registered(self.dev, N_B)
        check(before, "16 channels registered before the kill")
        rc, out = self.board.sh("kill -9 %s" % pid)
        check(rc == 0, "kill -9 %s: %s" % (pid, out))
        t0 = time.monotonic()
        wait_for(lambda: all_registered(self.dev, N_B, before), 90,
                 "16 channels registered again after kill -9")
        took = time.monotonic() - t0
        now = self.board.korvo_pid()
        check(now and now != pid, "korvo after the kill: pid %r (was %s)" % (now, pid))
        rc, log = self.board.sh("logread | grep -c 'korvo ended with status 137'")
        check(log.strip() == "1", "the init script's respawn logged the kill (%r)" % log)
        figure("restart_after_kill_s=%.1f (kill -9 to 16 channels registered again; "
               "includes KORVO_RESPAWN_DELAY=5 and -sleep=5)" % took)
        return "pid %s killed, respawned as %s, 16 channels registered again after %.1f s" % (
            pid, now, took)

    def outage_20(self):
        before = wait_for(lambda: all_registered(self.dev, N_B), 60, "16 channels registered")
        self.board.monitor("set_link nic0 off")
        time.sleep(20)
        self.board.monitor("set_link nic0 on")
        up = time.monotonic()

        def answered():
            rows = device_channels(self.dev, N_B)
            return all(r and r["keepalives"] > o["keepalives"] for r, o in zip(rows, before))
        wait_for(answered, 90, "every channel answering keep-alives after the link came back")
        rec = time.monotonic() - up
        rows = device_channels(self.dev, N_B)
        again = [i + 1 for i, (r, o) in enumerate(zip(rows, before))
                 if r["registrations"] != o["registrations"]]
        check(not again, "channels registered anew instead of carrying on: %s" % again)
        figure("recovery_after_20s_outage_s=%.1f (link up to every channel answering a "
               "keep-alive; keep-alive every %d s)" % (rec, KEEPALIVE))
        v1 = viewer_check(self.dev, 1, "/live", self.direct["/live"])
        v2 = viewer_check(self.dev, 2, "/file", self.direct["/file"])
        return ("all 16 channels kept their connection and answered keep-alives %.1f s after "
                "link up; %s; %s" % (rec, v1, v2))

    def start_without_link(self):
        before = wait_for(lambda: all_registered(self.dev, N_B), 60, "16 channels registered")
        self.board.monitor("set_link nic0 off")
        rc, out = self.board.sh("/etc/init.d/S90korvo restart", timeout=60)
        check(rc == 0, "init script restart: %s" % out)
        time.sleep(30)
        pid = self.board.korvo_pid()
        check(pid, "korvo runs 30 s after starting without a link")
        self.board.monitor("set_link nic0 on")
        up = time.monotonic()
        wait_for(lambda: all_registered(self.dev, N_B, before), 90,
                 "16 channels registered once the link came up")
        rec = time.monotonic() - up
        check(self.board.korvo_pid() == pid, "korvo was started again (pid %s, now %s): it "
              "should have waited for the network" % (pid, self.board.korvo_pid()))
        figure("registration_after_late_link_s=%.1f (korvo restarted by the init script with "
               "the link down, link up 30 s later, to 16 channels registered)" % rec)
        return ("started with the link down, same process registered all 16 channels %.1f s "
                "after the link came up 30 s later" % rec)

    def console(self):
        # korvo started by hand on the board's serial console (the agent's
        # standard output: ttyAMA0, with the terminal's output processing),
        # 16 channels, debug on: the start-up burst is far more than the 256
        # bytes a terminal's poll takes; every line must arrive, whole, with
        # its own line end, and none be said dropped.
        before = wait_for(lambda: all_registered(self.dev, N_B), 60, "16 channels registered")
        rc, argv = self.board.sh("tr '\\0' '\\n' < /proc/$(pidof korvo)/cmdline")
        check(rc == 0 and argv.strip(), "korvo's command line: %r" % argv)
        args = [a for a in argv.splitlines() if a]
        rc, out = self.board.sh("/etc/init.d/S90korvo stop", timeout=30)
        check(rc == 0, "init script stop: %s" % out)
        cmd = " ".join(shlex.quote(a) for a in args + ["-enable_debug=1", "-sleep=0"])
        rc, out = self.board.sh("%s & p=$!; sleep 20; kill $p; wait $p" % cmd, timeout=90)
        lines = out.splitlines()
        rc2, out2 = self.board.sh("/etc/init.d/S90korvo start", timeout=30)
        check(rc2 == 0, "init script start: %s" % out2)
        korvo = [l for l in lines if "[KORVO]" in l]
        glued = [l for l in korvo if not l.startswith("[KORVO]F:") or l.count("[KORVO]") != 1]
        check(not glued, "lines cut or glued on the console: %r" % glued[:3])
        dropped = [l for l in korvo if "log lines dropped" in l]
        check(not dropped, "start-up lines dropped on the console: %r" % dropped)
        wanted = [(", Check ok", 1), (", Service Started", 1), (", " + SERIAL_B, 2),
                  (", Cloud param:", 1), (",  count: %d" % N_B, 1),
                  (", connect success", N_B), (",connect SocketClient success", N_B),
                  (", Send register ... ", N_B), (", Send register success", N_B),
                  (",wating recv data ...", N_B)]
        for text, n in wanted:
            got = sum(1 for l in korvo if text in l)
            check(got >= n, "%r on the console %d times, wanted %d" % (text, got, n))
        wait_for(lambda: all_registered(self.dev, N_B, before), 90,
                 "16 channels registered again by the init script's korvo")
        figure("console_startup_lines_16ch=%d (%d bytes, every one whole)" %
               (len(korvo), sum(len(l) + 2 for l in korvo)))
        return ("korvo on the serial console, 16 channels with debug: %d start-up lines in "
                "20 s, every one whole with its line end, none dropped" % len(korvo))

    def run(self):
        run_steps(self.board, (
            ("identity: camera serial from prtHardInfo, 16 channels registered", self.identity),
            ("memory with 16 channels (from /proc on the board)", self.memory),
            ("syslog: a day of keep-alive lines", self.syslog_volume),
            ("kill -9: init script respawns korvo, channels register again", self.kill9),
            ("link down 20 s: channels work again", self.outage_20),
            ("started without a link: registers once the link is up", self.start_without_link),
            ("serial console: every start-up line of 16 channels arrives whole", self.console)),
            "not run: korvo did not come up with its identity")


MAC_C = "02:4b:0a:ff:10:80"
PASSWORD_C = r"pa$HOME'x\y*"   # as the per-device options file has it (80-board.sh)


class BoardC:
    """Board C: the identifier from the balancer, kept on the late data partition
    through a power cut and a reboot; the init script on the read-only root.
    Each step needs the one before: one board, booted again by the steps."""

    def __init__(self, args, sim, boards):
        self.args = args
        self.sim = sim
        self.boards = boards
        self.disk = os.path.join(args.work, "data-c.img")
        self.boot_no = 0
        self.c = None       # the board of the moment
        self.dev = None
        self.rows = None

    def boot(self):
        self.boot_no += 1
        c = Board("c", self.args, "tap2", MAC_C, "192.0.2.4", self.args.root_c, self.disk,
                  self.args.work,
                  boot_no=self.boot_no)
        self.boards.append(c)
        self.c = c
        c.ready(90)
        return c

    def new_ids(self):
        return re.findall(r"balancer: new identifier (\S+)", self.sim.text())

    def registered_as(self, dev, c):
        rows = wait_for(lambda: all_registered(dev, 2, self.rows), 120,
                        "both channels of %s registered (boot %d)" % (dev, self.boot_no))
        self.rows = rows
        return time.monotonic() - c.started

    def first_boot_power_cut(self):
        c = self.boot()
        # The balancer's identifier, then the relay request korvo makes only once
        # it has stored it: the power goes at once.
        m = self.sim.wait_text(r"balancer: device (\S+) \(vendor \S+, model CAMC\)", 120)
        c.stop()
        cut = time.monotonic() - c.started
        dev = m.group(1)
        # The channels may have registered in the moment before the cut: the
        # next boot must register them again. (The simulator's table follows
        # its connections within a tenth of a second.)
        time.sleep(1)
        self.rows = [r or {"registrations": 0} for r in device_channels(dev, 2)]
        ids = self.new_ids()
        check(ids == [dev], "identifiers handed out %s, relay asked for %s" % (ids, dev))
        self.dev = dev
        return ("first boot: identifier %s from the balancer, power cut %.1f s after qemu started, "
                "within a second of the relay request that follows the write" % (dev, cut))

    def after_power_cut(self):
        c = self.boot()
        took = self.registered_as(self.dev, c)
        check(self.new_ids() == [self.dev],
              "a new identifier was asked for after the power cut: %s" % self.new_ids())
        rc, out = c.sh("cat /data/korvo/cloud.id; readlink /etc/korvo/cloud.id; "
                       "readlink /etc/korvo/status.cloud")
        check(rc == 0 and out.split() == [self.dev, "/data/korvo/cloud.id",
                                          "/var/korvo/status.cloud"],
              "the data partition and the links after the power cut: %r" % out)
        figure("boot_to_registration_readonly_s=%.1f (qemu start to both channels registered: "
               "identifier read from the data partition mounted 8 s after the init script)" % took)
        c.settled_memory(2)
        return ("identifier %s read back through the link after the power cut; both channels "
                "registered %.1f s after qemu started" % (self.dev, took))

    def init_script(self):
        c = self.c
        rc, out = c.sh("grep ' / squashfs ro' /proc/mounts; touch /etc/korvo/x; ls -d /var/run")
        check(" / squashfs ro" in out and "Read-only file system" in out and
              "No such file" in out,
              "the root is not read-only squashfs without /var/run: %r" % out)
        # The status file and the options, in RAM, where only root may look.
        rc, out = c.sh("ls -ldn /var/korvo | cut -c1-10; stat -c '%u' /var/korvo; "
                       "test -s /var/korvo/status.cloud && test -s /var/korvo/options && echo both")
        check(rc == 0 and out.split() == ["drwx------", "0", "both"],
              "korvo's RAM directory is not root's alone, or lacks its files: %r" % out)
        pid = c.korvo_pid()
        rc, out = c.sh("/etc/init.d/S90korvo status")
        check(rc == 0 and ("korvo is running (pid %s;" % pid) in out, "status: %d %r" % (rc, out))
        rc, out = c.sh("head -1 /tmp/korvo.pid; tr '\\0' '\\n' < /proc/%s/cmdline" % pid)
        check(rc == 0 and ("rtsp://admin:%s@" % PASSWORD_C) in out,
              "korvo's command line (per-device options) lacks the password %r: %r" %
              (PASSWORD_C, out))
        rc, out = c.sh("/etc/init.d/S90korvo stop; pidof korvo; /etc/init.d/S90korvo status",
                       timeout=30)
        check(rc == 3 and "korvo stopped" in out and "korvo is stopped" in out,
              "stop, then status: %d %r" % (rc, out))
        # A pid file left over naming another live process: init itself, which
        # takes SIGTERM as the order to reboot.
        rc, out = c.sh("printf '1\\nkorvo 1\\n' > /tmp/korvo.pid; /etc/init.d/S90korvo status; "
                       "/etc/init.d/S90korvo stop; /etc/init.d/S90korvo start", timeout=30)
        check(rc == 0 and "korvo is stopped" in out and "not running" in out and
              "korvo started" in out, "with a stale pid file naming init: %d %r" % (rc, out))
        time.sleep(3)
        rc, out = c.sh("/etc/init.d/S90korvo stop; /etc/init.d/S90korvo start; "
                       "/etc/init.d/S90korvo status", timeout=30)
        check(rc == 0 and "korvo is running" in out, "stop and start again: %d %r" % (rc, out))
        check(c.p.poll() is None, "the board went down: init was signalled")
        return ("status, stop and start on the read-only root; a stale pid file naming init "
                "left it alone")

    def reboot(self):
        c = self.c
        self.registered_as(self.dev, c)
        with c.sh_lock:
            c.p.stdin.write(b"reboot\n")
            c.p.stdin.flush()
        try:
            c.p.wait(60)
        except subprocess.TimeoutExpired:
            raise Failed("the board did not reboot within 60 s")
        c.stop()
        c = self.boot()
        took = self.registered_as(self.dev, c)
        check(self.new_ids() == [self.dev],
              "a new identifier after the reboot: %s" % self.new_ids())
        figure("reboot_to_registration_s=%.1f (new VM, the same disks)" % took)
        return "identifier %s kept across a clean reboot; registered %.1f s after qemu started" % (
            self.dev, took)

    def dump(self):
        """The board of the moment's syslog, for run_case on a failure."""
        if self.c is not None:
            self.c.dump()

    def run(self):
        run_steps(self, (
            ("first boot: identifier from the balancer stored, power cut right after",
             self.first_boot_power_cut),
            ("power cut: identifier kept on the data partition", self.after_power_cut),
            ("init script on the read-only root: status, stop, a stale pid file", self.init_script),
            ("clean reboot: identifier kept", self.reboot)),
            "not run: an earlier case of board C failed", each=True)


TLS_HOST = "192.0.2.9"       # the host side's second address: the TLS cloud (haproxy)
MAC_D = "02:4b:0a:ff:10:81"


def terminator_handshakes(sock):
    """Full TLS handshakes haproxy made (CumSslConns of its stats socket)."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(sock)
    s.sendall(b"show info\n")
    text = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        text += b
    s.close()
    m = re.search(rb"^CumSslConns: (\d+)", text, re.M)
    check(m, "haproxy's stats lack CumSslConns: %r" % text[:200])
    return int(m.group(1))


class BoardD:
    """Board D (16 channels): the camera build with pins, its cloud the simulator
    behind haproxy on TLS_HOST (balancer and relay ports inside TLS only)."""

    def __init__(self, board, direct, stats):
        self.board = board
        self.direct = direct
        self.stats = stats
        self.dev = board.mac

    def registered(self):
        self.board.ready(90)
        rows = wait_for(lambda: all_registered(self.dev, N_B, host=TLS_HOST), 180,
                        "16 channels of %s registered through TLS" % self.dev)
        took = time.monotonic() - self.board.started
        hs = terminator_handshakes(self.stats)
        # One for the balancer's question (at least) and one per channel.
        check(hs >= N_B + 1, "haproxy made %d TLS handshakes for 16 channels" % hs)
        _, log = self.board.sh("logread | grep -i 'tls' | head -3")
        check("korvo" not in log, "korvo logged a TLS failure: %r" % log)
        # Keep-alives answered: every channel still registered on the same
        # connection (no new registration), each with at least two more keep-alives
        # answered with "ok" (the simulator counts the answers), three periods on.
        time.sleep(3 * KEEPALIVE + 1)
        later = device_channels(self.dev, N_B, TLS_HOST)
        moved = [n + 1 for n, (a, b) in enumerate(zip(rows, later))
                 if not b or b["state"] != "registered" or b["registrations"] != a["registrations"]
                 or b["keepalives"] < a["keepalives"] + 2]
        check(not moved, "channels that registered again, or answered fewer than 2 keep-alives "
              "in %d s: %s" % (3 * KEEPALIVE + 1, moved))
        figure("tls_boot_to_registration_16ch_s=%.1f (qemu start to 16 channels registered "
               "through haproxy; %d TLS handshakes)" % (took, hs))
        return ("16 channels registered through TLS %.1f s after qemu started, %d handshakes at "
                "the terminator, all on their first connection answering keep-alives %d s later"
                % (took, hs, 3 * KEEPALIVE + 1))

    def memory(self):
        mem = self.board.settled_memory(N_B, "tls_")
        return "TLS build, 16 channels registered and idle: %d KiB resident (Pss %d, " \
               "anonymous %d), %d threads" % (mem["Rss"], mem["Pss"], mem["Anonymous"],
                                               mem["Threads"])

    def relaying(self):
        # A viewer on channel 1 for 10 s of stream; memory read while it flows.
        got = {}

        def view():
            try:
                got["v"] = ffprobe(device_channels(self.dev, 1, TLS_HOST)[0]["viewer_url"],
                                   seconds=10)
            except Exception as e:
                got["v"] = e
        t = threading.Thread(target=view)
        t.start()
        try:
            mem = None
            end = time.monotonic() + 40
            while t.is_alive() and time.monotonic() < end:
                time.sleep(1)
                # The board's connection to the camera (remote port 8554, established).
                _, out = self.board.sh("grep -c ':%04X 01 ' /proc/net/tcp" % CAM_PORT)
                if out.strip().isdigit() and int(out) > 0:
                    time.sleep(3)
                    mem = self.board.proc_memory()
                    break
        finally:
            t.join()
        if isinstance(got.get("v"), Exception):
            raise got["v"]
        v = got["v"]
        d = self.direct["/live"]
        check(v[:3] == d[:3] and v[3] > 0, "channel 1 through TLS %s, directly %s" % (v, d))
        check(mem is not None, "no camera connection seen on the board while the viewer pulled")
        self.board.memory_figure("tls_rss_16ch_relaying_kb", mem)
        return ("channel 1 through TLS: %s %dx%d, %d frames in 10 s of stream; %d KiB resident "
                "(Pss %d) while relaying" % (v[0], v[1], v[2], v[3], mem["Rss"], mem["Pss"]))

    def run(self):
        run_steps(self.board, (
            ("TLS build: 16 channels registered through the terminator, keep-alives answered",
             self.registered),
            ("TLS build: memory with 16 channels (from /proc on the board)", self.memory),
            ("TLS build: a stream relayed through TLS, memory while relaying", self.relaying)),
            "not run: the TLS build did not register through the terminator")


# ------------------------------------------------------------------ setup ---

def network(taps):
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "br0", "type", "bridge"],
                ["ip", "addr", "add", "%s/%s" % (HOST, NET), "dev", "br0"],
                ["ip", "link", "set", "br0", "up"]):
        run(cmd)
    for t in taps:
        run(["ip", "tuntap", "add", t, "mode", "tap"])
        run(["ip", "link", "set", t, "master", "br0"])
        run(["ip", "link", "set", t, "up"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True, help="the boot stage (make-image.sh)")
    ap.add_argument("--root-a", required=True, help="root file system with 2 channels")
    ap.add_argument("--root-b", required=True, help="root file system with 16 channels")
    ap.add_argument("--root-c", required=True,
                    help="root file system with the balancer's identifier, per-device options")
    ap.add_argument("--root-d", help="root file system of the build with pins, 16 channels")
    ap.add_argument("--haproxy", default="/usr/sbin/haproxy")
    ap.add_argument("--keys", help="the test keys (tests/tls/keys): haproxy's ECDSA key")
    ap.add_argument("--cloudsim", required=True)
    ap.add_argument("--camera", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    # Ended from outside: the finally below still stops qemu and the host side.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    suite_start = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    procs, boards = [], []
    try:
        network(["tap0", "tap1", "tap2", "tap3"])
        run(["ip", "addr", "add", "%s/%s" % (TLS_HOST, NET), "dev", "br0"])
        clip = os.path.join(args.work, "testsrc.mp4")
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
             "-t", "10", "-c:v", "libx264", "-profile:v", "baseline", "-g", "25",
             "-pix_fmt", "yuv420p", clip])
        sim = Proc("cloudsim", [args.cloudsim, "--bind=" + HOST, "--keepalive=%d" % KEEPALIVE,
                                "--viewer-wait=30"], args.work)
        procs.append(sim)
        cam = Proc("camera", ["/usr/bin/python3", args.camera, "--address", HOST,
                              "--port", str(CAM_PORT), "--file", clip], args.work)
        procs.append(cam)
        sim.wait_text("cloudsim: ready", 15)
        cam.wait_text("rtsp-camera: ready", 30)
        stats = None
        if args.root_d:
            # The TLS cloud: a second simulator on TLS_HOST, its balancer and
            # relay ports inside haproxy, which holds korvo's own ports there.
            sim_d = Proc("cloudsim-tls", [args.cloudsim, "--bind=" + TLS_HOST,
                                          "--keepalive=%d" % KEEPALIVE, "--viewer-wait=30",
                                          "--balancer-port=18111", "--relay-port=15511",
                                          "--relay-named-port=5511"], args.work)
            procs.append(sim_d)
            pem = os.path.join(args.work, "cloud.pem")
            with open(pem, "w") as out:
                for f in ("ecdsa.crt", "ecdsa.key"):
                    with open(os.path.join(args.keys, f)) as part:
                        out.write(part.read())
            stats = os.path.join(args.work, "haproxy.sock")
            cfg = os.path.join(args.work, "haproxy.cfg")
            with open(cfg, "w") as out:
                out.write("global\n  maxconn 256\n  stats socket %s level user\n"
                          "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
                          "  timeout server 1h\n" % stats)
                for name, front, back in (("balancer", 8111, 18111), ("relay", 5511, 15511)):
                    out.write("frontend %s\n  bind %s:%d ssl crt %s ssl-min-ver TLSv1.2\n"
                              "  default_backend %s\nbackend %s\n  server s %s:%d\n"
                              % (name, TLS_HOST, front, pem, name, name, TLS_HOST, back))
            procs.append(Proc("haproxy", [args.haproxy, "-db", "-f", cfg], args.work))
            sim_d.wait_text("cloudsim: ready", 15)
            wait_for(lambda: os.path.exists(stats), 15, "haproxy's stats socket")
        for n in "abcd":
            data_disk(os.path.join(args.work, "data-%s.img" % n))
        a = Board("a", args, "tap0", "02:4b:0a:ff:10:7e", "192.0.2.2", args.root_a,
                  os.path.join(args.work, "data-a.img"), args.work)
        b = Board("b", args, "tap1", "02:4b:0a:ff:10:7f", "192.0.2.3", args.root_b,
                  os.path.join(args.work, "data-b.img"), args.work)
        boards += [a, b]
        d = None
        if args.root_d:
            d = Board("d", args, "tap3", MAC_D, "192.0.2.5", args.root_d,
                      os.path.join(args.work, "data-d.img"), args.work)
            boards.append(d)
        # The camera's own streams, while the boards boot.
        direct = {}
        for path in ("/live", "/file"):
            direct[path] = ffprobe("rtsp://%s:%d%s" % (HOST, CAM_PORT, path))
        direct["md5"] = framemd5("rtsp://%s:%d/file" % (HOST, CAM_PORT))
        say("board: camera serves /live %s and /file %s directly" % (direct["/live"],
                                                                      direct["/file"]))
        ts = [threading.Thread(target=BoardA(a, direct).run, daemon=True),
              threading.Thread(target=BoardB(b, direct).run, daemon=True),
              threading.Thread(target=BoardC(args, sim, boards).run, daemon=True)]
        if d is not None:
            ts.append(threading.Thread(target=BoardD(d, direct, stats).run, daemon=True))
        else:
            say("board: skipped: the board with the TLS build (no --root-d)")
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    except Exception as e:
        result("setup", False, str(e))
    finally:
        for x in boards:
            x.save_syslog(os.path.join(args.work, "syslog-%s.log" % x.name))
            x.stop()
        for p in reversed(procs):
            p.stop()
    failed = sum(1 for _, ok in results if not ok)
    if failed:
        say("board: logs in %s" % args.work)
    figure("suite_run_s=%.0f" % (time.monotonic() - suite_start))
    print("board: %d passed, %d failed" % (len(results) - failed, failed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
