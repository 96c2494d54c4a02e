// Machines with image disks for the service's tests.
#include "support/machinedisks.h"

#include <sys/stat.h>
#include <unistd.h>

namespace support {

// Builds a machine root with its drive folders and list file, then works on the disks as plain
// image files. A disk's number is its index in m_Disks, and entries are only flagged, not erased,
// so a number from AddDisk stays valid for Image and the placing methods. Any change to the disks
// has to end in WriteList, which writes the whole list again.
MachineDisks::MachineDisks() {
    ::mkdir((root() + "/drives").c_str(), 0755);
    ::mkdir((root() + "/drives/C").c_str(), 0755);
    WriteList();
}

u32 MachineDisks::AddDisk(const std::string& name, u64 size, u32 sectorSize) {
    u32 number = static_cast<u32>(m_Disks.size());
    std::string path = File(name);
    MakeImage(path, size);
    m_Disks.push_back({number, sectorSize, path, true});
    WriteList();
    return number;
}

void MachineDisks::RemoveFromList(u32 number) {
    m_Disks.at(number).listed = false;
    WriteList();
}

void MachineDisks::WriteList() {
    std::string text = "# drive sector-size path\n";
    // The stored number is written, not the position among listed disks: with 1 removed from 0, 1,
    // 2 the lines start with 0 and 2.
    for (const Disk& disk : m_Disks)
        if (disk.listed)
            text += std::to_string(disk.number) + " " + std::to_string(disk.sectorSize) + " " + disk.path + "\n";
    WriteFile(File("disks"), text);
}

void MachineDisks::Sfdisk(u32 number, const std::string& script) {
    MustRun({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", Image(number)}, {}, script);
}

void MachineDisks::Sgdisk(u32 number, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"sgdisk"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Image(number));
    MustRun(argv);
}

void MachineDisks::PlaceExt(u32 number, u64 offset, u64 size, const std::vector<std::string>& extra) {
    std::string scratch = File("scratch" + std::to_string(m_Scratch++) + ".fs");
    MakeImage(scratch, size);
    Mke2fs(scratch, extra);
    Place(number, offset, scratch);
    ::unlink(scratch.c_str());
}

void MachineDisks::Place(u32 number, u64 offset, const std::string& file) {
    std::string data = ReadFile(file);
    PatchFile(Image(number), offset, data.data(), data.size());
}

std::string MachineDisks::Extract(u32 number, u64 offset, u64 size, const std::string& name) {
    // A range reaching past the image's end comes back shorter; an offset beyond the end makes
    // substr throw.
    std::string data = ReadFile(Image(number)).substr(offset, size);
    std::string path = File(name);
    WriteFile(path, data);
    return path;
}

}  // namespace support
