#include "console/guiicons.h"

#include <X11/xpm.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/guihost.h"

namespace {

#include "data/toolbar/fullscreen.xpm"
#include "data/toolbar/fullscreen_armed.xpm"
#include "data/toolbar/fullscreen_insensitive.xpm"
#include "data/toolbar/grab.xpm"
#include "data/toolbar/grab_armed.xpm"
#include "data/toolbar/grab_insensitive.xpm"
#include "data/toolbar/help.xpm"
#include "data/toolbar/help_armed.xpm"
#include "data/toolbar/help_insensitive.xpm"
#include "data/toolbar/power_off.xpm"
#include "data/toolbar/power_off_armed.xpm"
#include "data/toolbar/power_off_insensitive.xpm"
#include "data/toolbar/power_on.xpm"
#include "data/toolbar/power_on_armed.xpm"
#include "data/toolbar/power_on_insensitive.xpm"
#include "data/toolbar/reset.xpm"
#include "data/toolbar/reset_armed.xpm"
#include "data/toolbar/reset_insensitive.xpm"
#include "data/toolbar/resume.xpm"
#include "data/toolbar/resume_armed.xpm"
#include "data/toolbar/resume_insensitive.xpm"
#include "data/toolbar/suspend.xpm"
#include "data/toolbar/suspend_armed.xpm"
#include "data/toolbar/suspend_insensitive.xpm"

#define GUIICONS_PICTURES(name) {name##_xpm, name##_armed_xpm, name##_insensitive_xpm}
constexpr GXToolbarImages kNoPictures = {nullptr, nullptr, nullptr};
// By slot; state 0 of the power button is the one that powers on, of the suspend button
// the one that suspends.
const GXToolbarImages kToolbarPictures[GUIHOST_TOOL_COUNT][2] = {
    {GUIICONS_PICTURES(power_on), GUIICONS_PICTURES(power_off)},
    {GUIICONS_PICTURES(reset), kNoPictures},
    {GUIICONS_PICTURES(fullscreen), kNoPictures},
    {GUIICONS_PICTURES(suspend), GUIICONS_PICTURES(resume)},
    {GUIICONS_PICTURES(grab), kNoPictures},
    {GUIICONS_PICTURES(help), kNoPictures},
};
#undef GUIICONS_PICTURES

constexpr int kLEDSize = 16;
constexpr int kTypes = 8;
constexpr int kStates = 3;

// A square picture: a rounded plate in `plate` with a border in `rim` and, inside it,
// a bar in `mark`; '.' is transparent.
std::vector<std::string> Plate(int size, const char *plate, const char *rim, const char *mark) {
  std::vector<std::string> rows;
  char header[32];
  snprintf(header, sizeof header, "%d %d 4 1", size, size);
  rows.push_back(header);
  rows.push_back(". c None");
  rows.push_back(std::string("p c ") + plate);
  rows.push_back(std::string("r c ") + rim);
  rows.push_back(std::string("m c ") + mark);
  int c = size / 2;
  int r2 = (size / 2 - 1) * (size / 2 - 1);
  for (int y = 0; y < size; y++) {
    std::string row(size, '.');
    for (int x = 0; x < size; x++) {
      int dx = x - c, dy = y - c;
      int d = dx * dx + dy * dy;
      if (d > r2) continue;
      row[x] = d > r2 - size ? 'r' : 'p';
      if (dy >= -size / 8 && dy <= size / 8 && dx >= -size / 4 && dx <= size / 4) row[x] = 'm';
    }
    rows.push_back(row);
  }
  return rows;
}

Pixmap Make(Display *display, const std::vector<std::string> &rows, Pixmap *mask) {
  std::vector<char *> data;
  for (const std::string &row : rows) data.push_back(const_cast<char *>(row.c_str()));
  Pixmap pixmap = None, shape = None;
  // A picture made with close colours is still the picture; only a failure is none.
  if (XpmCreatePixmapFromData(display, DefaultRootWindow(display), data.data(), &pixmap, &shape,
                              nullptr) < 0) {
    if (pixmap) XFreePixmap(display, pixmap);
    if (shape) XFreePixmap(display, shape);
    return None;
  }
  if (mask) {
    *mask = shape;
  } else if (shape) {
    XFreePixmap(display, shape);
  }
  return pixmap;
}

// The rim of each LED type, so the row tells devices apart at a glance.
constexpr const char *kTypeRims[kTypes] = {"#3060C0", "#C06030", "#30A060", "#A030A0",
                                           "#A0A030", "#30A0A0", "#606060", "#C03050"};
constexpr const char *kStatePlates[kStates] = {"#103010", "#80FF50", "#999999"};

// The monochrome icon needs no colour at all: the plate's rim and bar in black on white,
// and a mask of the whole plate in the mask's top-left corner.
constexpr int kMonoSize = 48;
constexpr int kMonoMaskWidth = 66;
constexpr int kMonoMaskHeight = 62;

Pixmap MonoBitmap(Display *display, int width, int height, bool (*set)(int x, int y)) {
  int stride = (width + 7) / 8;
  std::vector<char> bits((size_t)stride * height, 0);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      if (set(x, y)) bits[(size_t)y * stride + x / 8] |= (char)(1 << (x % 8));
    }
  }
  return XCreateBitmapFromData(display, DefaultRootWindow(display), bits.data(), (unsigned)width,
                               (unsigned)height);
}

char MonoPlate(int x, int y) {
  static const std::vector<std::string> rows = Plate(kMonoSize, "white", "black", "black");
  constexpr int kHeaderRows = 5;  // the size line and four colours
  if (x >= kMonoSize || y >= kMonoSize) return '.';
  return rows[(size_t)(kHeaderRows + y)][(size_t)x];
}

// Each display gets its own pictures: a pixmap belongs to one connection.
struct WindowIcons {
  Display *display = nullptr;
  Pixmap icons[2] = {None, None};
  Pixmap masks[2] = {None, None};
  Pixmap mono = None, monoMask = None;
};

}  // namespace

Pixmap GuiIcons_Window(Display *display, int32_t qelType, Pixmap *mask) {
  static WindowIcons made;
  if (made.display != display) made = WindowIcons{display};
  int which = qelType == 2 || qelType == 3 ? 0 : 1;
  if (made.icons[which] == None) {
    made.icons[which] =
        Make(display, Plate(which == 0 ? 48 : 49, "#1B2430", "#4F9DDE", "#F2A541"), &made.masks[which]);
  }
  if (made.icons[which] != None) {
    *mask = made.masks[which];
    return made.icons[which];
  }
  if (made.mono == None) {
    made.mono = MonoBitmap(display, kMonoSize, kMonoSize, [](int x, int y) {
      char c = MonoPlate(x, y);
      return c == 'r' || c == 'm';
    });
    made.monoMask = MonoBitmap(display, kMonoMaskWidth, kMonoMaskHeight,
                               [](int x, int y) { return MonoPlate(x, y) != '.'; });
  }
  *mask = made.mono != None ? made.monoMask : None;
  return made.mono;
}

Pixmap GuiIcons_LED(Display *display, int32_t type, int32_t state) {
  static Display *madeFor;
  static Pixmap pictures[kTypes][kStates];
  if (type < 0 || type >= kTypes || state < 0 || state >= kStates) return None;
  if (madeFor != display) {
    madeFor = display;
    for (auto &row : pictures) {
      for (Pixmap &p : row) p = None;
    }
  }
  if (pictures[type][state] == None) {
    pictures[type][state] =
        Make(display, Plate(kLEDSize, kStatePlates[state], kTypeRims[type], kStatePlates[state]), nullptr);
  }
  return pictures[type][state];
}

const GXToolbarImages *GuiIcons_Toolbar(int slot) {
  if (slot < 0 || slot >= GUIHOST_TOOL_COUNT) return nullptr;
  return kToolbarPictures[slot];
}
