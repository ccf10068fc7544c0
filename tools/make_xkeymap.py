#!/usr/bin/env python3
"""Writes the per-language keysym tables of the display program (data/xkeymap/<name>).

A table maps the keysym that a key gives without modifiers to the PC scan code of that key
(bit 8 = the E0 prefix), for servers whose keycodes we cannot trust. The keysyms come from
the X server's own layouts: the script starts a private Xvfb, selects each layout with
setxkbmap, reads the keyboard mapping with xmodmap, and turns each keycode into the scan
code of the key it stands for. The tables are committed as generated; run this again only
to change them.
"""
import os
import subprocess
import sys
import tempfile

# Our table names and the setxkbmap arguments of the layout they describe.
LAYOUTS = {
    "be": ["-model", "pc105", "-layout", "be"],
    "chfr": ["-model", "pc105", "-layout", "ch", "-variant", "fr"],
    "chde": ["-model", "pc105", "-layout", "ch"],
    "de": ["-model", "pc105", "-layout", "de"],
    "dk": ["-model", "pc105", "-layout", "dk"],
    "es": ["-model", "pc105", "-layout", "es"],
    "fr": ["-model", "pc105", "-layout", "fr"],
    "gb": ["-model", "pc105", "-layout", "gb"],
    "is": ["-model", "pc105", "-layout", "is"],
    "it": ["-model", "pc105", "-layout", "it"],
    "jp": ["-model", "jp106", "-layout", "jp"],
    "no": ["-model", "pc105", "-layout", "no"],
    "pt": ["-model", "pc105", "-layout", "pt"],
    "se": ["-model", "pc105", "-layout", "se"],
    "us": ["-model", "pc105", "-layout", "us"],
}
# Every language has a table for both keyboard sizes the detection tells apart.
SIZES = {"jp": ("106", "109")}
DEFAULT_SIZES = ("101", "104")

# The server's keycodes are the kernel's input codes plus 8. Input codes 1-88 are the set-1
# scan codes themselves; the others stand here by name of the key.
EXTENDED = {
    89: 0x73,    # RO (Japanese backslash/underscore)
    90: 0x78,    # Katakana
    91: 0x77,    # Hiragana
    92: 0x79,    # Henkan
    93: 0x70,    # Katakana/Hiragana
    94: 0x7B,    # Muhenkan
    95: 0x5C,    # keypad comma (Japanese)
    96: 0x11C,   # keypad Enter
    97: 0x11D,   # right Control
    98: 0x135,   # keypad divide
    99: 0x137,   # Print Screen
    100: 0x138,  # right Alt
    102: 0x147,  # Home
    103: 0x148,  # Up
    104: 0x149,  # Page Up
    105: 0x14B,  # Left
    106: 0x14D,  # Right
    107: 0x14F,  # End
    108: 0x150,  # Down
    109: 0x151,  # Page Down
    110: 0x152,  # Insert
    111: 0x153,  # Delete
    119: 0x100,  # Pause
    121: 0x7E,   # keypad comma (Brazilian)
    124: 0x7D,   # Yen
    125: 0x15B,  # left Windows
    126: 0x15C,  # right Windows
    127: 0x15D,  # Menu
}
# Input codes 84 and 85 are not keys of a PC keyboard.
NOT_KEYS = {84, 85}


def scan_code(keycode):
    code = keycode - 8
    if code in NOT_KEYS:
        return 0
    if 1 <= code <= 88:
        return code
    return EXTENDED.get(code, 0)


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-noreset", "-nolisten", "tcp", "-displayfd", str(write_end)],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            proc.kill()
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return proc, ":" + number.decode().strip()


def table_of(display, args):
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["setxkbmap"] + args, env=env, check=True)
    out = subprocess.run(["xmodmap", "-pke"], env=env, check=True,
                         capture_output=True, text=True).stdout
    table = {}
    seen = set()
    for line in out.splitlines():
        left, _, right = line.partition("=")
        words = left.split()
        syms = right.split()
        if len(words) != 2 or not syms or syms[0] == "NoSymbol":
            continue
        code = scan_code(int(words[1]))
        # Names are looked up without regard to case, like every dictionary key.
        if code and syms[0].lower() not in seen:
            seen.add(syms[0].lower())
            table[syms[0]] = code
    return table


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "xkeymap")
    os.makedirs(out_dir, exist_ok=True)
    proc, display = start_xvfb()
    try:
        for name, args in LAYOUTS.items():
            table = table_of(display, args)
            if "space" not in table:
                sys.exit("layout %s has no space" % name)
            body = "".join('%s = "0x%03x"\n' % (sym, table[sym]) for sym in sorted(table))
            for size in SIZES.get(name, DEFAULT_SIZES):
                with open(os.path.join(out_dir, name + size), "w") as f:
                    f.write("# Keysym to scan code, %s keyboard (%s keys).\n" % (name, size))
                    f.write(body)
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
