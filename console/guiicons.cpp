#include "console/guiicons.h"

#include <X11/xpm.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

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
  if (XpmCreatePixmapFromData(display, DefaultRootWindow(display), data.data(), &pixmap, &shape,
                              nullptr) != XpmSuccess) {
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

}  // namespace

Pixmap GuiIcons_Window(Display *display, int32_t qelType, Pixmap *mask) {
  static Pixmap icons[2] = {None, None};
  static Pixmap masks[2] = {None, None};
  int which = qelType == 2 || qelType == 3 ? 0 : 1;
  if (icons[which] == None) {
    icons[which] = Make(display, Plate(which == 0 ? 48 : 49, "#1B2430", "#4F9DDE", "#F2A541"), &masks[which]);
  }
  *mask = masks[which];
  return icons[which];
}

Pixmap GuiIcons_LED(Display *display, int32_t type, int32_t state) {
  static Pixmap pictures[kTypes][kStates];
  if (type < 0 || type >= kTypes || state < 0 || state >= kStates) return None;
  if (pictures[type][state] == None) {
    pictures[type][state] =
        Make(display, Plate(kLEDSize, kStatePlates[state], kTypeRims[type], kStatePlates[state]), nullptr);
  }
  return pictures[type][state];
}
