// CDROM: a virtual CD-ROM drive backed by the host's drive, a disk node of kind 4 with
// 2048-byte sectors. The module owns the node, its sector reads, and the answers to the
// packet commands of the guest's ATAPI driver (and the MODE SENSE(6) and MODE SELECT(6)
// of a SCSI CD-ROM): emulated with fixed data, carried to the host drive (CDROMHost), or
// refused with sense data.
//
// A packet is guest input: every length and address in it is checked against the
// caller's data buffer and the command set before anything is read or written; a packet
// never ends the process.
#pragma once

#include <cstdint>

#include "disklib/disk.h"

constexpr uint32_t CDROM_PACKET_BYTES = 12;
constexpr uint32_t CDROM_AUDIO_FRAME_SIZE = 2352;
// The answers with fixed sizes fit in this many bytes (28 of mode sense, a full TOC of 99
// tracks and the lead-out); sector reads need count x sector size.
constexpr uint32_t CDROM_SMALL_ANSWER_MAX = 4 + 100 * 8;

// A NULL path counts as an empty one. The node starts detached from the host drive.
DiskNode *CDROM_CreateNode(const char *path, void *ignored, DiskSharedState *shared);
// Connects the node to the host drive named at creation; FALSE with a message.
bool CDROM_Attach(DiskNode *node);
