// ledra-img parts IMAGE...: the partition library's item tree over the images, one line
// per item, children indented below their parent.
//
//   computer slots=1
//     mbr-disk disk=0 sectors=131072 sector-size=512 signature=0x1a2b3c4d
//       primary #1 slot=0 start=1048576 length=8388608 type=0x83 boot=0
//       free start=9437184 length=... (a gap: the items a create would take)
//       extended slot=1 start=... length=... type=0x05
//         logical #5 start=... length=... type=0x83
//     gpt-disk disk=1 ... disk-id=... usable-start=... usable-length=... retained=0
//       gpt #1 start=... length=... type=<guid> id=<guid> attributes=0x... name="..."
//     apt-disk disk=2 ... map-disk-size=...
//       apt #2 start=... length=... type="Apple_HFS" name="..."
//       sco start=... length=... type=0x63 boot=0 division-offset=16002
//         slice 0 start=10 size=1000 fs="HTFS" name="root" (sizes in 1024-byte blocks)
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "ledra-img/command.h"
#include "ledra-img/volume.h"

namespace ledraimg {

// The line of an LVM2 item, or "" for another kind (lvm.cpp).
std::string DescribeLvmItem(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
// The line of a dynamic-disk item, or "" for another kind (dynamic.cpp).
std::string DescribeDynItem(const fdisk::FDISK_ITEM_INFO& info);

namespace {

// Prints the first three fields as whole numbers and the last eight bytes one by one, split after
// the second. The result is 32 hex digits and 4 dashes, so 36 characters and the terminator fit in
// the 40-byte buffer.
std::string GuidText(const fdisk::GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return text;
}

// Compares all 16 bytes, so one nonzero byte anywhere makes the GUID count as set. DescribeItem
// uses this on the partition type to tell a GPT gap from a partition.
bool IsZero(const fdisk::GUID& g) {
    const u8* b = reinterpret_cast<const u8*>(&g);
    for (int i = 0; i < 16; ++i)
        if (b[i] != 0) return false;
    return true;
}

std::string NameText(const char16_t* name, size_t units) {
    std::string out;
    for (size_t i = 0; i < units && name[i] != 0; ++i) {
        char16_t c = name[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return out;
}

// A fixed-width 8-bit text, up to its first 0, with unprintable bytes escaped.
std::string FixedText(const char* text, size_t width) {
    std::string out;
    for (size_t i = 0; i < width && text[i] != 0; ++i) {
        // The unsigned cast matters where char is signed: byte 0xC3 would otherwise be negative
        // and print as \xffffffc3, cut short by the 8-byte buffer, instead of \xc3.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string DriveText(const fdisk::FDISK_DRIVE_INFO& d) {
    char text[128];
    std::snprintf(text, sizeof text, "disk=%u sectors=%" PRIu64 " sector-size=%u", d.DiskNumber,
                  d.TotalSectors, d.BytesPerSector);
    return text;
}

// Also used for gaps, whose type is 0: they get only start and length, since type and boot mean
// nothing there. The first part is copied into out before text is reused for the second.
std::string MbrEntryText(const fdisk::PARTITION_INFORMATION& e) {
    char text[160];
    std::snprintf(text, sizeof text, "start=%" PRId64 " length=%" PRId64, e.StartingOffset, e.PartitionLength);
    std::string out = text;
    if (e.PartitionType != 0) {
        std::snprintf(text, sizeof text, " type=0x%02x boot=%u", e.PartitionType, e.BootIndicator);
        out += text;
    }
    return out;
}

}  // namespace

// One line describing an item (without indentation).
std::string DescribeItem(fdisk::IFDiskItem* item) {
    fdisk::FDISK_ITEM_INFO info;
    u32 returned = 0;
    // The query takes no input and fills info, which is uninitialized until then, so nothing may
    // read it before the status is checked.
    u32 status = item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
    char text[256];
    // A failed query still yields a line with the status in it, so one unreadable item does not
    // stop the rest of the tree from being printed.
    if (status != TARN_OK) {
        std::snprintf(text, sizeof text, "item (no information: 0x%08X)", status);
        return text;
    }
    // ItemKind decides which member of info is read below; each case touches only the member that
    // belongs to its kind.
    switch (info.ItemKind) {
        case FDISK_ITEM_COMP:
            std::snprintf(text, sizeof text, "computer slots=%u", info.Comp.DiskSlotCount);
            return text;
        case FDISK_ITEM_MBR_DISK:
            std::snprintf(text, sizeof text, " signature=0x%08x", info.MbrDisk.Signature);
            return "mbr-disk " + DriveText(info.MbrDisk.Drive) + text;
        case FDISK_ITEM_MBR_PRIMARY:
        case FDISK_ITEM_MBR_EXTENDED:
        case FDISK_ITEM_MBR_LOGICAL: {
            const fdisk::PARTITION_INFORMATION& e = info.MbrPart.Entry;
            // Tested before the kind is named, so a gap prints as "free" whether it was reported
            // as primary, extended or logical.
            if (e.PartitionType == 0) return "free " + MbrEntryText(e);
            std::string head = info.ItemKind == FDISK_ITEM_MBR_PRIMARY    ? "primary"
                               : info.ItemKind == FDISK_ITEM_MBR_EXTENDED ? "extended"
                                                                           : "logical";
            // The number is left out when it is 0, and the slot is left out for logical
            // partitions. A primary with number 1 in slot 0 starts "primary #1 slot=0", an
            // extended one with number 0 in slot 1 starts "extended slot=1", and a logical one
            // with number 5 is just "logical #5".
            if (e.PartitionNumber != 0) head += " #" + std::to_string(e.PartitionNumber);
            if (info.ItemKind != FDISK_ITEM_MBR_LOGICAL) head += " slot=" + std::to_string(info.MbrPart.SlotIndex);
            return head + " " + MbrEntryText(e);
        }
        case FDISK_ITEM_GPT_DISK:
            std::snprintf(text, sizeof text, " usable-start=%" PRId64 " usable-length=%" PRId64 " entries=%u retained=%u",
                          info.GptDisk.Gpt.StartingUsableOffset, info.GptDisk.Gpt.UsableLength,
                          info.GptDisk.Gpt.MaxPartitionCount, info.GptDisk.Retained);
            return "gpt-disk " + DriveText(info.GptDisk.Drive) + " disk-id=" + GuidText(info.GptDisk.Gpt.DiskId) + text;
        case FDISK_ITEM_GPT_PART: {
            const fdisk::PARTITION_INFORMATION_EX& e = info.GptPart;
            std::snprintf(text, sizeof text, "start=%" PRId64 " length=%" PRId64, e.StartingOffset, e.PartitionLength);
            // At this point text holds only start and length, which is all a gap shows; the
            // number, ids, attributes and name are added only for a real partition.
            if (IsZero(e.Gpt.PartitionType)) return std::string("free ") + text;
            char attributes[32];
            std::snprintf(attributes, sizeof attributes, "0x%016" PRIx64, e.Gpt.Attributes);
            return "gpt #" + std::to_string(e.PartitionNumber) + " " + text + " type=" +
                   GuidText(e.Gpt.PartitionType) + " id=" + GuidText(e.Gpt.PartitionId) +
                   " attributes=" + attributes + " name=\"" + NameText(e.Gpt.Name, 36) + "\"";
        }
        case FDISK_ITEM_APT_DISK:
            std::snprintf(text, sizeof text, " map-disk-size=%" PRIu64, info.AptDisk.MapDiskSize);
            return "apt-disk " + DriveText(info.AptDisk.Drive) + text;
        case FDISK_ITEM_APT_PART: {
            const fdisk::PARTITION_INFORMATION_EX& e = info.AptPart;
            std::snprintf(text, sizeof text, "start=%" PRId64 " length=%" PRId64, e.StartingOffset, e.PartitionLength);
            // The style is checked first, so the Apt fields are read only when the entry really is
            // of that style. Comparing 11 bytes takes in the terminator after the 10 letters of
            // "Apple_Free", so a longer type that merely begins with those letters is not taken
            // for a gap.
            if (e.PartitionStyle != fdisk::PARTITION_STYLE_APT || std::memcmp(e.Apt.Type, "Apple_Free", 11) == 0)
                return std::string("free ") + text;
            return "apt #" + std::to_string(e.PartitionNumber) + " " + text + " type=\"" +
                   FixedText(e.Apt.Type, 32) + "\" name=\"" + FixedText(e.Apt.Name, 32) + "\"";
        }
        case FDISK_ITEM_SCO:
            std::snprintf(text, sizeof text, " division-offset=%u", info.Sco.DivisionOffset);
            return "sco " + MbrEntryText(info.Sco.Entry) + text;
        case FDISK_ITEM_SCO_SLICE:
            std::snprintf(text, sizeof text, "slice %u start=%u size=%u", info.ScoSlice.Index, info.ScoSlice.Start,
                          info.ScoSlice.Size);
            // The widths 4 and 6 bound the reads, so a file system tag or name that fills its
            // field needs no terminating 0.
            return std::string(text) + " fs=\"" + FixedText(info.ScoSlice.Fs, 4) + "\" name=\"" +
                   FixedText(info.ScoSlice.Name, 6) + "\"";
        default: {
            // Kinds not handled above are offered to the LVM2 describer and then to the
            // dynamic-disk one; an empty string means "not mine" and passes the item on. If both
            // decline, the bare kind number is printed, so an unknown item still gets its line.
            std::string lvm = DescribeLvmItem(item, info);
            if (!lvm.empty()) return lvm;
            std::string dynamic = DescribeDynItem(info);
            if (!dynamic.empty()) return dynamic;
            std::snprintf(text, sizeof text, "item kind=%u", info.ItemKind);
            return text;
        }
    }
}

// Prints item, then its whole subtree, then moves to the next sibling, so children appear directly
// under their parent. A null item ends both the loop and the recursion, which makes a childless
// item or an empty list harmless.
static void PrintTree(fdisk::IFDiskItem* item, int depth, std::FILE* out) {
    for (; item != nullptr; item = item->GetNextSibling()) {
        // The %*s pads an empty string to depth * 2 columns: depth 1 gives two spaces, depth 2
        // gives four.
        std::fprintf(out, "%*s%s\n", depth * 2, "", DescribeItem(item).c_str());
        PrintTree(item->GetFirstChild(), depth + 1, out);
    }
}

// Opens all images as one disk set, then prints the item tree from its root. Returns 2 for missing
// arguments, 0 once the tree is printed, and otherwise a failure code.
int PartsCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: ledra-img parts IMAGE...\n");
        return 2;
    }
    host::CHost host;
    // Declared after host, which it is opened with, so it is destroyed first. The item pointers
    // used below come from this set, so it has to stay alive until printing is done.
    CDiskSet disks;
    std::string error;
    u32 status = TARN_OK;
    if (!disks.Open(options, args, host, &error, &status)) {
        // Open fails in two ways: with a status, which Fail reports along with the text, or with
        // the status still TARN_OK, when the text alone explains the problem.
        if (status != TARN_OK) return Fail(error, status);
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 1;
    }
    fdisk::IFDiskItem* root = disks.Root();
    if (root == nullptr) return Fail("partition library", TARN_ERR_NOT_FOUND);
    // The root is printed on its own because PrintTree would also walk its siblings; its children
    // then start at depth 1.
    std::fprintf(stdout, "%s\n", DescribeItem(root).c_str());
    PrintTree(root->GetFirstChild(), 1, stdout);
    return 0;
}

}  // namespace ledraimg
