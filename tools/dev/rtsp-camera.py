#!/usr/bin/python3
"""A demo RTSP camera: GStreamer's RTSP server serving H.264 on 127.0.0.1.

Mounts (each can be turned off):
  /live   a live test pattern, encoded with x264 (--width/--height/--fps)
  /file   an H.264 file (an .mp4 or a raw Annex B .h264 file), played from its
          start for every client, so every client gets the same frames

RTP over the RTSP connection (TCP interleaved) and over UDP are both offered.
Prints "rtsp-camera: ready rtsp://127.0.0.1:PORT" once the server listens.
Run with Debian's /usr/bin/python3, which has the gi bindings.
"""
# needs-list: rtsp
# needs: file /usr/bin/python3 from python3
# needs: py gi from python3-gi
# needs: file /usr/lib/*/girepository-1.0/Gst-1.0.typelib from gir1.2-gstreamer-1.0
# needs: file /usr/lib/*/girepository-1.0/GstRtsp-1.0.typelib from gir1.2-gst-plugins-base-1.0
# needs: file /usr/lib/*/girepository-1.0/GstRtspServer-1.0.typelib from gir1.2-gst-rtsp-server-1.0
# needs: gst capsfilter from libgstreamer1.0-0
# needs: gst filesrc from libgstreamer1.0-0
# needs: gst videotestsrc from gstreamer1.0-plugins-base
# needs: gst timeoverlay from gstreamer1.0-x
# needs: gst x264enc from gstreamer1.0-plugins-ugly
# needs: gst qtdemux from gstreamer1.0-plugins-good
# needs: gst h264parse from gstreamer1.0-plugins-bad
# needs: gst rtph264pay from gstreamer1.0-plugins-good
# needs: gst rtpbin from gstreamer1.0-plugins-good
# needs: gst udpsrc from gstreamer1.0-plugins-good
# needs: gst udpsink from gstreamer1.0-plugins-good
# needs: gst appsrc from gstreamer1.0-plugins-base
# needs: gst appsink from gstreamer1.0-plugins-base
import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def live_launch(width, height, fps):
    return (
        "( videotestsrc is-live=true pattern=smpte "
        f"! video/x-raw,width={width},height={height},framerate={fps}/1 "
        "! timeoverlay "
        "! x264enc tune=zerolatency speed-preset=ultrafast "
        f"key-int-max={fps} bitrate=800 "
        "! video/x-h264,profile=constrained-baseline "
        "! rtph264pay name=pay0 pt=96 config-interval=1 )"
    )


def file_launch(path):
    loc = GLib.strescape(path)
    if path.endswith(".h264") or path.endswith(".264"):
        demux = "h264parse"
    else:
        demux = "qtdemux ! h264parse"
    return (
        f'( filesrc location="{loc}" ! {demux} '
        "! rtph264pay name=pay0 pt=96 config-interval=-1 )"
    )


def add_mount(server, path, launch, shared):
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch)
    factory.set_shared(shared)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP)
    server.get_mount_points().add_factory(path, factory)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=8554)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--live", default="/live", help="mount of the live source ('' = none)")
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=360)
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--file", default="", help="H.264 file (.mp4 or .h264) to serve")
    ap.add_argument("--file-mount", default="/file")
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    if args.live:
        add_mount(server, args.live, live_launch(args.width, args.height, args.fps), True)
    if args.file:
        # Not shared: every client gets its own pipeline from the file's start.
        add_mount(server, args.file_mount, file_launch(args.file), False)
    if server.attach(None) == 0:
        print(f"rtsp-camera: cannot listen on {args.address}:{args.port}", file=sys.stderr)
        return 1
    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    mounts = [m for m in (args.live, args.file_mount if args.file else "") if m]
    print(f"rtsp-camera: ready rtsp://{args.address}:{server.get_bound_port()} "
          f"mounts {' '.join(mounts)}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
