// The host mouse device: its type table, the real device seam and the protocol decoders.
#include "display/hostmouse.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "foundation/msg.h"
#include "ipc/ipc.h"
#include "ipc/qelfer.h"

namespace {

constexpr int kMsgInsertMouse = 161;

struct MouseType {
  const char *name;
  int32_t protocol;
};

constexpr MouseType kMouseTypes[] = {
    {"autodetect", HOSTMOUSE_AUTODETECT},
    {"PS/2", HOSTMOUSE_PS2},
    {"ps2", HOSTMOUSE_PS2},
    {"MouseMan serial", HOSTMOUSE_MOUSEMAN_SERIAL},
    {"mouseman", HOSTMOUSE_MOUSEMAN_SERIAL},
    {"Microsoft serial", HOSTMOUSE_MICROSOFT_SERIAL},
    {"microsoft", HOSTMOUSE_MICROSOFT_SERIAL},
    {"mss", HOSTMOUSE_MICROSOFT_SERIAL},
    {"Intellimouse PS/2", HOSTMOUSE_IMPS2},
    {"imps2", HOSTMOUSE_IMPS2},
    {"imps/2", HOSTMOUSE_IMPS2},
    {"intellimouseps2", HOSTMOUSE_IMPS2},
    {"intellimouseps/2", HOSTMOUSE_IMPS2},
    {"Mouse Systems", HOSTMOUSE_MOUSE_SYSTEMS},
    {"mousesystems", HOSTMOUSE_MOUSE_SYSTEMS},
    {"Logitech MouseMan+ PS/2", HOSTMOUSE_MOUSEMAN_PLUS_PS2},
    {"mousemanplusps/2", HOSTMOUSE_MOUSEMAN_PLUS_PS2},
};

// The user's own rights, never raised ones: the path comes from a setting, and a process
// with more rights would read whatever device it names. Links are followed on purpose:
// the conventional "/dev/mouse" is a link to the real device, and with the user's rights
// a link reaches nothing the user could not open anyway.
int RealOpen(const char *path) { return open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }
long RealRead(int fd, void *buffer, size_t size) { return read(fd, buffer, size); }
int RealClose(int fd) { return close(fd); }

constexpr HostMouseDeviceOps kRealOps = {RealOpen, RealRead, RealClose};

const HostMouseDeviceOps *deviceOps = &kRealOps;
HostMouseSinkFn sinkFn = nullptr;
void *sinkData = nullptr;

void SendToQEL(const HostMouseEvent *e, void *) {
  IPCThread *qel = IPC_LookupThreadByType(IPC_TYPE_QEL);
  if (qel == nullptr || qel == IPC_MyThread()) return;
  QELfer_Send(kMsgInsertMouse, qel, e->dx, e->dy, e->wheel, e->left, e->middle, e->right,
              int32_t{0});
}

int32_t Signed(uint8_t b) { return static_cast<int8_t>(b); }

struct Emit {
  HostMouseSinkFn sink;
  void *data;
  void operator()(int32_t dx, int32_t dy, int32_t wheel, const HostMouse *m) const {
    HostMouseEvent e{dx, dy, wheel, m->left, m->middle, m->right};
    sink(&e, data);
  }
};

void StorePS2Buttons(HostMouse *m, uint8_t b0) {
  m->left = b0 & 0x1;
  m->middle = b0 & 0x4;
  m->right = b0 & 0x2;
}

// The PS/2 family: every first byte has bit 3 set, so a stream joined in the middle of a
// packet waits for one; later bytes are data and may be anything.
void DecodePS2(HostMouse *m, uint8_t b, const Emit &emit) {
  const int32_t size = m->protocol == HOSTMOUSE_IMPS2 ? 4 : 3;
  if ((b & 0x08) == 0 && m->count == 0) return;
  m->packet[m->count++] = b;
  if (m->count < size) return;
  m->count = 0;
  const uint8_t *p = m->packet;
  int32_t dx = p[1] - ((p[0] & 0x10) ? 256 : 0);
  int32_t dy = p[2] - ((p[0] & 0x20) ? 256 : 0);
  int32_t wheel = 0;
  if (m->protocol == HOSTMOUSE_IMPS2) {
    wheel = Signed(p[3]);
  } else if (m->protocol == HOSTMOUSE_MOUSEMAN_PLUS_PS2) {
    const bool extended = (p[0] & 0x48) == 0x48 && (dx > 191 || dx < -191) &&
                          ((((p[2] & 0x3) << 2) | 0x2) == (p[1] & 0x0F));
    if (extended) {
      const int type = ((p[0] & 0x30) >> 2) | ((p[1] & 0x30) >> 4);
      wheel = type == 1 ? (p[2] & 0x0F) - ((p[2] & 0x08) ? 16 : 0) : 0;
      dx = dy = 0;
    }
  }
  StorePS2Buttons(m, p[0]);
  emit(dx, dy, wheel, m);
}

// Microsoft and MouseMan serial: only a first byte has bit 6 set. A first byte in the
// middle of a packet means bytes were lost, so it starts the packet again rather than be
// paired with data of the packet it replaces.
void DecodeSerial(HostMouse *m, uint8_t b, const Emit &emit) {
  if (b & 0x40) {
    m->packet[0] = b;
    m->count = 1;
    return;
  }
  if (m->count == 1 || m->count == 2) {
    m->packet[m->count++] = b;
    if (m->count < 3) return;
    const uint8_t *p = m->packet;
    m->left = (p[0] & 0x20) ? 1 : 0;
    m->right = (p[0] & 0x10) ? 1 : 0;
    const int32_t dx = Signed(static_cast<uint8_t>(((p[0] & 0x03) << 6) | (p[1] & 0x3F)));
    const int32_t dy = -Signed(static_cast<uint8_t>(((p[0] & 0x0C) << 4) | (p[2] & 0x3F)));
    emit(dx, dy, 0, m);
    return;  // the packet stays complete: a MouseMan may send a fourth byte
  }
  if (m->count == 3 && m->protocol == HOSTMOUSE_MOUSEMAN_SERIAL) {
    m->middle = (b & 0x20) ? 1 : 0;
    m->count = 0;
    emit(0, 0, 0, m);
  }
}

// Mouse Systems: a sync byte (10000lmr, buttons active low) then two pairs of deltas.
// Deltas may look like sync bytes, so only a position 0 sync starts a packet.
void DecodeMouseSystems(HostMouse *m, uint8_t b, const Emit &emit) {
  if ((m->count == 0 || m->count >= 5) && (b & 0xF8) == 0x80) {
    m->packet[0] = b;
    m->count = 1;
    return;
  }
  if (m->count < 1 || m->count >= 5) return;
  m->packet[m->count++] = b;
  if (m->count < 5) return;
  const uint8_t *p = m->packet;
  m->left = (p[0] & 0x4) ? 0 : 1;
  m->middle = (p[0] & 0x2) ? 0 : 1;
  m->right = (p[0] & 0x1) ? 0 : 1;
  emit(Signed(p[1]) + Signed(p[3]), Signed(p[2]) + Signed(p[4]), 0, m);
}

}  // namespace

const HostMouseDeviceOps *HostMouse_RealDeviceOps(void) { return &kRealOps; }
void HostMouse_SetDeviceOps(const HostMouseDeviceOps *ops) { deviceOps = ops ? ops : &kRealOps; }
void HostMouse_SetSink(HostMouseSinkFn sink, void *data) {
  sinkFn = sink;
  sinkData = data;
}

int32_t HostMouse_LookupType(const char *name) {
  if (name == nullptr) return HOSTMOUSE_NONE;
  for (const MouseType &t : kMouseTypes) {
    if (strcasecmp(t.name, name) == 0) return t.protocol;
  }
  return HOSTMOUSE_NONE;
}

HostMouse *HostMouse_Open(const char *path, const char *typeName) {
  HostMouse *m = new (std::nothrow) HostMouse{HOSTMOUSE_NONE, -1, {}, 0, 0, 0, 0};
  if (m == nullptr) {
    Msg_Append("msg.mouse.noMem", "Cannot allocate memory for host mouse device.\n");
    return nullptr;
  }
  m->protocol = HostMouse_LookupType(typeName);
  if (m->protocol == HOSTMOUSE_NONE) {
    Msg_Append("msg.mouse.unsupported", "Unsupported host mouse type \"%s\".\n",
               typeName ? typeName : "");
    delete m;
    return nullptr;
  }
  m->fd = path ? deviceOps->open(path) : (errno = ENOENT, -1);
  if (m->fd < 0) {
    Msg_Append("msg.mouse.badDevice", "Cannot open host mouse device \"%s\": %s\n",
               path ? path : "", Msg_ErrnoText());
    delete m;
    return nullptr;
  }
  return m;
}

void HostMouse_Close(HostMouse *mouse) {
  if (mouse == nullptr) return;
  if (mouse->fd >= 0) deviceOps->close(mouse->fd);
  delete mouse;
}

void HostMouse_Decode(HostMouse *mouse, const uint8_t *bytes, size_t count, HostMouseSinkFn sink,
                      void *data) {
  const Emit emit{sink, data};
  for (size_t i = 0; i < count; i++) {
    switch (mouse->protocol) {
      case HOSTMOUSE_PS2:
      case HOSTMOUSE_IMPS2:
      case HOSTMOUSE_MOUSEMAN_PLUS_PS2:
        DecodePS2(mouse, bytes[i], emit);
        break;
      case HOSTMOUSE_MOUSEMAN_SERIAL:
      case HOSTMOUSE_MICROSOFT_SERIAL:
        DecodeSerial(mouse, bytes[i], emit);
        break;
      case HOSTMOUSE_MOUSE_SYSTEMS:
        DecodeMouseSystems(mouse, bytes[i], emit);
        break;
      default:
        return;  // autodetect: the bytes are dropped
    }
  }
}

void HostMouse_Read(HostMouse *mouse) {
  if (mouse == nullptr || mouse->fd < 0) return;
  uint8_t buffer[HOSTMOUSE_READ_SIZE];
  for (int i = 0; i < HOSTMOUSE_READS_PER_PUMP; i++) {
    const long n = deviceOps->read(mouse->fd, buffer, sizeof buffer);
    if (n <= 0) return;
    const size_t got = static_cast<size_t>(n) > sizeof buffer ? sizeof buffer : static_cast<size_t>(n);
    HostMouse_Decode(mouse, buffer, got, sinkFn ? sinkFn : SendToQEL, sinkFn ? sinkData : nullptr);
  }
}
