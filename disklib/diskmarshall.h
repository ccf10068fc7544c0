// DiskMarshall: the flat byte form of the disk descriptions that travel as blob arguments
// of the disk messages: a plain disk's PlainDiskParams and a safe raw disk's
// SafeRawDiskInfo. The module owns both forms, written and read field by field.
//
// Integers are little-endian u32; a string is a u32 length that counts its NUL followed
// by the string and its NUL, a NULL string a length of 0. The bytes come from another
// process: the readers check every count, length and string against the bytes given
// before they copy or allocate, and refuse a malformed form with a message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/plaindisk.h"
#include "disklib/saferawdisk.h"

// The buffer the disk dialogs marshal into.
constexpr size_t DISKMARSHALL_BUFFER_SIZE = 10000;

// Writes the form into buffer; it must end before the buffer's end (at least one byte is
// left over). FALSE, with "disk marshall buffer overflow" pending and *length 0, when it
// does not fit; nothing is written past the buffer either way.
bool Disk_MarshallPlainParams(const PlainDiskParams *params, uint8_t *buffer, size_t size,
                              size_t *length);
// A NULL info writes an empty device string and no ranges.
bool Disk_MarshallSafeRawInfo(const SafeRawDiskInfo *info, uint8_t *buffer, size_t size,
                              size_t *length);

// New records owned by the caller (PlainDisk_FreeParams, SafeRawDisk_FreeInfo); NULL when
// the bytes are missing, or with a message pending when they are malformed.
PlainDiskParams *Disk_UnmarshallPlainParams(const uint8_t *bytes, size_t length);
SafeRawDiskInfo *Disk_UnmarshallSafeRawInfo(const uint8_t *bytes, size_t length);
