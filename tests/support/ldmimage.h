// A generator of Windows dynamic disks (LDM) inside image files, since no tool on this
// system writes them: the MBR with its one 0x42 entry, the private header copies, the
// TOCBLOCKs, the database header and its VBLK records for one disk group, and the volume
// contents laid out over the disks the way each volume kind places them (concatenated,
// striped, RAID-5 with left-symmetric parity, mirrored).
//
// Every position is in 512-byte sectors; partition starts are relative to the logical
// disk start (sector 63).
#pragma once

#include <string>
#include <vector>
#include <utility>

#include "tarn/types.h"

namespace support {

struct LdmGenPart {
    std::string name;
    u64 id = 0;
    u32 disk = 0;  // index into LdmGenGroup::disks
    u64 start = 0;
    u64 size = 0;
    u64 volumeOffset = 0;
    u32 column = 0;
    bool columnField = false;  // write the column index (flag 0x08)
};

struct LdmGenPlex {
    std::string name;
    u64 id = 0;
    u8 type = 2;  // 1 striped, 2 concatenated, 3 RAID-5
    u64 stripe = 0;
    u32 columns = 0;
    std::vector<LdmGenPart> parts;
};

struct LdmGenVolume {
    std::string name;
    u64 id = 0;
    std::string type = "gen";  // or "raid5"
    u64 size = 0;
    u8 partitionType = 0x07;
    std::vector<LdmGenPlex> plexes;
};

struct LdmGenDisk {
    std::string name;  // the disk record's name ("Disk1")
    u64 id = 0;
    u64 sectors = 16384;  // the image size
    bool present = true;  // false: not written (the group misses the disk)
    // The MBR's 0x42 entries (start, size in sectors); empty: one from the logical disk
    // start to the end.
    std::vector<std::pair<u64, u64>> mbrEntries = {};
};

struct LdmGenGroup {
    std::string name = "TESTDg0";
    u64 id = 1;
    std::vector<LdmGenDisk> disks;
    std::vector<LdmGenVolume> volumes;
    u32 vblkSize = 128;
    // Records whose body exceeds one slot are split over fragments; spread them over the
    // slot array (not adjacent) when set.
    bool scatterFragments = false;
    // Empty slots (a record deleted and its slot not used again): one goes before the
    // slot of each of these indexes into the written slot array. It carries "VBLK" and its
    // sequence number and is zero from the group number on, as a deleted record leaves
    // it; with zeroEmptySlots it is all zero.
    std::vector<u32> emptySlots = {};
    bool zeroEmptySlots = false;
    // GPT dynamic disks (sgdisk writes the table): the LDM data partition from sector 63,
    // the configuration area in the LDM metadata partition in front of the backup table.
    bool gpt = false;
};

// The GUID texts the generator gives the group and disk i.
std::string LdmGenGroupGuid(const LdmGenGroup& group);
std::string LdmGenDiskGuid(const LdmGenGroup& group, u32 disk);

// Where the generator put things on a disk (sectors).
constexpr u64 kLdmLogicalStart = 63;
constexpr u64 kLdmConfigSize = 2048;
inline u64 LdmConfigStart(u64 sectors) { return sectors - kLdmConfigSize; }
inline u64 LdmLogicalSize(u64 sectors) { return sectors - kLdmLogicalStart - kLdmConfigSize; }
constexpr u64 kLdmVmdbOffset = 17;  // from the configuration start
// The configuration start of a disk of the group (the GPT form keeps the backup table).
inline u64 LdmGenConfigStart(const LdmGenGroup& group, u64 sectors) {
    return group.gpt ? sectors - 33 - kLdmConfigSize : LdmConfigStart(sectors);
}

// Writes every present disk of the group to images[i] (created at their size).
void WriteLdmDisks(const LdmGenGroup& group, const std::vector<std::string>& images);
// Lays content (the volume's bytes, size x 512 long) out over the disks: every plex gets a
// copy, RAID-5 plexes their parity.
void WriteLdmVolume(const LdmGenGroup& group, const LdmGenVolume& volume,
                    const std::vector<std::string>& images, const std::string& content);
// The volume's bytes as the disks hold them, read from the first plex.
std::string ReadLdmVolume(const LdmGenGroup& group, const LdmGenVolume& volume,
                          const std::vector<std::string>& images, u32 plex = 0);
// Whether every RAID-5 row of the plex has a parity that matches its data.
bool LdmParityConsistent(const LdmGenGroup& group, const LdmGenVolume& volume,
                         const std::vector<std::string>& images, u32 plex = 0);
// The byte offset of the VBLK slot of the record with this object id and kind on disk i
// (0 when not found); the slot header is 24 bytes, the body follows.
u64 LdmFindVblk(const std::string& image, u64 sectors, u8 kind, u64 objectId);

// A pseudo-random text of n bytes from a seed.
std::string LdmPattern(size_t n, u32 seed);

}  // namespace support
