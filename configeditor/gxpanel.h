// GXPanel: the building blocks that the slot pages of the configuration editor share.
//
// A slot page (floppy drives, Ethernet adapters) shows its slots as outline entries under
// one group entry and fills one panel from the selected slot. This module builds those
// pieces the same way for every such page: the group and slot entries, the panel frame
// with its title and the Install/Remove message box, labelled rows, the drop-down list of
// a name table, and the text of an editable combo box. It keeps no state.
#pragma once

#include <X11/Intrinsic.h>

#include <cstddef>
#include <string>

// One row of a page's type table: the name stored in the configuration and the English
// label shown, looked up under the key "<name>Msg".
struct GXPanelType {
  const char *name;
  const char *label;
};

struct GXPanel {
  Widget frame;    // mapped only while the page is shown
  Widget title;    // the frame's title label
  Widget rc;       // the rows
  Widget install;  // "Install"
  Widget remove;   // "Remove"
};

// How the rows of a panel sit: the row column's spacing, and whether the message box only
// grows (for rows that come and go).
struct GXPanelLayout {
  int spacing;
  bool growOnly;
};
// The layout of the slot pages.
inline constexpr GXPanelLayout kGXPanelSlotLayout = {20, true};

// The frame `name` in the detail form, its title (as GXPanel_LabelGadget), and the message box "mb" whose own
// buttons are unmanaged and which holds Install and Remove (callbacks with client) and
// the row column "rc".
void GXPanel_Create(Widget detail, const char *name, const char *titleKey, const char *titleText,
                    XtCallbackProc install, XtCallbackProc remove, XtPointer client, const GXPanelLayout &layout,
                    GXPanel *panel);
// Manages the message box once the rows are in.
void GXPanel_Finish(GXPanel *panel);

// A label gadget with the catalogue's text under key, or text as it is when key is NULL.
Widget GXPanel_LabelGadget(Widget parent, const char *name, const char *key, const char *text);
// A group entry of the outline, collapsed until the user opens it.
Widget GXPanel_GroupEntry(Widget container, const char *name, Widget parentEntry, const char *key, const char *text);
// A slot entry under the group; its userData is the page record.
Widget GXPanel_SlotEntry(Widget container, const char *name, Widget group, XtPointer page);
// The slot's label: the type's label when present, else "Not Installed" ("Add...Msg").
void GXPanel_SetEntryLabel(Widget entry, bool present, const GXPanelType &type);

// Replaces the items of a drop-down list with the labels of rows[0..count).
void GXPanel_SetItems(Widget combo, const GXPanelType *rows, int count);
// The row whose name matches value without regard to case; -1 when none (or NULL).
int GXPanel_Match(const GXPanelType *rows, int count, const char *value);

// The text of an editable combo box's "Text" child, cut at max bytes.
std::string GXPanel_ComboText(Widget combo, size_t max);
// The combo boxes whose arrow and own shadow are turned off would leave their text field
// drawn flat on the panel, so nothing shows where to type: give that child the sunken
// shadow of a plain text field.
void GXPanel_FrameComboText(Widget combo);
// Puts text into that child with the cursor at its end.
void GXPanel_SetComboText(Widget combo, const std::string &text);
// A copy of a configuration value cut at max bytes ("" for NULL).
std::string GXPanel_Cut(const char *value, size_t max);
