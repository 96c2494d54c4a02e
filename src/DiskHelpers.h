// The partition layout and id of a physical drive, and the drive-letter tests.
#pragma once

#include <vector>

#include "platform/guid.h"
#include "tarn/types.h"

// Reads the layout of physical drive diskNumber as a DRIVE_LAYOUT_INFORMATION_EX record
// (the whole record, head and entries, in *layout) and its size from the geometry
// (cylinders x tracks per cylinder x sectors per track x bytes per sector). False when the
// drive cannot be opened or its layout read.
bool readDiskLayout(u32 diskNumber, std::vector<u8>* layout, u64* diskSize);

// The disk id of a drive: the MBR disk signature as Data1 for an MBR disk, else the GPT
// disk id; when that is zero, an id made from the disk number, the same on every start.
// When the layout cannot be read, *id stays as the caller set it. Always true.
bool getDiskId(u32 diskNumber, platform::GUID* id, u32* partitionStyle);

// The first letter from D to Z that is free, in upper case; a blank when none is.
char16_t firstFreeDriveLetter();
// Whether a drive letter is free: only D to Z can be, and only when no drive, volume or
// DOS device answers to it.
bool isDriveLetterFree(char16_t letter);
