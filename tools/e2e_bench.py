#!/usr/bin/env python3
"""End-to-end speed of the whole road, on the demonstration's stand-in server under a
private Xvfb (tests/peers/demo.py): the stand-in QEL process changes the guest's frame,
halvex-mks -S -g serves it, halvex-mks -R draws it into halvex-console's window, and we
read the window's pixels back with XGetImage.

  latency: a fill of the whole 1024x768x32 screen with a new colour, from the moment it
           is asked of the guest until the window's far corner has that colour; median and
           99th percentile over --changes changes (goal: median under 20 ms)
  rate:    whole screens of a pattern that hardly compresses, each written by the guest
           into its frame buffer and told with one UPDATE, one after another as soon as
           the window shows the last one (goal: at least 30 a second)

Run as:  python3 tools/e2e_bench.py --prefix INSTALL [--changes 1000] [--screens 200]
(bash tools/run.sh installs into ./install first). Prints one line per figure and a
last line "goal_met 1" or "goal_met 0".
"""

import argparse
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import demo  # noqa: E402

FB_IN_FILE = 0x100000  # where demo_qel.py places the frame buffer in its backing file


def corner(road, window):
    _, _, rgb = road.screen.rgb(window, demo.GUEST_W - 1, demo.GUEST_H - 1, 1, 1)
    return rgb


def wait_corner(road, window, want, seconds=5):
    end = time.monotonic() + seconds
    while corner(road, window) != want:
        if time.monotonic() > end:
            raise demo.Failure("the window never showed %s" % want.hex())


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--changes", type=int, default=1000)
    parser.add_argument("--screens", type=int, default=200)
    args = parser.parse_args(argv)
    road = demo.Road(os.path.abspath(args.prefix), True)
    status = 1
    try:
        road.start()
        top = road.wait_guest(60)
        window = road.screen.guest_window(top)
        road.guest("still")

        latencies = []
        for i in range(args.changes):
            colour = (0x10 + i % 200, 0x80 - i % 100, 0x40 + i % 150)
            value = colour[0] << 16 | colour[1] << 8 | colour[2]
            start = time.perf_counter()
            if road.guest("fill 0x%06x" % value) != "ok":
                raise demo.Failure("the guest refused a fill")
            wait_corner(road, window, bytes(colour))
            latencies.append((time.perf_counter() - start) * 1000)
        latencies.sort()
        median = statistics.median(latencies)
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]

        backing = os.path.join(road.work, "backing")
        last = FB_IN_FILE + (demo.GUEST_W * demo.GUEST_H - 1) * 4
        start = time.perf_counter()
        for i in range(args.screens):
            if road.guest("noise %d" % (i % 4)) != "ok":
                raise demo.Failure("the guest refused a screen")
            with open(backing, "rb") as f:
                f.seek(last)
                b, g, r, _ = struct.unpack("4B", f.read(4))
            wait_corner(road, window, bytes((r, g, b)))
        rate = args.screens / (time.perf_counter() - start)

        print("latency_median_ms %.2f" % median)
        print("latency_p99_ms %.2f" % p99)
        print("full_screen_updates_per_s %.1f" % rate)
        print("goal_met %d" % (median < 20 and rate >= 30))
        road.screen.close(top)
        road.console.wait(30)
        status = 0
    except demo.Failure as e:
        print("e2e_bench: %s" % e, file=sys.stderr)
    finally:
        status = road.stop(status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
