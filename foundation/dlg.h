// Dlg: the registry of fixed dialog texts and their button sets.
//
// Owns two lists, filled by Dlg_Init (module-table row "Dlg") and emptied by Dlg_Exit:
// messages {id, text, button-set name} and button sets {name, up to 4 buttons}. Names
// are compared case-insensitively; a new entry goes in front of the older ones, so it
// wins a lookup. The show operations format the registered text (or its replacement
// from a preference, when the conversions agree) with the caller's arguments and hand
// the finished text to the message layer, which neither looks it up nor formats it again.
#pragma once

#include "foundation/msg.h"

// The most buttons a registered set holds.
constexpr int DLG_MAX_BUTTONS = 4;

bool Dlg_Init(void);
void Dlg_Exit(void);

// Registration. A set with no buttons or more than DLG_MAX_BUTTONS is refused, and so
// is a message naming a set that is not registered. Texts are copied.
bool Dlg_RegisterButtonSet(const char *name, const MsgButton *buttons);
bool Dlg_RegisterMessage(const char *id, const char *text, const char *buttonSetName);

// The arguments follow the registered text of id. An id that is not registered is
// refused: logged, nothing shown, -1 (NULL for Dlg_ChooseFile).
void Dlg_Append(const char *id, ...);
int Dlg_Post(MsgType type, const char *id, ...);
int Dlg_Question(const char *id, ...);
int Dlg_Progress(int percent, const char *id, ...);
int Dlg_Hint(bool defaultShow, const char *id, ...);
char *Dlg_ChooseFile(const char *id);

// TRUE when button number index (from 0) of the message's set has that button id.
bool Dlg_IsButton(int index, const char *messageId, const char *buttonId);
// Shows every registered message in list order, texts unformatted.
void Dlg_ShowAll(void);
// TRUE when the two formats take the same arguments, conversion by conversion (letter,
// length modifier, '*' widths and argument positions). Logs the first disagreement.
bool Dlg_CheckFormats(const char *a, const char *b);
