// SVGAXfer: the offscreen objects saved and restored by the QEL process through the
// 4096-byte "SVGATRANSPORT" window (messages 217-228).
//
// Owns nothing but the messages: the objects live in the software emulation's store
// (display/svgaemulate.h). The QEL process saves an object by asking its dimensions and
// then its bytes piece by piece, and restores it by creating it without bits and sending
// the bytes back; when the last byte of a guest object arrives, the back end's define
// operation gets the whole object. Ids, offsets and lengths are the QEL process's: each is
// checked in 64 bits against the table, the object's size and the transport before a byte
// moves; a refused request answers 0 with a log line.
#pragma once

#include <cstdint>

void SVGAUI_GetBitmapDimensions(int32_t id, int32_t guest, int32_t *width,
                                int32_t *height);                                    // 217
bool SVGAUI_GetBitmapData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 218
bool SVGAUI_PutBitmap(int32_t id, int32_t guest, int32_t width, int32_t height);       // 219
bool SVGAUI_PutBitmapData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 220
void SVGAUI_GetPixmapDimensions(int32_t id, int32_t guest, int32_t *width, int32_t *height,
                                int32_t *depth);                                     // 221
bool SVGAUI_GetPixmapData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 222
bool SVGAUI_PutPixmap(int32_t id, int32_t guest, int32_t width, int32_t height,
                      int32_t depth);                                                // 223
bool SVGAUI_PutPixmapData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 224
void SVGAUI_GetCursorDimensions(int32_t id, int32_t guest, int32_t *hotX, int32_t *hotY,
                                int32_t *width, int32_t *height, int32_t *depth);    // 225
// The cursor's bytes are its AND mask, then its XOR mask.
bool SVGAUI_GetCursorData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 226
bool SVGAUI_PutCursor(int32_t id, int32_t guest, int32_t hotX, int32_t hotY, int32_t width,
                      int32_t height, int32_t depth);                                // 227
bool SVGAUI_PutCursorData(int32_t id, int32_t guest, int32_t offset, int32_t length);  // 228

// Binds 217-228 for the display program; the display start-up passes it to
// IPCCatalog_AddBinder(IPCCATALOG_PROGRAM_DISPLAY, ...) before IPCCatalog_Init.
void SVGAXfer_BindMessages(void);
