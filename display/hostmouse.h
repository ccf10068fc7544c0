// HostMouse: the host's mouse device, read directly while the guest runs full screen on
// a virtual terminal (the X server does not see the mouse then).
//
// Owns the open device, the packet being assembled and the button states that the
// serial protocols carry across packets. The device's bytes are hostile: the decoders
// keep at most one packet, accept only the bytes that the protocol allows at each
// position, and never index past the packet buffer.
#pragma once

#include <cstddef>
#include <cstdint>

enum HostMouseProtocol : int32_t {
  HOSTMOUSE_NONE = -1,
  HOSTMOUSE_AUTODETECT = 0,  // read and dropped: nothing to decode
  HOSTMOUSE_PS2 = 1,
  HOSTMOUSE_MOUSEMAN_SERIAL = 2,
  HOSTMOUSE_MICROSOFT_SERIAL = 3,
  HOSTMOUSE_IMPS2 = 4,
  HOSTMOUSE_MOUSE_SYSTEMS = 5,
  HOSTMOUSE_MOUSEMAN_PLUS_PS2 = 6,
};

constexpr size_t HOSTMOUSE_PACKET_MAX = 8;
// One read's worth; a pump reads at most HOSTMOUSE_READS_PER_PUMP of them so that a
// device that never runs dry (a wrong path such as /dev/zero) cannot hold the poll loop.
constexpr size_t HOSTMOUSE_READ_SIZE = 512;
constexpr int HOSTMOUSE_READS_PER_PUMP = 64;

struct HostMouse {
  int32_t protocol;
  int32_t fd;
  uint8_t packet[HOSTMOUSE_PACKET_MAX];
  int32_t count;
  uint8_t left, middle, right;
};

// One decoded packet: relative motion with dy positive upwards, button values non-zero
// when pressed. It goes to the guest as Keyboard_InsertMouseEvent (dx, dy, wheel, left,
// middle, right, 0).
struct HostMouseEvent {
  int32_t dx, dy, wheel;
  int32_t left, middle, right;
};
typedef void (*HostMouseSinkFn)(const HostMouseEvent *event, void *data);

// The device seam: the real one opens with the user's own rights. Every slot follows the
// system call's convention (-1 and errno).
struct HostMouseDeviceOps {
  int (*open)(const char *path);
  long (*read)(int fd, void *buffer, size_t size);
  int (*close)(int fd);
};
const HostMouseDeviceOps *HostMouse_RealDeviceOps(void);
void HostMouse_SetDeviceOps(const HostMouseDeviceOps *ops);  // NULL: the real ones
// Where decoded packets go; NULL (the default) sends them to the QEL process.
void HostMouse_SetSink(HostMouseSinkFn sink, void *data);

// The protocol of a type name (case does not matter), HOSTMOUSE_NONE when unknown.
int32_t HostMouse_LookupType(const char *name);

// NULL with a message appended when the type is unknown or the device does not open.
HostMouse *HostMouse_Open(const char *path, const char *typeName);
void HostMouse_Close(HostMouse *mouse);
// Reads and decodes what the device holds (the 10 ms input pump in full-screen VGA).
void HostMouse_Read(HostMouse *mouse);
// Decodes bytes already read; each complete packet goes to the sink.
void HostMouse_Decode(HostMouse *mouse, const uint8_t *bytes, size_t count, HostMouseSinkFn sink,
                      void *data);
