// Shared steps of the dynamic-disk tests: the group the generator lays out (three disks
// with a simple, a spanned, a striped, a RAID-5 and a mirrored volume), images in a
// temporary folder, the manager over them, and ldmtool's view of a generated group.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "computer.h"
#include "fdisk_fixture.h"
#include "ldmdatabase.h"
#include "support/ldmimage.h"

namespace ldmtest {

using support::LdmGenDisk;
using support::LdmGenGroup;
using support::LdmGenPart;
using support::LdmGenPlex;
using support::LdmGenVolume;

inline LdmGenPart Part(const std::string& name, u64 id, u32 disk, u64 start, u64 size, u64 offset = 0,
                       u32 column = 0) {
    LdmGenPart p;
    p.name = name;
    p.id = id;
    p.disk = disk;
    p.start = start;
    p.size = size;
    p.volumeOffset = offset;
    p.column = column;
    return p;
}

inline LdmGenPlex Plex(const std::string& name, u64 id, u8 type, std::vector<LdmGenPart> parts, u64 stripe = 0,
                       u32 columns = 0) {
    LdmGenPlex p;
    p.name = name;
    p.id = id;
    p.type = type;
    p.parts = std::move(parts);
    p.stripe = stripe;
    p.columns = columns;
    return p;
}

inline LdmGenVolume Volume(const std::string& name, u64 id, u64 size, std::vector<LdmGenPlex> plexes,
                           const std::string& type = "gen") {
    LdmGenVolume v;
    v.name = name;
    v.id = id;
    v.size = size;
    v.plexes = std::move(plexes);
    v.type = type;
    return v;
}

// The size of the standard group's disks (4 MiB).
constexpr u64 kDiskSectors = 8192;

// Volume1 simple (disk 0), Volume2 spanned (disks 0 and 1), Volume3 striped over three
// columns of 128 units, Volume4 RAID-5 over three columns of 64 units, Volume5 mirrored
// on disks 1 and 2.
inline LdmGenGroup StandardGroup() {
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, kDiskSectors, true}, {"Disk2", 3, kDiskSectors, true}, {"Disk3", 4, kDiskSectors, true}};
    g.volumes = {
        Volume("Volume1", 10, 1024, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 1024)})}),
        Volume("Volume2", 20, 2048,
               {Plex("Volume2-01", 21, 2,
                     {Part("Disk1-02", 22, 0, 1024, 1024), Part("Disk2-01", 23, 1, 0, 1024, 1024)})}),
        Volume("Volume3", 30, 1536,
               {Plex("Volume3-01", 31, 1,
                     {Part("Disk1-03", 32, 0, 2048, 512, 0, 0), Part("Disk2-02", 33, 1, 1024, 512, 0, 1),
                      Part("Disk3-01", 34, 2, 0, 512, 0, 2)},
                     128, 3)}),
        Volume("Volume4", 40, 1024,
               {Plex("Volume4-01", 41, 3,
                     {Part("Disk1-04", 42, 0, 3072, 512, 0, 0), Part("Disk2-03", 43, 1, 2048, 512, 0, 1),
                      Part("Disk3-02", 44, 2, 1024, 512, 0, 2)},
                     64, 3)},
               "raid5"),
        Volume("Volume5", 50, 1024,
               {Plex("Volume5-01", 51, 2, {Part("Disk2-04", 52, 1, 4096, 1024)}),
                Plex("Volume5-02", 53, 2, {Part("Disk3-03", 54, 2, 2048, 1024)})}),
    };
    return g;
}

class LdmTest : public ::testing::Test {
protected:
    std::vector<std::string> Images(size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) out.push_back(dir.File("ldm" + std::to_string(i) + ".img"));
        return out;
    }
    // The generated group's images, with each volume's content laid out.
    std::vector<std::string> Generate(const LdmGenGroup& g, bool contents = true) {
        std::vector<std::string> images = Images(g.disks.size());
        support::WriteLdmDisks(g, images);
        if (contents) {
            u32 seed = 1;
            for (const LdmGenVolume& v : g.volumes)
                support::WriteLdmVolume(g, v, images, support::LdmPattern(v.size * 512, seed++));
        }
        return images;
    }
    // The images of the present disks only.
    static std::vector<std::string> Present(const LdmGenGroup& g, const std::vector<std::string>& images) {
        std::vector<std::string> out;
        for (size_t i = 0; i < images.size(); ++i)
            if (g.disks[i].present) out.push_back(images[i]);
        return out;
    }
    static fdisk::CLdmDatabase* Database(fdisktest::Library& lib) {
        auto* root = static_cast<fdisk::CComputerItem*>(lib.Root());
        return root != nullptr ? root->LdmDatabase() : nullptr;
    }
    support::TempDir dir;
};

// ldmtool's JSON answer for one object ("show volume G NAME" and the like).
inline std::string LdmTool(const std::vector<std::string>& images, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ldmtool"};
    for (const std::string& i : images) {
        argv.push_back("-d");
        argv.push_back(i);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return support::Run(argv).out;
}

// The value of "key" in a flat JSON object (a number or a quoted text, quotes dropped).
inline std::string JsonField(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    at = json.find(':', at);
    if (at == std::string::npos) return "";
    ++at;
    while (at < json.size() && (json[at] == ' ' || json[at] == '"')) ++at;
    size_t end = json.find_first_of("\",\n}", at);
    return json.substr(at, end - at);
}

}  // namespace ldmtest
