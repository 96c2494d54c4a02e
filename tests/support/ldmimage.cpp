// The dynamic-disk generator: bytes written by hand, field by field, in the shortest
// variable-length forms Windows writes.
#include "ldmimage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support.h"

namespace support {

namespace {

using Bytes = std::vector<u8>;

// Builds the sectors of a dynamic disk in memory and lays volume contents over the finished
// images. WriteLdmDisks turns the group description into records, BuildSlots cuts these into
// numbered slots, and each present disk gets the same slots beside its own headers.
// WriteLdmVolume, ReadLdmVolume and LdmParityConsistent load the images through Images and share
// MapSector and MapColumn, so writing and reading agree on where a sector lies. The disks must be
// written before a volume is laid out, because the volume functions work on existing image files.
void PutBe(u8* p, u64 v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<u8>(v);
        v >>= 8;
    }
}

void AddBe(Bytes& b, u64 v, int n) {
    size_t at = b.size();
    b.resize(at + n);
    PutBe(b.data() + at, v, n);
}

// Writes a length byte and then only the significant bytes: 0x1234 becomes 02 12 34, and 0 becomes
// a single 00 with no bytes after it.
void AddVar(Bytes& b, u64 v) {
    int n = 0;
    for (u64 x = v; x != 0; x >>= 8) ++n;
    b.push_back(static_cast<u8>(n));
    AddBe(b, v, n);
}

// The length goes into one byte, so the text must not be longer than 255 characters.
void AddText(Bytes& b, const std::string& s) {
    b.push_back(static_cast<u8>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// A fixed-width field without a length byte: shorter text is padded with zeros, longer text is cut
// to n.
void AddRaw(Bytes& b, const std::string& s, size_t n) {
    std::string t = s;
    t.resize(n, '\0');
    b.insert(b.end(), t.begin(), t.end());
}

// The same a and b give the same text, so records and headers can each compute a GUID and still
// agree. Guid(0xA0000001, 1) starts a0000001-0001-4001-8001. The result has 36 characters, the
// length the header fields copy.
std::string Guid(u32 a, u32 b) {
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", a, b & 0xFFFF, 0x4000 | (a & 0xFFF),
             0x8000 | (b & 0x3FFF), static_cast<unsigned long long>(0x1234567890ull + a * 7ull + b));
    return text;
}

// Packs the 32 hex digits into 16 bytes in the order they are written, with no swapping of the
// leading fields.
void AddGuidBytes(Bytes& b, const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
}

struct Record {
    // The low four bits are the kind that LdmFindVblk compares: 0x35 is found as kind 5.
    u8 type;
    // Says which optional fields end the body, so a bit set here and the fields appended must go
    // together.
    u8 flags;
    Bytes body;
};

Record GroupRecord(const LdmGenGroup& g) {
    Record r{0x35, 0, {}};
    // Each body starts with the object id in variable-length form; LdmFindVblk relies on finding
    // it there.
    AddVar(r.body, g.id);
    AddText(r.body, g.name);
    AddText(r.body, LdmGenGroupGuid(g));
    AddBe(r.body, 0, 4);
    AddBe(r.body, 0x10, 8);
    return r;
}

Record DiskRecord(const LdmGenGroup& g, u32 i) {
    Record r{0x34, 0, {}};
    AddVar(r.body, g.disks[i].id);
    AddText(r.body, g.disks[i].name);
    AddText(r.body, LdmGenDiskGuid(g, i));
    AddText(r.body, "");
    AddBe(r.body, 0, 4);
    AddBe(r.body, 0x10, 8);
    return r;
}

Record VolumeRecord(const LdmGenVolume& v, u32 number) {
    Record r{0x51, 0, {}};
    AddVar(r.body, v.id);
    AddText(r.body, v.name);
    AddText(r.body, v.type);
    AddText(r.body, "");
    AddRaw(r.body, "ACTIVE", 14);
    r.body.push_back(v.type == "raid5" ? 4 : 3);
    AddVar(r.body, number);  // the volume number, one byte long
    AddBe(r.body, 0, 4);
    // The number of plex records that name this volume as their parent; WriteLdmDisks emits
    // exactly these after the volume.
    AddVar(r.body, v.plexes.size());
    AddBe(r.body, 0x10, 8);
    AddBe(r.body, 0, 8);
    AddVar(r.body, v.size);
    AddVar(r.body, 0);
    AddBe(r.body, v.partitionType, 4);
    AddGuidBytes(r.body, Guid(0xB0000000u + static_cast<u32>(v.id), 0x51));
    return r;
}

Record PlexRecord(const LdmGenPlex& p, const LdmGenVolume& v) {
    // Flag 0x10 announces the stripe size and column count at the end of the body. A concatenated
    // plex (type 2) has neither.
    Record r{0x32, static_cast<u8>(p.type == 2 ? 0 : 0x10), {}};
    AddVar(r.body, p.id);
    AddText(r.body, p.name);
    AddText(r.body, "ACTIVE");
    r.body.push_back(p.type);
    AddBe(r.body, 0, 4);
    AddVar(r.body, p.parts.size());
    AddBe(r.body, 0x10, 8);
    AddBe(r.body, 0, 8);
    // Children point to their parent by object id, not by position, so ids must be unique within
    // the group.
    AddVar(r.body, v.id);
    AddVar(r.body, 0);
    if (r.flags & 0x10) {
        AddVar(r.body, p.stripe);
        AddVar(r.body, p.columns);
    }
    return r;
}

Record PartRecord(const LdmGenGroup& g, const LdmGenPart& part, const LdmGenPlex& p) {
    // The condition reads as (columnField or not concatenated): striped and RAID-5 parts carry
    // their column index in any case, concatenated ones only on request.
    Record r{0x33, static_cast<u8>(part.columnField || p.type != 2 ? 0x08 : 0), {}};
    AddVar(r.body, part.id);
    AddText(r.body, part.name);
    AddBe(r.body, 0, 4);
    AddBe(r.body, 0x10, 8);
    AddBe(r.body, part.start, 8);
    AddBe(r.body, part.volumeOffset, 8);
    AddVar(r.body, part.size);
    AddVar(r.body, p.id);
    // The description refers to the disk by index, but the record stores that disk's object id. An
    // index outside the group throws.
    AddVar(r.body, g.disks.at(part.disk).id);
    if (r.flags & 0x08) AddVar(r.body, part.column);
    return r;
}

// The VBLK slots of the records (each slot vblkSize bytes, sequence numbers from 4).
Bytes BuildSlots(const LdmGenGroup& g, const std::vector<Record>& records) {
    const u32 size = g.vblkSize;
    std::vector<Bytes> slots;
    std::vector<Bytes> deferred;
    u32 group = 0;
    for (const Record& r : records) {
        ++group;
        // The first fragment loses 24 bytes to headers, later ones 16, so vblkSize must be greater
        // than 24.
        const u32 firstRoom = size - 24, room = size - 16;
        u32 count = 1;
        // Rounds the remainder up to whole slots. With 128-byte slots the rooms are 104 and 112: a
        // 300-byte body leaves 196, which needs 2 more, so count is 3 and the pieces are 104, 112
        // and 84 bytes.
        if (r.body.size() > firstRoom) count += static_cast<u32>((r.body.size() - firstRoom + room - 1) / room);
        size_t at = 0;
        for (u32 k = 0; k < count; ++k) {
            Bytes s(size, 0);
            memcpy(s.data(), "VBLK", 4);
            // All fragments of a record share the group number, and with k and count a reader can
            // join them wherever they lie.
            PutBe(&s[8], group, 4);
            PutBe(&s[12], k, 2);
            PutBe(&s[14], count, 2);
            size_t from = k == 0 ? 24 : 16;
            if (k == 0) {
                PutBe(&s[16], 0, 2);
                s[18] = r.flags;
                s[19] = r.type;
                // The full body length, not the share held by this fragment.
                PutBe(&s[20], r.body.size(), 4);
            }
            size_t n = std::min<size_t>(size - from, r.body.size() - at);
            memcpy(&s[from], r.body.data() + at, n);
            at += n;
            // Deferred fragments are collected in reverse, so after the first fragments of all
            // records come the later ones, last record first. Joining by adjacency or by slot
            // order then fails.
            if (k > 0 && g.scatterFragments) deferred.insert(deferred.begin(), s);
            else slots.push_back(s);
        }
    }
    for (Bytes& s : deferred) slots.push_back(s);
    std::vector<u32> empty = g.emptySlots;
    // Going from the highest index down keeps the lower indexes valid, since an insertion moves
    // only the slots behind it. An index past the end is clamped to the end.
    std::sort(empty.rbegin(), empty.rend());
    for (u32 at : empty) {
        Bytes blank(size, 0);
        if (!g.zeroEmptySlots) memcpy(blank.data(), "VBLK", 4);
        slots.insert(slots.begin() + std::min<size_t>(at, slots.size()), blank);
    }
    Bytes out;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i][0] == 0) {  // an all-zero slot stays all zero
            out.insert(out.end(), slots[i].begin(), slots[i].end());
            continue;
        }
        // Numbers are given only now, after scattering and blank insertion, so they follow the
        // final position. All-zero slots get none but still use up their number.
        PutBe(&slots[i][4], 4 + i, 4);
        out.insert(out.end(), slots[i].begin(), slots[i].end());
    }
    return out;
}

void WriteImage(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The buffer starts as zeros and a short read leaves the rest so. A range past the end of the
// image thus reads as zeros instead of failing.
std::string ReadImage(const std::string& path, u64 offset, size_t n) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

// The images held in memory while a volume is laid out or read back.
struct Images {
    explicit Images(const std::vector<std::string>& paths, const LdmGenGroup& g) : paths(paths) {
        for (size_t i = 0; i < paths.size(); ++i) {
            // A missing disk keeps an empty entry, so that indexes into data still match the
            // group's disk indexes. Save skips such entries and At throws on them.
            if (i < g.disks.size() && !g.disks[i].present) {
                data.emplace_back();
                continue;
            }
            std::ifstream f(paths[i], std::ios::binary | std::ios::ate);
            std::string bytes(static_cast<size_t>(f.tellg()), '\0');
            f.seekg(0);
            f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            data.push_back(std::move(bytes));
        }
    }
    void Save() {
        for (size_t i = 0; i < paths.size(); ++i)
            if (!data[i].empty()) {
                std::ofstream out(paths[i], std::ios::binary | std::ios::trunc);
                out.write(data[i].data(), static_cast<std::streamsize>(data[i].size()));
                if (!out) throw std::runtime_error("cannot write " + paths[i]);
            }
    }
    // Returns a pointer to one whole 512-byte sector; callers must not copy more than that through
    // it.
    char* At(u32 disk, u64 sector) {
        if ((sector + 1) * 512 > data.at(disk).size()) throw std::runtime_error("sector outside the image");
        return &data[disk][sector * 512];
    }
    std::vector<std::string> paths;
    std::vector<std::string> data;
};

// The disk and sector of a volume sector in one plex; false for a sector no part holds.
struct Place {
    u32 disk;
    // Counted from the start of the image, with the logical disk start already added.
    u64 sector;
};

// The offset counts within the column, or within the whole volume for a concatenated plex, whose
// parts are told apart by volumeOffset alone. A part with start 100 and volumeOffset 1000 puts
// offset 1010 at sector 63 + 100 + 10 = 173.
bool MapColumn(const LdmGenPlex& p, u32 column, u64 offset, Place* place) {
    for (const LdmGenPart& part : p.parts) {
        if (part.column != column && p.type != 2) continue;
        if (offset >= part.volumeOffset && offset < part.volumeOffset + part.size) {
            *place = {part.disk, kLdmLogicalStart + part.start + offset - part.volumeOffset};
            return true;
        }
    }
    return false;
}

bool MapSector(const LdmGenPlex& p, u64 sector, Place* place) {
    if (p.type == 2) return MapColumn(p, 0, sector, place);
    // Both values must be nonzero, and RAID-5 needs at least two columns because rows are found by
    // dividing by n - 1.
    const u64 sb = p.stripe, n = p.columns, stripe = sector / sb, in = sector % sb;
    // With 128-sector stripes and 3 columns, sector 1000 is in stripe 7 at 104, which gives column
    // 1 and offset 2 * 128 + 104 = 360.
    if (p.type == 1) return MapColumn(p, static_cast<u32>(stripe % n), (stripe / n) * sb + in, place);
    // A RAID-5 row holds n - 1 data stripes. Stripe 7 of 3 columns is in row 3, column 1. Taking
    // the column as stripe % n steps over the parity, which moves back one column per row: row 0
    // has data in columns 0 and 1, row 1 in 2 and 0.
    const u64 row = stripe / (n - 1);
    return MapColumn(p, static_cast<u32>(stripe % n), row * sb + in, place);
}

}  // namespace

std::string LdmGenGroupGuid(const LdmGenGroup& group) { return Guid(0xA0000000u + static_cast<u32>(group.id), 1); }

std::string LdmGenDiskGuid(const LdmGenGroup& group, u32 disk) {
    return Guid(0xD0000000u + static_cast<u32>(group.id) * 16 + disk, 2 + disk);
}

std::string LdmPattern(size_t n, u32 seed) {
    std::string s(n, '\0');
    // Adding 1 gives seed 0 a nonzero state; the xor-shift steps below would never leave zero.
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}

void WriteLdmDisks(const LdmGenGroup& g, const std::vector<std::string>& images) {
    std::vector<Record> records;
    records.push_back(GroupRecord(g));
    // Missing disks get a record too, so the present disks still describe the whole group.
    for (u32 i = 0; i < g.disks.size(); ++i) records.push_back(DiskRecord(g, i));
    u32 number = 0;
    for (const LdmGenVolume& v : g.volumes) {
        records.push_back(VolumeRecord(v, ++number));
        for (const LdmGenPlex& p : v.plexes) {
            records.push_back(PlexRecord(p, v));
            for (const LdmGenPart& part : p.parts) records.push_back(PartRecord(g, part, p));
        }
    }
    const Bytes slots = BuildSlots(g, records);
    const u64 vmdbSectors = 1481;
    // One sector of the area goes to the VMDB header, which leaves 1480 for slots, or 5920 slots
    // of 128 bytes. Past that the slots would run into the log area that follows.
    if (512 + slots.size() > vmdbSectors * 512) throw std::runtime_error("database too big");
    u32 volumes = 0, plexes = 0, parts = 0;
    for (const LdmGenVolume& v : g.volumes) {
        ++volumes;
        for (const LdmGenPlex& p : v.plexes) {
            ++plexes;
            parts += static_cast<u32>(p.parts.size());
        }
    }
    for (u32 i = 0; i < g.disks.size(); ++i) {
        const LdmGenDisk& d = g.disks[i];
        if (!d.present) continue;
        // For 16384 sectors the configuration area starts at 14336, or at 14303 on a GPT disk,
        // which keeps 33 sectors for its backup table.
        const u64 n = d.sectors, config = LdmGenConfigStart(g, n);
        Bytes img(n * 512, 0);
        // MBR: 0x42 entries, by default one from the logical disk start to the end.
        u8* mbr = img.data();
        std::vector<std::pair<u64, u64>> entries = d.mbrEntries;
        if (entries.empty()) entries.push_back({kLdmLogicalStart, n - kLdmLogicalStart});
        // An MBR has room for four entries, so further ones are dropped. GPT disks get none here,
        // as sgdisk writes their first sector.
        for (size_t k = 0; k < entries.size() && k < 4 && !g.gpt; ++k) {
            u8* e = mbr + 446 + 16 * k;
            e[0] = 0;
            e[1] = 1; e[2] = 1; e[3] = 0;
            e[4] = 0x42;
            e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
            const u32 lba = static_cast<u32>(entries[k].first), count = static_cast<u32>(entries[k].second);
            // MBR numbers are little-endian, unlike the big-endian LDM fields. The plain copy
            // relies on a little-endian host.
            memcpy(e + 8, &lba, 4);
            memcpy(e + 12, &count, 4);
        }
        if (!g.gpt) {
            PutBe(mbr + 440, 0x4C444D00u + i, 4);
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
        }
        // PRIVHEAD, version 2.12.
        u8 ph[512] = {};
        memcpy(ph, "PRIVHEAD", 8);
        PutBe(ph + 12, 2, 2);
        PutBe(ph + 14, 12, 2);
        PutBe(ph + 16, 0x01D0000000000000ull, 8);
        PutBe(ph + 24, 1, 8);
        PutBe(ph + 32, 0x7FF, 8);
        PutBe(ph + 40, 0x740, 8);
        const std::string diskGuid = LdmGenDiskGuid(g, i), groupGuid = LdmGenGroupGuid(g);
        memcpy(ph + 48, diskGuid.data(), 36);
        const std::string host = Guid(0xC0000001u, 9);
        memcpy(ph + 112, host.data(), 36);
        memcpy(ph + 176, groupGuid.data(), 36);
        // The name field ends where the sector size at 271 begins: 240 + 31 = 271.
        memcpy(ph + 240, g.name.data(), std::min<size_t>(g.name.size(), 31));
        PutBe(ph + 271, 512, 4);
        PutBe(ph + 283, kLdmLogicalStart, 8);
        // The logical disk runs up to the configuration area: 14336 - 63 = 14273 sectors in the
        // 16384-sector example.
        PutBe(ph + 291, config - kLdmLogicalStart, 8);
        PutBe(ph + 299, config, 8);
        PutBe(ph + 307, kLdmConfigSize, 8);
        PutBe(ph + 315, 2, 8);
        PutBe(ph + 323, 1, 8);
        PutBe(ph + 331, 1, 4);
        PutBe(ph + 335, 1, 4);
        PutBe(ph + 339, vmdbSectors, 8);
        PutBe(ph + 347, 224, 8);
        u32 sum = 0;
        // The sum leaves out its own four bytes at 8 to 11. It must be taken after all other
        // fields are set, and any field added later belongs above this loop.
        for (int k = 0; k < 512; ++k)
            if (k < 8 || k > 11) sum += ph[k];
        PutBe(ph + 8, sum, 4);
        // A GPT disk has copies in the first and last sector of the configuration area. An MBR
        // disk has them at 6, n - 1 and n - 192, the last being 1856 sectors into the area and so
        // behind the log, which ends at 17 + 1481 + 224 = 1722.
        const std::vector<u64> copies = g.gpt ? std::vector<u64>{config, config + kLdmConfigSize - 1}
                                              : std::vector<u64>{6, n - 1, n - 192};
        for (u64 at : copies) memcpy(&img[at * 512], ph, 512);
        // TOCBLOCKs at the configuration start + 1 and + 2, and before the last sector.
        u8 toc[512] = {};
        memcpy(toc, "TOCBLOCK", 8);
        PutBe(toc + 12, 1, 8);
        memcpy(toc + 36, "config", 6);
        PutBe(toc + 46, kLdmVmdbOffset, 8);
        PutBe(toc + 54, vmdbSectors, 8);
        memcpy(toc + 70, "log", 3);
        PutBe(toc + 80, kLdmVmdbOffset + vmdbSectors, 8);
        PutBe(toc + 88, 224, 8);
        const u64 end = config + kLdmConfigSize;
        // The very last sector, end - 1, is left out because it holds a private header copy.
        for (u64 at : {config + 1, config + 2, end - 2, end - 3}) memcpy(&img[at * 512], toc, 512);
        // VMDB header and the slots.
        u8* vm = &img[(config + kLdmVmdbOffset) * 512];
        memcpy(vm, "VMDB", 4);
        // The sequence number after the last slot's, as the slots are numbered from 4.
        PutBe(vm + 4, 4 + slots.size() / g.vblkSize, 4);
        PutBe(vm + 8, g.vblkSize, 4);
        PutBe(vm + 12, 512, 4);
        PutBe(vm + 16, 1, 2);
        PutBe(vm + 18, 4, 2);
        PutBe(vm + 20, 10, 2);
        memcpy(vm + 22, g.name.data(), std::min<size_t>(g.name.size(), 31));
        memcpy(vm + 53, groupGuid.data(), 36);
        PutBe(vm + 117, 0x10, 8);
        PutBe(vm + 125, 0x10, 8);
        const u32 counts[4] = {volumes, plexes, parts, static_cast<u32>(g.disks.size())};
        // The same four counts are stored twice, 28 bytes apart, and must match the records
        // written.
        for (int k = 0; k < 4; ++k) {
            PutBe(vm + 133 + 4 * k, counts[k], 4);
            PutBe(vm + 133 + 28 + 4 * k, counts[k], 4);
        }
        memcpy(vm + 512, slots.data(), slots.size());
        WriteImage(images.at(i), img);
        // sgdisk edits the file in place, so it must run after WriteImage, which truncates. The
        // alignment of 1 keeps the data partition at sector 63 instead of a rounded start.
        if (g.gpt) {
            // Only the table's own sectors are written: the first 34 and the last 33.
            MustRun({"sgdisk", "-a", "1", "-n", "1:63:" + std::to_string(config - 1), "-t",
                     "1:AF9B60A0-1431-4F62-BC68-3311714A69AD", "-c", "1:LDM data partition", "-n",
                     "2:" + std::to_string(config) + ":" + std::to_string(end - 1), "-t",
                     "2:5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "-c", "2:LDM metadata partition", images.at(i)});
        }
    }
}

void WriteLdmVolume(const LdmGenGroup& g, const LdmGenVolume& v, const std::vector<std::string>& images,
                    const std::string& content) {
    if (content.size() != v.size * 512) throw std::runtime_error("content size");
    Images disks(images, g);
    for (const LdmGenPlex& p : v.plexes) {
        for (u64 s = 0; s < v.size; ++s) {
            Place at;
            if (!MapSector(p, s, &at)) continue;
            // Sectors on missing disks are skipped rather than refused, so a volume can be laid
            // out with a disk absent.
            if (!g.disks[at.disk].present) continue;
            memcpy(disks.At(at.disk, at.sector), content.data() + s * 512, 512);
        }
        if (p.type != 3) continue;
        // Parity: per row, the XOR of the row's data chunks, in the row's parity column.
        const u64 n = p.columns, sb = p.stripe, dataStripes = (v.size + sb - 1) / sb;
        // Rounds up, so a partly filled last row gets parity too: 1000 sectors in 128-sector
        // stripes are 8 data stripes, which make 4 rows with 3 columns.
        const u64 rows = (dataStripes + n - 2) / (n - 1);
        for (u64 row = 0; row < rows; ++row) {
            // Parity starts in the last column and moves back by one per row: 2, 1, 0, 2 for 3
            // columns.
            const u32 parity = static_cast<u32>((n - 1) - row % n);
            for (u64 in = 0; in < sb; ++in) {
                std::string x(512, '\0');
                for (u64 j = 0; j < n - 1; ++j) {
                    const u64 stripe = row * (n - 1) + j, sector = stripe * sb + in;
                    // Sectors past the end of the volume count as zeros in the XOR.
                    if (sector >= v.size) continue;
                    // Parity comes from the content, not from the images, so it also covers data
                    // whose disk is missing.
                    for (int b = 0; b < 512; ++b) x[b] = static_cast<char>(x[b] ^ content[sector * 512 + b]);
                }
                Place at;
                if (!MapColumn(p, parity, row * sb + in, &at) || !g.disks[at.disk].present) continue;
                memcpy(disks.At(at.disk, at.sector), x.data(), 512);
            }
        }
    }
    disks.Save();
}

std::string ReadLdmVolume(const LdmGenGroup& g, const LdmGenVolume& v, const std::vector<std::string>& images,
                          u32 plex) {
    std::string out(v.size * 512, '\0');
    Images disks(images, g);
    const LdmGenPlex& p = v.plexes.at(plex);
    for (u64 s = 0; s < v.size; ++s) {
        Place at;
        // Sectors that no part holds or whose disk is missing stay zero; nothing is rebuilt from
        // parity or from another plex.
        if (!MapSector(p, s, &at) || !g.disks[at.disk].present) continue;
        memcpy(&out[s * 512], disks.At(at.disk, at.sector), 512);
    }
    return out;
}

bool LdmParityConsistent(const LdmGenGroup& g, const LdmGenVolume& v, const std::vector<std::string>& images,
                         u32 plex) {
    Images disks(images, g);
    const LdmGenPlex& p = v.plexes.at(plex);
    const u64 n = p.columns, sb = p.stripe, rows = (v.size + sb - 1) / sb / (n - 1);
    for (u64 row = 0; row < rows; ++row) {
        for (u64 in = 0; in < sb; ++in) {
            std::string x(512, '\0');
            // Data and parity of a row together XOR to zero, so all columns are mixed alike and
            // the parity column need not be known. Every disk must be present, since At throws on
            // a missing one.
            for (u32 c = 0; c < n; ++c) {
                Place at;
                if (!MapColumn(p, c, row * sb + in, &at)) return false;
                const char* bytes = disks.At(at.disk, at.sector);
                for (int b = 0; b < 512; ++b) x[b] = static_cast<char>(x[b] ^ bytes[b]);
            }
            if (x != std::string(512, '\0')) return false;
        }
    }
    return true;
}

u64 LdmFindVblk(const std::string& image, u64 sectors, u8 kind, u64 objectId) {
    // Uses the MBR layout, with the configuration area in the last 2048 sectors.
    const u64 base = (LdmConfigStart(sectors) + kLdmVmdbOffset) * 512;
    std::string head = ReadImage(image, base, 512);
    const u32 size = (static_cast<u8>(head[8]) << 24) | (static_cast<u8>(head[9]) << 16) |
                     (static_cast<u8>(head[10]) << 8) | static_cast<u8>(head[11]);
    // The slots of the VMDB area (1481 sectors, its header sector first).
    const u64 slots = size != 0 ? 1480 * 512 / size : 0;
    for (u64 at = base + 512, i = 0; i < slots; at += size, ++i) {
        std::string s = ReadImage(image, at, size);
        if (s.compare(0, 4, "VBLK") != 0) continue;  // an empty slot
        // Bytes 12 and 13 hold the fragment index. Only fragment 0 carries the type and the start
        // of the body, so later fragments are passed over.
        if (s[12] != 0 || s[13] != 0 || (static_cast<u8>(s[19]) & 0x0F) != kind) continue;
        // The object id opens the body: its length at 24, then its bytes, most significant first.
        const u8 n = static_cast<u8>(s[24]);
        u64 id = 0;
        for (u8 k = 0; k < n; ++k) id = (id << 8) | static_cast<u8>(s[25 + k]);
        if (id == objectId) return at;
    }
    return 0;
}

}  // namespace support
