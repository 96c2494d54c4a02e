// A stand-in machine with image disks: a fresh machine root (LEDRA_MACHINE names it for
// the fixture's life), image files inside it, and the machine's disk list naming them as
// physical drives 0, 1, ... Partition tables come from sfdisk and sgdisk, file systems
// from deterministic mke2fs runs placed into a byte range of a disk.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace support {

class MachineDisks {
public:
    MachineDisks();
    MachineDisks(const MachineDisks&) = delete;
    MachineDisks& operator=(const MachineDisks&) = delete;

    const std::string& root() const { return m_Root.path(); }
    std::string File(const std::string& name) const { return m_Root.File(name); }

    // A new sparse image of size bytes as the next drive number; returns the number.
    // The disk list is written anew.
    u32 AddDisk(const std::string& name, u64 size, u32 sectorSize = 512);
    const std::string& Image(u32 number) const { return m_Disks.at(number).path; }
    size_t Count() const { return m_Disks.size(); }
    // Leaves drive number out of the disk list (its image stays); a gap in the numbers.
    void RemoveFromList(u32 number);

    // sfdisk with the script on the drive's image (a "label-id:" line fixes the MBR
    // signature, a "label: gpt" line makes a GPT).
    void Sfdisk(u32 number, const std::string& script);
    // sgdisk with the arguments on the drive's image.
    void Sgdisk(u32 number, const std::vector<std::string>& args);
    // A deterministic mke2fs (support::Mke2fs) of size bytes, copied into the drive's image
    // at offset.
    void PlaceExt(u32 number, u64 offset, u64 size, const std::vector<std::string>& extra);
    // The bytes [offset, offset + size) of the drive's image as a file of their own, for
    // e2fsck and debugfs.
    std::string Extract(u32 number, u64 offset, u64 size, const std::string& name);
    // Copies a file into the drive's image at offset.
    void Place(u32 number, u64 offset, const std::string& file);

private:
    struct Disk {
        u32 number;
        u32 sectorSize;
        std::string path;
        bool listed;
    };
    void WriteList();

    MachineRoot m_Root;
    std::vector<Disk> m_Disks;
    u32 m_Scratch = 0;
};

}  // namespace support
