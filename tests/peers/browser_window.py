#!/usr/bin/env python3
"""A running web browser as the console's remote control meets it, for the console's
tests: one top-level window with the browser's X properties (python3-xlib).

Run as:  python3 browser_window.py --display :N --record FILE --ready FILE
                                   [--response TEXT ...] [--held-lock TEXT]

The window carries "_MOZILLA_VERSION". Each new value of "_MOZILLA_COMMAND" is read,
deleted and recorded as one JSON line {"command": TEXT, "lock": the "_MOZILLA_LOCK" text
at that moment}; then the --response texts are written into "_MOZILLA_RESPONSE" one
after the other, each once the controller has deleted the one before (as it reads
them). Without --response nothing is answered, as a stopped browser would. When the
controller deletes "_MOZILLA_LOCK" the line {"unlocked": true} is recorded. --held-lock
puts that text into "_MOZILLA_LOCK" first, as another controller that went away would
leave it. The file --ready is written once the window is mapped. The program runs until
it is killed or the display goes away.
"""

import argparse
import json
import sys

from Xlib import X, Xatom, display, error


def text_property(window, atom):
    prop = window.get_full_property(atom, Xatom.STRING)
    return prop.value.decode("latin-1") if prop is not None else None


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--response", action="append", default=[])
    parser.add_argument("--held-lock")
    args = parser.parse_args(argv[1:])

    d = display.Display(args.display)
    screen = d.screen()
    atoms = {name: d.intern_atom(name) for name in
             ("_MOZILLA_VERSION", "_MOZILLA_LOCK", "_MOZILLA_COMMAND", "_MOZILLA_RESPONSE")}
    window = screen.root.create_window(0, 0, 120, 80, 0, screen.root_depth,
                                       event_mask=X.PropertyChangeMask)
    window.set_wm_name("browser stand-in")
    window.change_property(atoms["_MOZILLA_VERSION"], Xatom.STRING, 8, b"4.79")
    if args.held_lock:
        window.change_property(atoms["_MOZILLA_LOCK"], Xatom.STRING, 8, args.held_lock.encode())
    window.map()
    d.sync()
    with open(args.ready, "w") as f:
        f.write("%d\n" % window.id)

    def record(line):
        with open(args.record, "a") as f:
            f.write(json.dumps(line) + "\n")

    def answer_next(pending):
        if pending:
            window.change_property(atoms["_MOZILLA_RESPONSE"], Xatom.STRING, 8,
                                   pending.pop(0).encode())
            d.flush()

    pending = []
    try:
        while True:
            e = d.next_event()
            if e.type != X.PropertyNotify or e.window.id != window.id:
                continue
            if e.atom == atoms["_MOZILLA_COMMAND"] and e.state == X.PropertyNewValue:
                command = text_property(window, atoms["_MOZILLA_COMMAND"])
                if command is None:
                    continue
                window.delete_property(atoms["_MOZILLA_COMMAND"])
                record({"command": command, "lock": text_property(window, atoms["_MOZILLA_LOCK"])})
                pending = list(args.response)
                answer_next(pending)
            elif e.atom == atoms["_MOZILLA_RESPONSE"] and e.state == X.PropertyDelete:
                answer_next(pending)
            elif e.atom == atoms["_MOZILLA_LOCK"] and e.state == X.PropertyDelete:
                record({"unlocked": True})
    except (error.ConnectionClosedError, OSError):
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
