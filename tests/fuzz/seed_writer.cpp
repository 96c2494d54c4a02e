// Writes the disks of the partition library's seed corpus that no tool here makes: the
// dynamic-disk tests' standard three-disk group (ldm0-2.img), an MBR disk with an SCO
// division table (sco.img) and two LVM2 physical volumes of one volume group
// (lvm0-1.img). make_seeds.py turns them into seeds.
//
// usage: fuzz-seed-writer FOLDER
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fdisk/ldm_fixture.h"
#include "support/ldmimage.h"
#include "support/lvmimage.h"
#include "support/scoimage.h"
#include "support/support.h"

namespace {

using namespace support;

void WriteLdm(const std::string& folder) {
    LdmGenGroup g = ldmtest::StandardGroup();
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
