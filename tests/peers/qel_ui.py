"""The QEL process as the console meets it on the "ui" socket, for the console's tests.

Answers IPC_Version (28, or --qel-version), IPC_CallerID, the configuration getters
(480-488: the value given with --config KEY=VALUE, else the caller's default),
HUI_GetQELType (with GuiHost_SetQELType --qel-type), and QEL_ProcessUIExitRequest
(with GuiMain_DoExit). After HUI_GetQELType it sends what --after-type names:
user=NAME (GuiHost_SetUserName), led=ID:NAME:TYPE:STATE (GuiHost_AddLED and
GuiHost_UpdateLED), mru=LIST:PATH,PATH (GuiHost_SetMRU, the empty last name added),
device=NAME (GuiHost_RegisterConfigurableDevice). AppState_QueryState is answered from --app-state MACHINE=VALUE (off,
no suspend, configuration loaded by default). With --control PATH the stand-in also
listens on that UNIX socket for lines "state MACHINE VALUE", each sent on as
Gui_AppStateChangeStateCallback, "send ID JSON-ARRAY" (any catalog message with those
values; the reply of a call is recorded when it comes) and "close" (the QEL process goes
away without a goodbye). With --browse-root DIR the file searches FileBrowse_Dir and
FileBrowse_File are answered (GuiHost_FileBrowseDirDone, GuiHost_FileBrowseFileDone) from
the real tree under DIR. With --no-exit-answer the exit request gets no GuiMain_DoExit.
Config_FileWasModified answers TRUE with --file-was-modified, else FALSE.
A control line "generation NUMBER POWERINGON" is sent on as
GuiHost_ChangeGeneration (the answer to QEL_GetConfigGeneration stays --generation, so a
test sees which of the two the console keeps);
QEL_SetConfigChanges is applied to the configuration the getters answer from.
Disk_SafeRawDiskLoad answers the description that --raw-disk gives for the file, in the
flat form of the disk messages (else the error text "No such file.\n"); the other disk
messages are only recorded. HUI_GetMemoryInfo is answered with GuiHost_SetMemoryInfo of
--memory-info HOST:MAX. Preference_GetBool and Preference_GetLong (the "prefqel." keys the
QEL process keeps) answer the value of --pref KEY=NUMBER, else the caller's default.
QEL_Version is answered with --server-product and --server-version (NULL for one not
given).
With --power, QEL_RequestPowerOn and QEL_RequestPowerOff are answered with the power
state's change to on or off.
The disk work of the configuration editor (file queries, plain disks, raw devices) is
qel_disks.py's, with its own options.
Every message in both directions is recorded (catalog_peer.py).
"""

import fnmatch
import json

import os
import struct
import selectors
import socket

import catalog_peer
import qel_disks
import qelfer

QEL_PRIORITY = 4
CALLER_ID = 3

QEL_VERSION = 1
IPC_VERSION = 3
QEL_FAREWELL = 2
IPC_CALLER_ID = 271
HUI_GET_QEL_TYPE = 621
QEL_PROCESS_UI_EXIT_REQUEST = 592
GUIHOST_SET_QEL_TYPE = 405
GUIHOST_SET_USER_NAME = 364
GUIHOST_ADD_LED = 367
GUIHOST_UPDATE_LED = 368
GUIMAIN_DO_EXIT = 413
GUIHOST_SET_MRU = 360
GUIHOST_REGISTER_DEVICE = 361
APP_STATE_QUERY = 451
CONFIG_FILE_WAS_MODIFIED = 498
APP_STATE_CHANGE = 350
QEL_REQUEST_POWER_ON = 583
QEL_REQUEST_POWER_OFF = 584
STATE_OFF, STATE_ON = 1870, 1872
FILE_BROWSE_DIR = 630
FILE_BROWSE_FILE = 631
FILE_BROWSE_DIR_DONE = 393
FILE_BROWSE_FILE_DONE = 394
QEL_GET_CONFIG_GENERATION = 594
QEL_SET_CONFIG_CHANGES = 593
DISK_SAFE_RAW_DISK_LOAD = 143
HUI_GET_MEMORY_INFO = 615
GUIHOST_SET_MEMORY_INFO = 395
PREFERENCE_GET_BOOL = 653
PREFERENCE_GET_LONG = 655
HUI_GET_FILE_EXISTENCE = 616
HUI_FLOPPY_IMAGE_CREATE = 618
GUI_SET_FILE_EXISTENCE = 396


def flat_string(text):
    """A u32 length counting the NUL, then the bytes and the NUL; None is a length of 0."""
    if text is None:
        return struct.pack("<I", 0)
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data


def flat_raw_disk(spec):
    """DEVICE;FIRST-END-ACCESS-TEXT;... as the safe raw disk's flat form; "!HEX" is sent as
    those bytes, for forms that no disk library would write."""
    if spec.startswith("!"):
        return bytes.fromhex(spec[1:])
    device, *ranges = spec.split(";")
    out = flat_string(device) + struct.pack("<I", len(ranges))
    for item in ranges:
        first, end, access, text = item.split("-", 3)
        out += struct.pack("<III", int(first), int(end), int(access)) + flat_string(text)
        out += struct.pack("<I", 0)
    return out
GUIHOST_CHANGE_GENERATION = 403
DEFAULT_APP_STATES = {0: 1870, 1: 1876, 2: 1878}

# Getter id: position of the default among the inputs (None: no default sent).
CONFIG_GETTERS = {480: 2, 481: 2, 482: None, 483: 0, 484: 2, 485: 2, 486: 2, 487: 2, 488: None}


def convert(msg_id, text):
    if msg_id in (484, 485):
        return int(text)
    if msg_id == 486:
        return 1 if text.lower() in ("1", "true", "yes") else 0
    if msg_id == 487:
        return float(text)
    if msg_id == 488:
        return 0
    return text


class QELUI(catalog_peer.CatalogPeer):
    def __init__(self, sock, args):
        super().__init__(sock, QEL_PRIORITY, args.qel_record)
        self.args = args
        self.config = dict(item.split("=", 1) for item in (args.config or []))
        self.app_states = dict(DEFAULT_APP_STATES)
        self.generation = args.generation
        self.raw_disks = dict(item.split("=", 1) for item in (args.raw_disk or []))
        self.prefs = {k: int(v) for k, v in (item.split("=", 1) for item in (args.pref or []))}
        for item in args.app_state or []:
            machine, _, value = item.partition("=")
            self.app_states[int(machine)] = int(value)
        self.disks = qel_disks.DiskStandIn(self, args)

    def config_answer(self, header, values):
        msg_id = header.msg_id
        key = values[1]  # 483 carries the default first, the others a mask
        if key in self.config:
            self.reply(header, [convert(msg_id, self.config[key])])
        elif msg_id == 488:
            self.reply(header, [1])
        elif CONFIG_GETTERS[msg_id] is None:
            self.reply(header, [None])
        else:
            self.reply(header, [values[CONFIG_GETTERS[msg_id]]])

    def apply_changes(self, blob):
        """Name NUL value NUL pairs; a blob that does not end a pair is ignored whole."""
        words = blob.split(b"\0")
        if len(words) % 2 != 1 or words[-1] != b"":
            return
        for name, value in zip(words[0:-1:2], words[1:-1:2]):
            self.config[name.decode()] = value.decode()

    def after_type(self):
        for item in self.args.after_type or []:
            what, _, rest = item.partition("=")
            if what == "user":
                self.send(GUIHOST_SET_USER_NAME, [rest])
            elif what == "mru":
                which, _, paths = rest.partition(":")
                names = paths.split(",") if paths else []
                self.send(GUIHOST_SET_MRU, [int(which), names + [""]])
            elif what == "device":
                self.send(GUIHOST_REGISTER_DEVICE, [rest])
            elif what == "led":
                ident, name, led_type, state = rest.split(":")
                self.send(GUIHOST_ADD_LED, [int(ident), name, int(led_type)])
                self.send(GUIHOST_UPDATE_LED, [int(ident), int(state)])

    def control_line(self, line):
        words = line.split()
        if len(words) == 3 and words[0] == "state":
            self.app_states[int(words[1])] = int(words[2])
            self.send(APP_STATE_CHANGE, [int(words[1]), int(words[2])])
        elif len(words) >= 2 and words[0] == "send":
            self.send(int(words[1]), json.loads(line.split(None, 2)[2]) if len(words) > 2 else [])
        elif words == ["close"]:
            raise qelfer.PeerGone()

        elif len(words) == 3 and words[0] == "generation":
            self.send(GUIHOST_CHANGE_GENERATION, [int(words[1]), int(words[2])])
    def listing(self, directory, pattern=None):
        """(valid, names) of a directory under the browse root: sub-directories, or files
        matching the pattern."""
        root = os.path.realpath(self.args.browse_root)
        path = os.path.realpath(directory or root)
        if not (path == root or path.startswith(root + os.sep)) or not os.path.isdir(path):
            return 0, []
        names = []
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if pattern is None and os.path.isdir(full):
                names.append(name)
            elif pattern is not None and os.path.isfile(full) and fnmatch.fnmatch(name, pattern):
                names.append(name)
        return 1, names

    def serve(self):
        """Answers the console; with a control socket, its lines too."""
        selector = selectors.DefaultSelector()
        selector.register(self.sock, selectors.EVENT_READ, "console")
        listener = None
        if self.args.control:
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.args.control)
            listener.listen(4)
            selector.register(listener, selectors.EVENT_READ, "listener")
        pending = {}
        try:
            while True:
                for key, _ in selector.select():
                    if key.data == "listener":
                        conn, _ = listener.accept()
                        pending[conn] = b""
                        selector.register(conn, selectors.EVENT_READ, "control")
                    elif key.data == "control":
                        chunk = key.fileobj.recv(4096)
                        pending[key.fileobj] += chunk
                        *lines, pending[key.fileobj] = pending[key.fileobj].split(b"\n")
                        for line in lines:
                            self.control_line(line.decode())
                        if not chunk:
                            selector.unregister(key.fileobj)
                            key.fileobj.close()
                    else:
                        self.answer_one()
                        while self.buffered:
                            self.answer_one()
        except (qelfer.PeerGone, ConnectionResetError, BrokenPipeError):
            return 0
        finally:
            if listener:
                listener.close()
                os.unlink(self.args.control)

    def answer_one(self):
        """Reads one message of the console and answers it when it is a request (the
        reply to a call sent from a control line is only recorded)."""
        header, values = self.buffered.pop(0) if self.buffered else self.read()
        if header.is_reply:
            return
        mid = header.msg_id
        if self.disks.answer(header, values):
            return
        if mid == IPC_VERSION:
            self.reply(header, [self.args.qel_version])
        elif mid == QEL_VERSION:
            self.reply(header, [self.args.server_product, self.args.server_version])
        elif mid == IPC_CALLER_ID:
            self.reply(header, [CALLER_ID])
        elif mid in CONFIG_GETTERS:
            self.config_answer(header, values)
        elif mid == HUI_GET_QEL_TYPE:
            self.send(GUIHOST_SET_QEL_TYPE, [self.args.qel_type])
            self.after_type()
        elif mid == QEL_PROCESS_UI_EXIT_REQUEST:
            if not self.args.no_exit_answer:
                self.send(GUIMAIN_DO_EXIT)
        elif mid == FILE_BROWSE_DIR and self.args.browse_root:
            valid, names = self.listing(values[0])
            self.send(FILE_BROWSE_DIR_DONE, [valid, names])
            self.empty_reply(header)
        elif mid == FILE_BROWSE_FILE and self.args.browse_root:
            valid, names = self.listing(values[0], values[1] or "*")
            self.send(FILE_BROWSE_FILE_DONE, [valid, names])
            self.empty_reply(header)
        elif mid == HUI_GET_MEMORY_INFO:
            host, _, most = self.args.memory_info.partition(":")
            self.send(GUIHOST_SET_MEMORY_INFO, [int(host), int(most)])
        elif mid == DISK_SAFE_RAW_DISK_LOAD:
            spec = self.raw_disks.get(values[0])
            if spec is None:
                self.reply(header, [b"", b"", "No such file.\n"])
            else:
                self.reply(header, [flat_raw_disk(spec), b"", None])
        elif mid == QEL_SET_CONFIG_CHANGES:
            self.apply_changes(values[1])
        elif mid in (PREFERENCE_GET_BOOL, PREFERENCE_GET_LONG):
            self.reply(header, [self.prefs.get(values[1], values[0])])
        elif mid == QEL_GET_CONFIG_GENERATION:
            self.reply(header, [self.generation])
        elif mid == CONFIG_FILE_WAS_MODIFIED:
            self.reply(header, [1 if self.args.file_was_modified else 0])
        elif mid == APP_STATE_QUERY:
            self.reply(header, [self.app_states.get(values[0], 0)])
        elif mid in (QEL_REQUEST_POWER_ON, QEL_REQUEST_POWER_OFF) and self.args.power:
            self.control_line("state 0 %d" % (STATE_ON if mid == QEL_REQUEST_POWER_ON else STATE_OFF))
        elif mid == HUI_FLOPPY_IMAGE_CREATE:
            self.file_answer(header, values)
        elif self.needs_reply(header):
            self.empty_reply(header)

    def named_files(self):
        """The server files that exist without being under the disk root: those --existing
        names and the floppy images made (HUI_FloppyImageCreate)."""
        return self.__dict__.setdefault("existing", set(self.args.existing or []))

    def file_answer(self, header, values):
        """HUI_FloppyImageCreate makes its file exist (HUI_GetFileExistence, answered by
        qel_disks.py, then reports it); the test itself sends the
        GuiHost_FloppyImageCreateDone that ends it."""
        if self.needs_reply(header):
            self.empty_reply(header)
        self.named_files().add(values[0])


def add_arguments(parser):
    parser.add_argument("--qel-record", help="JSON lines of every message on the ui socket")
    parser.add_argument("--qel-version", type=int, default=28)
    parser.add_argument("--qel-type", type=int, default=1)
    parser.add_argument("--config", action="append", help="KEY=VALUE of the configuration")
    parser.add_argument("--after-type", action="append",
                        help="user=NAME or led=ID:NAME:TYPE:STATE, sent after the QEL type")
    parser.add_argument("--app-state", action="append", help="MACHINE=VALUE answered to 451")
    parser.add_argument("--control", help="UNIX socket for \"state MACHINE VALUE\", \"send ID JSON\" "
                        "and \"close\" lines")
    parser.add_argument("--browse-root", help="directory whose tree the file searches list")
    parser.add_argument("--no-exit-answer", action="store_true",
                        help="leave QEL_ProcessUIExitRequest unanswered")
    parser.add_argument("--generation", type=int, default=1,
                        help="the configuration generation answered to 594")
    parser.add_argument("--raw-disk", action="append",
                        help="FILE=DEVICE;FIRST-END-ACCESS-TEXT;... answered to 143")
    parser.add_argument("--memory-info", default="2048:1021",
                        help="HOST:MAX megabytes answered to 615")
    parser.add_argument("--pref", action="append",
                        help="KEY=NUMBER answered to Preference_GetBool and Preference_GetLong")
    parser.add_argument("--server-product", help="the product name answered to QEL_Version")
    parser.add_argument("--server-version", help="the version answered to QEL_Version")
    parser.add_argument("--existing", action="append",
                        help="a server file that HUI_GetFileExistence reports as there")
    parser.add_argument("--file-was-modified", action="store_true",
                        help="Config_FileWasModified answers TRUE")
    parser.add_argument("--power", action="store_true",
                        help="Power On and Power Off requests change the power state")
    qel_disks.add_arguments(parser)
