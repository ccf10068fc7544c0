"""The disk work of the QEL process as the console's configuration editor meets it.

Part of the stand-in of qel_ui.py (which hands it every request first). Every file it
looks at or makes lies under --disk-root; a path outside it is a file that does not exist
(and a disk that cannot be made), so a test never touches anything but its own directory.

- HUI_GetFileExistence, HUI_GetFreeSpace, HUI_GetDiskInfo: answered with
  Gui_SetFileExistence (the real file, or one qel_ui.py names: --existing, a floppy image
  made), Gui_SetFreeSpace (--free-space BYTES, else both
  halves -1: unknown) and GuiHost_GetDiskInfoDone (--disk-info
  PATH=FOUND:CAPACITY:KIND:SHRINKABLE:DEVICE, else a plain disk descriptor under the root
  is kind 2 with its capacity, anything else not found), each carrying the continuation
  the console sent.
- Disk_GetPlainFileParams: extents "BASE1.dat", "BASE2.dat", ... of at most
  --plain-extent-sectors each, to be made and zero-filled, on 16 heads and 63 sectors.
- Disk_PlainDiskGetDeviceParams: the partitions --plain-device DEVICE=FIRST+COUNT,...
  names, as extents "DEVICE1", "DEVICE2", ...; another device gets the error text
  "No such device.\\n".
- Disk_GetPlainParams: the descriptor under the root, read back (or the bytes of
  --plain-params PATH=HEX, for forms no disk library would write).
- Disk_CreatePlainDisk: writes the descriptor and its extents (made and zero-filled,
  copied sector by sector from their source device, or checked to exist with enough
  sectors), then answers GuiHost_DiskPlainCreateDone.
- Disk_SafeRawDiskGetInfo: the description --raw-device DEVICE=SPEC gives (SPEC as
  qel_ui.py's --raw-disk), else the error text "No such device.\\n".
"""

import os
import struct

GUI_SET_FILE_EXISTENCE = 396
GUI_SET_FREE_SPACE = 397
GUIHOST_GET_DISK_INFO_DONE = 399
GUIHOST_DISK_PLAIN_CREATE_DONE = 401
HUI_GET_FILE_EXISTENCE = 616
HUI_GET_FREE_SPACE = 617
HUI_GET_DISK_INFO = 619
DISK_CREATE_PLAIN_DISK = 133
DISK_GET_PLAIN_PARAMS = 134
DISK_GET_PLAIN_FILE_PARAMS = 135
DISK_SAFE_RAW_DISK_GET_INFO = 137
DISK_PLAIN_DISK_GET_DEVICE_PARAMS = 141

SECTOR = 512
HEADS, SECTORS = 16, 63
MAX_EXTENTS = 16
KIND_PLAIN = 2


class MalformedForm(Exception):
    pass


def flat_string(text):
    if text is None:
        return struct.pack("<I", 0)
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data


def flat_plain(drive_type, extents):
    """The plain form: drive type, count, then per extent file, source device, readOnly,
    first sector, sector count, allocate, copyFromDevice, create."""
    out = flat_string(drive_type) + struct.pack("<I", len(extents))
    for e in extents:
        out += flat_string(e["file"]) + flat_string(e.get("source"))
        out += struct.pack("<6I", e.get("readOnly", 0), e["first"], e["count"], e.get("allocate", 0),
                           e.get("copy", 0), e.get("create", 0))
    return out


def read_plain(blob):
    """The plain form back into (drive type, extents); MalformedForm on anything that does
    not add up exactly."""
    at = 0

    def u32():
        nonlocal at
        if len(blob) - at < 4:
            raise MalformedForm("short form")
        value, = struct.unpack_from("<I", blob, at)
        at += 4
        return value

    def string():
        nonlocal at
        n = u32()
        if n == 0:
            return None
        if n > len(blob) - at or blob[at + n - 1] != 0 or 0 in blob[at:at + n - 1]:
            raise MalformedForm("bad string")
        text = blob[at:at + n - 1].decode()
        at += n
        return text

    drive_type = string()
    count = u32()
    if count > MAX_EXTENTS:
        raise MalformedForm("too many extents")
    extents = []
    for _ in range(count):
        e = {"file": string(), "source": string()}
        e["readOnly"], e["first"], e["count"], e["allocate"], e["copy"], e["create"] = (
            u32() & 0xff, u32(), u32(), u32() & 0xff, u32() & 0xff, u32() & 0xff)
        if e["file"] is None:
            raise MalformedForm("extent without a file")
        extents.append(e)
    if at != len(blob):
        raise MalformedForm("trailing bytes")
    return drive_type, extents


def descriptor_text(drive_type, cylinders, heads, sectors, capacity, extents):
    text = "DRIVETYPE %8s\n" % drive_type
    text += "CYLINDERS %6d\nHEADS     %6d\nSECTORS   %6d\nCAPACITY  %6d\n" % (cylinders, heads, sectors, capacity)
    for e in extents:
        text += '%s "%s" %d %d\n' % ("RDONLY" if e["readOnly"] else "ACCESS", e["file"], e["first"], e["count"])
    return text


def parse_descriptor(text):
    """(drive type, cylinders, heads, sectors, capacity, extents) of a descriptor, or None
    when it is not one."""
    fields = {}
    extents = []
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] in ("CYLINDERS", "HEADS", "SECTORS", "CAPACITY") and len(words) == 2:
            fields[words[0]] = int(words[1])
        elif words[0] == "DRIVETYPE" and len(words) == 2:
            fields["DRIVETYPE"] = words[1]
        elif words[0] in ("ACCESS", "RDONLY") and len(words) >= 3:
            rest = line.split(None, 1)[1].strip()
            if rest.startswith('"'):
                name, _, numbers = rest[1:].partition('"')
            else:
                name, _, numbers = rest.partition(" ")
            numbers = numbers.split()
            extents.append({"file": name, "source": None, "readOnly": int(words[0] == "RDONLY"),
                            "first": int(numbers[0]), "count": int(numbers[1]) if len(numbers) > 1 else 0})
        else:
            return None
    if "DRIVETYPE" not in fields or not all(fields.get(k) for k in ("CYLINDERS", "HEADS", "SECTORS")):
        return None
    capacity = fields.get("CAPACITY") or fields["CYLINDERS"] * fields["HEADS"] * fields["SECTORS"]
    return (fields["DRIVETYPE"], fields["CYLINDERS"], fields["HEADS"], fields["SECTORS"], capacity, extents)


class DiskStandIn:
    def __init__(self, peer, args):
        self.peer = peer
        self.root = os.path.realpath(args.disk_root) if args.disk_root else None
        self.free_space = args.free_space
        self.extent_sectors = args.plain_extent_sectors
        self.infos = dict(item.split("=", 1) for item in (args.disk_info or []))
        self.devices = dict(item.split("=", 1) for item in (args.plain_device or []))
        self.raw_devices = dict(item.split("=", 1) for item in (args.raw_device or []))
        self.plain_forms = dict(item.split("=", 1) for item in (args.plain_params or []))
        self.handlers = {
            HUI_GET_FILE_EXISTENCE: self.file_existence,
            HUI_GET_FREE_SPACE: self.free_space_answer,
            HUI_GET_DISK_INFO: self.disk_info,
            DISK_GET_PLAIN_FILE_PARAMS: self.plain_file_params,
            DISK_PLAIN_DISK_GET_DEVICE_PARAMS: self.plain_device_params,
            DISK_GET_PLAIN_PARAMS: self.plain_params,
            DISK_CREATE_PLAIN_DISK: self.create_plain,
            DISK_SAFE_RAW_DISK_GET_INFO: self.raw_device_info,
        }

    def answer(self, header, values):
        """TRUE when the request was one of the disk work's."""
        handler = self.handlers.get(header.msg_id)
        if handler is None:
            return False
        handler(header, values)
        return True

    def local(self, path):
        """The real path under the root, or None for anything outside it."""
        if not self.root or not path:
            return None
        real = os.path.realpath(path)
        return real if real == self.root or real.startswith(self.root + os.sep) else None

    def file_existence(self, header, values):
        path, handle = values
        real = self.local(path)
        there = bool(real and os.path.exists(real)) or path in self.peer.named_files()
        self.peer.send(GUI_SET_FILE_EXISTENCE, [path, int(there), handle])
        if self.peer.needs_reply(header):
            self.peer.empty_reply(header)

    def free_space_answer(self, header, values):
        path, handle = values
        space = self.free_space if self.free_space is not None else (1 << 64) - 1
        high, low = (space >> 32) & 0xffffffff, space & 0xffffffff
        signed = [v - (1 << 32) if v >= 1 << 31 else v for v in (high, low)]
        self.peer.send(GUI_SET_FREE_SPACE, [path] + signed + [handle])
        if self.peer.needs_reply(header):
            self.peer.empty_reply(header)

    def disk_info(self, header, values):
        path = values[0]
        answer = [path, 0, 0, 1, 0, None]
        if path in self.infos:
            found, capacity, kind, shrinkable, device = self.infos[path].split(":", 4)
            answer = [path, int(found), int(capacity), int(kind), int(shrinkable), device or None]
        else:
            described = self.read_descriptor(path)
            if described:
                answer = [path, 1, described[4], KIND_PLAIN, 0, None]
        self.peer.send(GUIHOST_GET_DISK_INFO_DONE, answer)
        if self.peer.needs_reply(header):
            self.peer.empty_reply(header)

    def read_descriptor(self, path):
        real = self.local(path)
        if not real or not os.path.isfile(real):
            return None
        try:
            with open(real) as f:
                return parse_descriptor(f.read(64 * 1024))
        except (OSError, UnicodeDecodeError, ValueError, IndexError):
            return None

    def plain_file_params(self, header, values):
        path, drive_type, capacity = values
        base = path
        slash, dot = path.rfind("/"), path.rfind(".")
        if dot > slash:
            base = path[:dot]
        per_cylinder = HEADS * SECTORS
        cylinders = (capacity + per_cylinder - 1) // per_cylinder
        extents, first = [], 0
        while first < capacity:
            count = min(capacity - first, self.extent_sectors)
            extents.append({"file": "%s%d.dat" % (base, len(extents) + 1), "first": first, "count": count,
                            "allocate": 1, "create": 1})
            first += count
        if len(extents) > MAX_EXTENTS:
            self.peer.reply(header, [0, 0, 0, 0, b"", "Too many extents in this plain disk.\n\n"])
            return
        self.peer.reply(header, [cylinders, HEADS, SECTORS, capacity, flat_plain(drive_type, extents), None])

    def plain_device_params(self, header, values):
        device, drive_type = values
        if device not in self.devices:
            self.peer.reply(header, [0, 0, 0, 0, b"", "No such device.\n"])
            return
        extents = []
        for number, part in enumerate(self.devices[device].split(","), 1):
            first, count = (int(v) for v in part.split("+"))
            extents.append({"file": "%s%d" % (device, number), "first": first, "count": count})
        capacity = max(e["first"] + e["count"] for e in extents)
        cylinders = (capacity + HEADS * SECTORS - 1) // (HEADS * SECTORS)
        self.peer.reply(header, [cylinders, HEADS, SECTORS, capacity, flat_plain(drive_type, extents), None])

    def plain_params(self, header, values):
        if values[0] in self.plain_forms:
            self.peer.reply(header, [16, 16, 63, 16128, bytes.fromhex(self.plain_forms[values[0]]), None])
            return
        described = self.read_descriptor(values[0])
        if not described:
            self.peer.reply(header, [0, 0, 0, 0, b"", "Cannot open %s.\n" % values[0]])
            return
        drive_type, cylinders, heads, sectors, capacity, extents = described
        self.peer.reply(header, [cylinders, heads, sectors, capacity, flat_plain(drive_type, extents), None])

    def create_plain(self, header, values):
        path, cylinders, heads, sectors, capacity, blob = values
        try:
            drive_type, extents = read_plain(blob)
            ok = self.make_plain(path, drive_type, cylinders, heads, sectors, capacity, extents)
        except (MalformedForm, UnicodeDecodeError, OSError):
            ok = False
        self.peer.send(GUIHOST_DISK_PLAIN_CREATE_DONE, [int(ok)])

    def make_plain(self, path, drive_type, cylinders, heads, sectors, capacity, extents):
        real = self.local(path)
        if not real or not drive_type:
            return False
        for e in extents:
            target = self.local(e["file"])
            if not target:
                return False
            size = e["count"] * SECTOR
            if e["copy"]:
                source = self.local(e["source"])
                if not source:
                    return False
                with open(source, "rb") as src, open(target, "wb") as dst:
                    src.seek(e["first"] * SECTOR)
                    data = src.read(size)
                    dst.write(data + b"\0" * (size - len(data)))
            elif e["create"] or e["allocate"]:
                with open(target, "wb") as dst:
                    dst.write(b"\0" * size)
            elif not os.path.isfile(target) or os.path.getsize(target) < size:
                return False
        with open(real, "w") as f:
            f.write(descriptor_text(drive_type, cylinders, heads, sectors, capacity, extents))
        return True

    def raw_device_info(self, header, values):
        import qel_ui  # the flat raw form is written there once

        spec = self.raw_devices.get(values[0])
        if spec is None:
            self.peer.reply(header, [b"", "No such device.\n"])
        else:
            self.peer.reply(header, [qel_ui.flat_raw_disk(spec), None])


def add_arguments(parser):
    parser.add_argument("--disk-root", help="the directory under which disk files are looked at and made")
    parser.add_argument("--free-space", type=int, help="bytes answered to HUI_GetFreeSpace (else unknown)")
    parser.add_argument("--disk-info", action="append",
                        help="PATH=FOUND:CAPACITY:KIND:SHRINKABLE:DEVICE answered to HUI_GetDiskInfo")
    parser.add_argument("--plain-extent-sectors", type=int, default=4193280,
                        help="the largest new extent of Disk_GetPlainFileParams, in sectors")
    parser.add_argument("--plain-device", action="append",
                        help="DEVICE=FIRST+COUNT,... partitions answered to Disk_PlainDiskGetDeviceParams")
    parser.add_argument("--plain-params", action="append",
                        help="PATH=HEX: the plain form answered to Disk_GetPlainParams")
    parser.add_argument("--raw-device", action="append",
                        help="DEVICE=SPEC answered to Disk_SafeRawDiskGetInfo (SPEC as --raw-disk)")
