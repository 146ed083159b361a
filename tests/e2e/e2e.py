#!/usr/bin/python3
"""End-to-end cases with real peers: GStreamer's RTSP server as the camera,
korvo, the cloud simulator, and ffmpeg/ffprobe as the viewer (RTSP over TCP).

Usage: e2e.py KORVO CLOUDSIM CASE   (CASE: one of the names in CASES, or "all")
With KORVO_EMULATOR set (an emulator command line, for a cross build's
binaries), korvo and the simulator run under that emulator. With
KORVO_TEST_SERVICE set (a command line, the service binary last, as for the
test programs: tests/testkit/testkit.h), that starts korvo instead of KORVO.
Exit status 0 passed, 1 failed, 77 skipped (a needed program is missing).
The tls_* cases take korvo's TLS build (the pins of tests/tls/keys) as KORVO
and put Debian's haproxy in front of the simulator's balancer and relay.
Everything talks to 127.0.0.1 only; korvo's balancer port is fixed by its
build (korvo.ports beside KORVO), every other port is a free one.
"""
# needs-list: rtsp
# needs: file /usr/bin/python3 from python3
# needs: prog ffmpeg from ffmpeg
# needs: prog ffprobe from ffmpeg
# (the camera's needs are declared in tools/dev/rtsp-camera.py)
# needs-list: tls
# needs: prog haproxy from haproxy
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA = os.path.join(HERE, "..", "..", "tools", "dev", "rtsp-camera.py")
KEYS = os.path.join(HERE, "..", "tls", "keys")
HAPROXY = "/usr/sbin/haproxy"
PY = "/usr/bin/python3"
DEVICE = "E2ECAMERA1"
WIDTH, HEIGHT = 320, 240
SKIP = 77


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_ports(korvo):
    """The ports korvo's build was made with: korvo.ports beside the binary."""
    ports = {}
    with open(os.path.join(os.path.dirname(os.path.abspath(korvo)), "korvo.ports")) as f:
        for line in f:
            name, sep, value = line.strip().partition("=")
            if sep and not name.startswith("#"):
                ports[name] = int(value)
    return ports


def wait_for(pred, timeout, what, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise Failure("timed out after %ss waiting for %s" % (timeout, what))


def http_get(url, timeout=3):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode("utf-8", "replace")


class Proc:
    """A child process whose output goes to a log file."""

    def __init__(self, name, args, logdir):
        self.name = name
        self.log_path = os.path.join(logdir, name + ".log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)

    def text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_text(self, pattern, timeout):
        return wait_for(lambda: re.search(pattern, self.text()), timeout,
                        "%s to print %r" % (self.name, pattern))

    def alive(self):
        return self.p.poll() is None

    def kill(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGKILL)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.log.close()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()


class Stack:
    """Camera, simulator and korvo, started on demand, stopped in close()."""

    def __init__(self, korvo, cloudsim):
        emulator = shlex.split(os.environ.get("KORVO_EMULATOR", ""))
        self.korvo_cmd = emulator + [korvo]
        if os.environ.get("KORVO_TEST_SERVICE"):
            self.korvo_cmd = shlex.split(os.environ["KORVO_TEST_SERVICE"])
        self.sim_cmd = emulator + [cloudsim]
        self.balancer_port = build_ports(korvo)["KORVO_API_PORT"]
        self.dir = tempfile.mkdtemp(prefix="korvo-e2e-")
        self.procs = []
        self.cam = self.sim = self.korvo = None
        self.file = None
        self.cam_port = 0
        self.tls = False  # a terminator in front of the simulator
        self.term_stats = 0

    # --- pieces ---
    def make_file(self, seconds=4):
        """An H.264 file made from ffmpeg's test source (deterministic)."""
        self.file = os.path.join(self.dir, "testsrc.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=%dx%d:rate=25" % (WIDTH, HEIGHT), "-t", str(seconds),
                        "-c:v", "libx264", "-profile:v", "baseline", "-g", "25",
                        "-pix_fmt", "yuv420p", self.file], check=True, timeout=60)

    def start_camera(self, port=0):
        args = [PY, CAMERA, "--port", str(port), "--width", str(WIDTH),
                "--height", str(HEIGHT), "--fps", "15"]
        if self.file:
            args += ["--file", self.file]
        self.cam = self.add(Proc("camera", args, self.dir))
        m = self.cam.wait_text(r"ready rtsp://127\.0\.0\.1:(\d+)", 30)
        self.cam_port = int(m.group(1))

    def start_sim(self):
        # The balancer port is fixed by korvo's build; another test that holds
        # it ends soon, so a busy port is tried again for a while.
        end = time.monotonic() + 60
        tls = []
        if self.tls:
            self.relay_front = free_port()
            tls = ["--relay-named-port=%d" % self.relay_front]
        while True:
            self.sim = self.add(Proc("cloudsim", [
                *self.sim_cmd, "--balancer-port=%d" % (0 if self.tls else self.balancer_port),
                "--relay-port=0", "--web-port=0", "--viewer-port=0", "--keepalive=3",
                "--viewer-wait=20", *tls], self.dir))
            m = self.sim.wait_text(r"page http://127\.0\.0\.1:(\d+)/|cannot listen", 15)
            if "cannot listen" not in m.group(0) or time.monotonic() > end:
                break
            self.sim.kill()
            self.procs.remove(self.sim)
            time.sleep(1)
        check(m.group(1), "the simulator started: %s" % m.group(0))
        self.web_port = int(m.group(1))
        self.sim.wait_text(r"cloudsim: ready", 15)
        if self.tls:
            m = self.sim.wait_text(r"balancer http://127\.0\.0\.1:(\d+)  relay 127\.0\.0\.1:(\d+)", 5)
            self.start_terminator(int(m.group(1)), int(m.group(2)))

    def start_terminator(self, balancer, relay):
        """haproxy with the test ECDSA key on korvo's balancer port and the
        relay port the simulator names, passing the bytes inside to them."""
        pem = os.path.join(self.dir, "cloud.pem")
        with open(pem, "w") as out:
            for f in ("ecdsa.crt", "ecdsa.key"):
                with open(os.path.join(KEYS, f)) as part:
                    out.write(part.read())
        self.term_stats = free_port()
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as out:
            out.write("global\n  maxconn 256\n  stats socket ipv4@127.0.0.1:%d level user\n"
                      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
                      "  timeout server 1h\n" % self.term_stats)
            for name, front, back in (("balancer", self.balancer_port, balancer),
                                      ("relay", self.relay_front, relay)):
                out.write("frontend %s\n  bind 127.0.0.1:%d ssl crt %s ssl-min-ver TLSv1.2\n"
                          "  default_backend %s\nbackend %s\n  server s 127.0.0.1:%d\n"
                          % (name, front, pem, name, name, back))
        self.term = self.add(Proc("haproxy", [HAPROXY, "-db", "-f", cfg], self.dir))

        def up():
            check(self.term.alive(), "haproxy exited: %s" % self.term.text())
            try:
                for port in (self.balancer_port, self.relay_front):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(up, 15, "haproxy to listen")

    def handshakes(self):
        """Full TLS handshakes the terminator made (its CumSslConns: a
        resumed session is not counted)."""
        with socket.create_connection(("127.0.0.1", self.term_stats), timeout=3) as s:
            s.sendall(b"show info\n")
            text = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                text += b
        m = re.search(rb"^CumSslConns: (\d+)", text, re.M)
        return int(m.group(1)) if m else -1

    def start_korvo(self, paths):
        self.http_port = free_port()
        streams = ",".join("rtsp://127.0.0.1:%d%s" % (self.cam_port, p) for p in paths)
        self.korvo = self.add(Proc("korvo", [
            *self.korvo_cmd, "-sleep=0", "-enable_debug=1", "-mac_string=" + DEVICE,
            "-config_dir=" + self.dir, "-http_port=%d" % self.http_port,
            "-streams=" + streams], self.dir))

    def start_all(self, paths):
        self.start_camera()
        self.start_sim()
        self.start_korvo(paths)
        for n in range(1, len(paths) + 1):
            self.wait_registrations(n, 1)

    def check_healthy(self):
        """korvo and the simulator ran through the case without a crash or a
        sanitizer report."""
        for p in (self.korvo, self.sim):
            if p is None:
                continue
            check(p.alive(), "%s exited (status %s)" % (p.name, p.p.returncode))
            check("Sanitizer" not in p.text(), "%s reported a sanitizer error" % p.name)

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def close(self, failed):
        for p in reversed(self.procs):
            p.stop()
        if failed:
            for p in self.procs:
                print("----- %s (last 60 lines) -----" % p.name)
                print("\n".join(p.text().splitlines()[-60:]))
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- what the cloud and the device show ---
    def channels(self):
        doc = json.loads(http_get("http://127.0.0.1:%d/channels.json" % self.web_port))
        return {c["cloudid"]: c for c in doc["channels"]}

    def channel(self, n):
        return self.channels().get("%s/%d" % (DEVICE, n))

    def wait_registrations(self, n, count, timeout=30):
        def ok():
            check(self.korvo.alive(), "korvo exited (status %s)" % self.korvo.p.returncode)
            c = self.channel(n)
            return c if c and c["registrations"] >= count and c["state"] == "registered" else None
        return wait_for(ok, timeout, "channel %d registered %d times" % (n, count))

    def viewer_url(self, n):
        c = self.channel(n)
        check(c and c["viewer_url"], "channel %d has a viewer address" % n)
        return c["viewer_url"]

    def korvo_status(self, n):
        """Channel n's status in korvo's own status document ("" if unavailable)."""
        try:
            doc = http_get("http://127.0.0.1:%d/status/json" % self.http_port)
            rows = json.loads(doc)["chanels"]
            return rows[n - 1]["status"]
        except Exception:
            return ""

    def wait_korvo_status(self, n, want, timeout=30):
        wait_for(lambda: self.korvo_status(n) == want, timeout,
                 "korvo's status of channel %d to be %r (now %r)" % (n, want, self.korvo_status(n)))


def ffprobe(url, timeout=30):
    out = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                          "-show_entries", "stream=codec_name,width,height", "-of", "json", url],
                         capture_output=True, timeout=timeout, text=True)
    check(out.returncode == 0, "ffprobe %s failed: %s" % (url, out.stderr))
    streams = json.loads(out.stdout)["streams"]
    check(len(streams) == 1, "one stream in %s" % url)
    s = streams[0]
    return s["codec_name"], s["width"], s["height"]


def fetch_h264(url, path, extra=(), timeout=60):
    """The stream's H.264 elementary stream, copied unchanged, into path."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                          *extra, "-c", "copy", "-f", "h264", "-y", path],
                         capture_output=True, timeout=timeout, text=True)
    check(out.returncode == 0, "ffmpeg %s failed: %s" % (url, out.stderr))
    with open(path, "rb") as f:
        return f.read()


def start_viewer(stack, url, name):
    """A viewer that reads the stream until it is killed."""
    return stack.add(Proc(name, ["ffmpeg", "-v", "info", "-rtsp_transport", "tcp", "-i", url,
                                 "-c", "copy", "-f", "null", "-"], stack.dir))


# ----------------------------------------------------------------- cases ---

def case_codec_and_size(st):
    """The live stream reaches the viewer as the camera serves it."""
    st.start_all(["/live"])
    direct = ffprobe("rtsp://127.0.0.1:%d/live" % st.cam_port)
    check(direct == ("h264", WIDTH, HEIGHT), "camera serves %s" % (direct,))
    via = ffprobe(st.viewer_url(1))
    check(via == direct, "through the cloud %s, directly %s" % (via, direct))
    c = st.channel(1)
    check(c["viewers"] == 1 and c["bytes_to_viewer"] > 0, "the simulator counted the viewer")
    check(c["uri"] == "/live", "registered uri %r" % c["uri"])


def case_file_byte_identical(st):
    """The H.264 stream through the cloud is byte for byte the camera's."""
    st.make_file()
    st.start_all(["/file"])
    direct = fetch_h264("rtsp://127.0.0.1:%d/file" % st.cam_port, os.path.join(st.dir, "d.h264"))
    via = fetch_h264(st.viewer_url(1), os.path.join(st.dir, "v.h264"))
    check(len(direct) > 10000, "direct fetch has %d bytes" % len(direct))
    check(via == direct, "through the cloud %d bytes, directly %d bytes, differ" %
          (len(via), len(direct)))
    # The whole file's frames: every access unit of the 4 s at 25 fps.
    frames = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v",
                             "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0",
                             os.path.join(st.dir, "v.h264")], capture_output=True, text=True)
    check(frames.stdout.strip() == "100", "frames fetched: %r" % frames.stdout.strip())


def case_viewers_in_turn(st):
    """Viewers one after another on one channel; it registers again between them."""
    st.start_all(["/live"])
    for i in range(1, 4):
        before = st.channel(1)["registrations"]
        data = fetch_h264(st.viewer_url(1), os.path.join(st.dir, "v%d.h264" % i),
                          extra=("-t", "1.5"))
        check(len(data) > 1000, "viewer %d got %d bytes" % (i, len(data)))
        st.wait_registrations(1, before + 1)
    c = st.channel(1)
    check(c["viewers"] == 3, "viewers counted: %d" % c["viewers"])
    check(c["registrations"] >= 4, "registrations: %d" % c["registrations"])
    st.wait_korvo_status(1, "1")


def case_two_channels(st):
    """Two channels stream at the same time, each with its own stream."""
    st.make_file(seconds=8)
    st.start_all(["/live", "/file"])
    v1 = start_viewer(st, st.viewer_url(1), "viewer1")
    v2 = start_viewer(st, st.viewer_url(2), "viewer2")
    wait_for(lambda: all(c["state"] == "streaming" and c["bytes_to_viewer"] > 20000
                         for c in st.channels().values()), 30, "both channels streaming")
    st.wait_korvo_status(1, "2")
    st.wait_korvo_status(2, "2")
    check(v1.alive() and v2.alive(), "both viewers still running")
    v1.stop()
    v2.stop()
    st.wait_registrations(1, 2)
    st.wait_registrations(2, 2)
    log1, log2 = v1.text(), v2.text()
    check("%dx%d" % (WIDTH, HEIGHT) in log1 and "h264" in log1, "viewer 1 saw the live stream")
    check("%dx%d" % (WIDTH, HEIGHT) in log2 and "h264" in log2, "viewer 2 saw the file stream")


def case_viewer_killed(st):
    """A viewer killed mid-stream: the channel comes back to "1"."""
    st.start_all(["/live"])
    v = start_viewer(st, st.viewer_url(1), "viewer")
    wait_for(lambda: st.channel(1)["bytes_to_viewer"] > 20000, 30, "the stream flowing")
    st.wait_korvo_status(1, "2")
    v.kill()
    st.wait_registrations(1, 2)
    st.wait_korvo_status(1, "1")
    check(st.korvo.alive(), "korvo still runs")
    # And the channel serves the next viewer.
    check(ffprobe(st.viewer_url(1)) == ("h264", WIDTH, HEIGHT), "next viewer served")


def case_camera_killed(st):
    """The camera server killed mid-stream: the viewer ends, the channel
    registers again, and once the camera is back the channel serves again."""
    st.start_all(["/live"])
    v = start_viewer(st, st.viewer_url(1), "viewer")
    wait_for(lambda: st.channel(1)["bytes_to_viewer"] > 20000, 30, "the stream flowing")
    port = st.cam_port
    st.cam.kill()
    wait_for(lambda: not v.alive(), 30, "the viewer to end")
    st.wait_registrations(1, 2)
    st.wait_korvo_status(1, "1")
    check(st.korvo.alive(), "korvo still runs")
    st.start_camera(port)
    check(ffprobe(st.viewer_url(1)) == ("h264", WIDTH, HEIGHT), "served again")


def case_tls_byte_identical(st):
    """korvo's TLS build through haproxy in front of the simulator: the
    camera's H.264 byte for byte and its codec and size, the balancer and
    the channel through the terminator, and no TLS failure logged."""
    st.tls = True
    case_file_byte_identical(st)
    check(ffprobe(st.viewer_url(1)) == ("h264", WIDTH, HEIGHT), "codec and size through TLS")
    n = st.handshakes()
    check(n >= 1, "the terminator counted %d full handshakes" % n)
    check("TLS with" not in st.korvo.text(), "korvo logged a TLS failure")


CASES = {
    "codec_and_size": case_codec_and_size,
    "file_byte_identical": case_file_byte_identical,
    "viewers_in_turn": case_viewers_in_turn,
    "two_channels": case_two_channels,
    "viewer_killed": case_viewer_killed,
    "camera_killed": case_camera_killed,
    "tls_byte_identical": case_tls_byte_identical,
}


def main():
    if len(sys.argv) != 4 or (sys.argv[3] not in CASES and sys.argv[3] != "all"):
        print(__doc__)
        return 2
    korvo, sim, which = sys.argv[1:]
    for tool in ("ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            return SKIP
    probe = subprocess.run([PY, "-c", "import gi; gi.require_version('GstRtspServer', '1.0')"],
                           capture_output=True)
    if probe.returncode != 0:
        print("SKIP: GStreamer's RTSP server for %s is not installed" % PY)
        return SKIP
    if which.startswith("tls") and not os.access(HAPROXY, os.X_OK):
        print("SKIP: haproxy is not installed (tools/deps/tls.txt)")
        return SKIP
    names = list(CASES) if which == "all" else [which]
    failed = 0
    for name in names:
        st = Stack(korvo, sim)
        start = time.monotonic()
        ok = False
        try:
            CASES[name](st)
            st.check_healthy()
            ok = True
        except (Failure, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as e:
            print("FAIL %s: %s" % (name, e))
        finally:
            st.close(not ok)
        print("%s %s (%.1f s)" % ("PASS" if ok else "FAIL", name, time.monotonic() - start))
        failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
