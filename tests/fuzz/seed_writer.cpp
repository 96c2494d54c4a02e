// Writes the disks of the partition library's seed corpus that no tool here makes: a
// three-disk dynamic group with a simple, a spanned, a striped, a RAID-5 and a mirrored
// volume (ldm0-2.img), an MBR disk with an SCO division table (sco.img) and two LVM2
// physical volumes of one volume group (lvm0-1.img). make_seeds.py turns them into seeds.
//
// usage: fuzz-seed-writer FOLDER
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ldmimage.h"
#include "support/lvmimage.h"
#include "support/scoimage.h"
#include "support/support.h"

namespace {

using namespace support;

LdmGenPart Part(const std::string& name, u64 id, u32 disk, u64 start, u64 size, u64 offset = 0, u32 column = 0) {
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

LdmGenPlex Plex(const std::string& name, u64 id, u8 type, std::vector<LdmGenPart> parts, u64 stripe = 0,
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

LdmGenVolume Volume(const std::string& name, u64 id, u64 size, std::vector<LdmGenPlex> plexes,
                    const std::string& type = "gen") {
    LdmGenVolume v;
    v.name = name;
    v.id = id;
    v.size = size;
    v.plexes = std::move(plexes);
    v.type = type;
    return v;
}

void WriteLdm(const std::string& folder) {
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, 8192, true}, {"Disk2", 3, 8192, true}, {"Disk3", 4, 8192, true}};
    g.volumes = {
        Volume("Volume1", 10, 1024, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 1024)})}),
        Volume("Volume2", 20, 2048,
               {Plex("Volume2-01", 21, 2, {Part("Disk1-02", 22, 0, 1024, 1024), Part("Disk2-01", 23, 1, 0, 1024, 1024)})}),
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
    std::vector<std::string> images;
    for (int i = 0; i < 3; ++i) images.push_back(folder + "/ldm" + std::to_string(i) + ".img");
    WriteLdmDisks(g, images);
}

void WriteSco(const std::string& folder) {
    std::string image = folder + "/sco.img";
    MustRun({"truncate", "-s", "16M", image});
    MustRun({"sfdisk", "-q", image}, {}, "label: dos\nstart=63, size=30000, type=63\n");
    ScoLayout layout;
    layout.partitionStart = 63;
    layout.heads = 255;
    layout.sectorsPerTrack = 63;
    layout.geometryRecord = true;
    layout.divisions = {{10, 1000, kHtfsMagic, "root"}, {2000, 500, kEafsMagic, "u"}, {3000, 100, 0x12345678, "other"}};
    (void)WriteScoDivisions(image, layout);
}

void WriteLvm(const std::string& folder) {
    std::ifstream in(std::string(LEDRA_SOURCE_DIR) + "/tests/fdisk/lvmtext/vg_full.txt");
    std::stringstream text;
    text << in.rdbuf();
    const char* ids[2] = {"SM3AFyTgo1hFIwuSyRgaE2jS2bUozvNy", "pUn2GiOfeKrfeimiKhUxsyPWV6YoF8CQ"};
    for (int i = 0; i < 2; ++i) {
        std::string image = folder + "/lvm" + std::to_string(i) + ".img";
        MustRun({"truncate", "-s", "8M", image});
        LvmPvLayout layout;
        layout.pvId = ids[i];
        layout.deviceSize = 8 << 20;
        WriteLvmLabel(image, 0, layout);
        WriteLvmMetadata(image, 0, 4096, (1u << 20) - 4096, text.str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seed-writer FOLDER\n");
        return 2;
    }
    WriteLdm(argv[1]);
    WriteSco(argv[1]);
    WriteLvm(argv[1]);
    return 0;
}
