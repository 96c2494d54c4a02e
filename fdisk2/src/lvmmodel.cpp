// The builder of the LVM2 volume-group model from the parsed metadata text.
//
// The text is untrusted: every count and extent is range-checked before it sizes an
// array or selects extents, a run of physical extents is given to at most one stripe or
// image, an LV's segments tile its extents without gap or overlap, and the LVs that map
// onto LVs form no loop and nest at most LVM_MAX_LV_DEPTH deep. Anything else makes the
// build fail with TARN_ERR_CORRUPT, and the VG is not used.
#include "lvmmodel.h"

#include "lvmdiscover.h"
#include "trace.h"

namespace fdisk {

namespace {
// Corrupt hands this tag to Report together with the line of the check that failed, so a refused
// group can be traced back to the exact test.
static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmmodel";

// Logical volumes larger than this many sectors (2^63 bytes) are refused, so that byte
// offsets inside them never overflow.
constexpr u64 kMaxLvSectors = u64{1} << 54;
}  // namespace

// Each of the three tables ends with a null word, which is where LvmParseStatusFlags stops its
// search, so an entry placed after it would not be found. The LVM_STATUS_ bits are shared: READ,
// WRITE and PVMOVE mean the same bit for a group and for a volume.
const LvmFlagWord kLvmVgFlags[] = {
    {"EXPORTED", LVM_VG_EXPORTED},   {"RESIZEABLE", LVM_VG_RESIZEABLE},
    {"PARTIAL", LVM_VG_PARTIAL},     {"PVMOVE", LVM_STATUS_PVMOVE},
    {"READ", LVM_STATUS_READ},       {"WRITE", LVM_STATUS_WRITE},
    {"CLUSTERED", LVM_VG_CLUSTERED}, {"SHARED", LVM_VG_SHARED},
    {nullptr, 0},
};
const LvmFlagWord kLvmPvFlags[] = {
    {"ALLOCATABLE", LVM_PV_ALLOCATABLE},
    {"EXPORTED", LVM_PV_EXPORTED},
    {nullptr, 0},
};
// There is no word here for the snapshot, mirror or raid1 bits. Those are derived while the
// segments are parsed, so the text cannot set them directly.
const LvmFlagWord kLvmLvFlags[] = {
    {"READ", LVM_STATUS_READ},      {"WRITE", LVM_STATUS_WRITE},
    {"FIXED_MINOR", LVM_LV_FIXED_MINOR}, {"VISIBLE", LVM_LV_VISIBLE},
    {"PVMOVE", LVM_STATUS_PVMOVE},  {"LOCKED", LVM_LV_LOCKED},
    {"NOTSYNCED", LVM_LV_NOTSYNCED}, {"REBUILD", LVM_LV_REBUILD},
    {nullptr, 0},
};

namespace {

// The position in this list is the policy value that LvmParseAllocPolicy returns and ReadPolicy
// stores, so the order must match the LVM_ALLOC_ constants.
constexpr const char* kPolicies[] = {"contiguous", "cling", "normal", "anywhere", "inherit"};
// The position is the segment type: LvmParseSegmentType returns it and ParseSegment switches on it
// as an LVM_SEG_ value, so a reordered entry would reach the wrong parser. "raid1" is not in the
// list and is recognised separately.
constexpr const char* kSegmentTypes[] = {"error",           "linear",  "mirror", "snapshot",
                                         "snapshot-origin", "striped", "zero"};

u32 TextLength(const char* text) {
    u32 length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

// The lengths are compared first, so the bytes are only read when both texts have them, and a name
// such as "lv1" does not match "lv10". Neither text needs a terminator.
bool SameText(const char* a, u32 aLength, const char* b, u32 bLength) {
    return aLength == bLength && __builtin_memcmp(a, b, aLength) == 0;
}

// No constructor runs: the object starts as zero bytes. The builder relies on this for null links,
// zero counters, a run that starts at extent 0 with no owner, and an unvisited mark.
template <typename T>
T* Allocate(api::IMemoryManager* memory) {
    return static_cast<T*>(memory->Alloc(sizeof(T), TARN_ALLOC_ZERO));
}

// Walks to the tail, so the list keeps the order of the text. The item's own next must be null
// beforehand, or whatever follows it would be joined to the list too.
template <typename T>
void Append(T** head, T* item) {
    while (*head != nullptr) head = &(*head)->next;
    *head = item;
}

// Copies a node's name; false when it is longer than capacity.
bool CopyName(const LVM_CONFIG_NODE* node, char* name, u32 capacity, u32* length) {
    u32 n = LvmNameLength(node);
    // An empty name fails as well, which means that no stored PV or LV name can match an empty
    // search text.
    if (n == 0 || n > capacity) return false;
    __builtin_memcpy(name, node->nameStart, n);
    // The terminator lands at name[n] with n up to capacity, so the array needs capacity + 1
    // bytes.
    name[n] = '\0';
    *length = n;
    return true;
}

// An optional number: absent leaves *value alone; present but no number in range fails.
bool OptionalNumber(const LVM_CONFIG_NODE* first, const char* key, u32* value, bool* present) {
    *present = LvmCfgFindKey(first, key) != nullptr;
    return !*present || LvmCfgGetNumber(first, key, value);
}

// Unlike OptionalNumber this does not report whether the key was there; ParsePv treats a value
// left at 0 as not given.
bool OptionalNumber64(const LVM_CONFIG_NODE* first, const char* key, u64* value) {
    return LvmCfgFindKey(first, key) == nullptr || LvmCfgGetNumber64(first, key, value);
}

// The optional "allocation_policy"; an unknown policy is traced and kept as unknown (it
// only matters to lvm2's allocator).
bool ReadPolicy(const LVM_CONFIG_NODE* first, u32* policy, api::IMemoryManager* memory,
                u32 cookie, const char* owner) {
    // The caller stores its default in *policy before the call, and an absent key keeps it: normal
    // for the group, inherit for a volume.
    const LVM_CONFIG_NODE* node = LvmCfgFindKey(first, "allocation_policy");
    if (node == nullptr) return true;
    const LVM_CONFIG_VALUE* value = LvmCfgGetString(first, "allocation_policy");
    // A key that is there but yields no string is an error, unlike a string with an unknown word,
    // and the callers turn it into a corrupt group.
    if (value == nullptr) return false;
    *policy = LvmParseAllocPolicy(value->start, LvmStringLength(value), memory);
    if (*policy == LVM_ALLOC_UNKNOWN)
        FDiskTrace(cookie, "Unknown allocation policy %.*s of %s ignored.",
                 static_cast<int>(LvmStringLength(value)), value->start, owner);
    return true;
}

// Frees what the LV owns: its segments with their area arrays, and its user records. The LVs, runs
// and segments that these point to belong to other lists and are left alone.
void FreeLv(api::IMemoryManager* memory, LvmLv* lv) {
    LvmSegment* segment = lv->segments;
    while (segment != nullptr) {
        LvmSegment* next = segment->next;
        memory->Free(segment->areas);
        memory->Free(segment);
        segment = next;
    }
    // A user record points at a segment of some other LV, which may already be freed when a whole
    // list is torn down, so user->segment must not be followed here.
    LvmLvUser* user = lv->users;
    while (user != nullptr) {
        LvmLvUser* next = user->next;
        memory->Free(user);
        user = next;
    }
    memory->Free(lv);
}

void FreeLvList(api::IMemoryManager* memory, LvmLv* lv) {
    while (lv != nullptr) {
        LvmLv* next = lv->next;
        FreeLv(memory, lv);
        lv = next;
    }
}

// Fills an LvmVg in stages: header, PVs, LV headers, LV segments, mirror logs, then the graph
// check. Each new object is linked into the group early, so when a stage fails the builder just
// returns and LvmParseVg frees the half-built group in one go. The builder owns nothing itself.
class CVgBuilder {
public:
    explicit CVgBuilder(LvmVg* vg) : m_Vg(vg), m_Memory(vg->memory), m_Cookie(vg->cookie) {}
    u32 Build();

private:
    // The callers pass __LINE__, so each refusal carries its own place in the source.
    u32 Corrupt(u32 line) { return Report(TARN_ERR_CORRUPT, kSourceTag, static_cast<i32>(line)); }
    u32 ParseHeader(const LVM_CONFIG_NODE* first);
    u32 ParsePv(const LVM_CONFIG_NODE* section);
    u32 ParseLvHeader(const LVM_CONFIG_NODE* section);
    u32 ParseLv(LvmLv* lv);
    u32 ParseSegment(LvmLv* lv, const LVM_CONFIG_NODE* section);
    u32 ParseStriped(LvmSegment* segment, const LVM_CONFIG_NODE* first);
    u32 ParseMirror(LvmSegment* segment, const LVM_CONFIG_NODE* first);
    u32 ParseRaid1(LvmSegment* segment, const LVM_CONFIG_NODE* first);
    u32 ParseSnapshot(LvmSegment* segment, const LVM_CONFIG_NODE* first);
    u32 ParseSegmentAreas(LvmSegment* segment, const LVM_CONFIG_NODE* list, u32 count,
                          u32 imageBits);
    u32 ClaimPvArea(LvmPv* pv, u32 first, u32 count, LvmSegment* segment, u32 index,
                    LvmPeArea** run);
    u32 SplitPvArea(LvmPv* pv, LvmPeArea* run, u32 at);
    u32 AddLvUser(LvmLv* lv, LvmSegment* segment);
    u32 CheckLvGraph(LvmLv* lv, u32 depth);
    LvmLv* FindLvByPath(const char* text, u32 length);

    LvmVg* m_Vg;
    api::IMemoryManager* m_Memory;
    u32 m_Cookie;
};

// The order of the stages matters. PV parsing needs the group's id and extent size, segments need
// every PV and every LV name, and the graph can only be walked once all areas are resolved. The
// first failure ends the build.
u32 CVgBuilder::Build() {
    u32 status = TARN_OK;
    u32 line = 0;
    m_Vg->tree = ParseLvmMetadataText(m_Memory, m_Vg->text, m_Vg->textLength, &status, &line);
    if (m_Vg->tree == nullptr) {
        // Running out of memory says nothing about the metadata, so it is kept apart from a syntax
        // error, which makes the group corrupt.
        if (status == TARN_ERR_NO_MEMORY) return FDISK_REPORT(status);
        FDiskTrace(m_Cookie, "Parse error at line %u.", line);
        return Corrupt(__LINE__);
    }
    const LVM_CONFIG_NODE* top = m_Vg->tree;
    const LVM_CONFIG_NODE* contents = LvmCfgFindKey(top, "contents");
    if (contents == nullptr) {
        FDiskTrace(m_Cookie, "missing contents field");
        return Corrupt(__LINE__);
    }
    if (!LvmStringIs(LvmCfgGetString(top, "contents"), "Text Format Volume Group")) {
        FDiskTrace(m_Cookie, "unrecognised contents field");
        return Corrupt(__LINE__);
    }
    if (LvmCfgFindKey(top, "version") == nullptr) {
        FDiskTrace(m_Cookie, "missing version number");
        return Corrupt(__LINE__);
    }
    u32 version = 0;
    if (!LvmCfgGetNumber(top, "version", &version) || version != 1) {
        FDiskTrace(m_Cookie, "unrecognised version number");
        return Corrupt(__LINE__);
    }
    // The group's name is not known in advance: the first top-level node that is a section is
    // taken as the volume group, and the plain keys around it are skipped.
    const LVM_CONFIG_NODE* section = top;
    while (section != nullptr && !section->section) section = section->next;
    if (section == nullptr) {
        FDiskTrace(m_Cookie, "Couldn't find volume group in file.");
        return Corrupt(__LINE__);
    }
    if (!CopyName(section, m_Vg->name, LVM_MAX_NAME, &m_Vg->nameLength)) {
        FDiskTrace(m_Cookie, "Volume group name %.*s is too long.",
                 static_cast<int>(LvmNameLength(section)), section->nameStart);
        return Corrupt(__LINE__);
    }
    // Must come before the PVs, which copy vg->id and multiply their extent count by
    // vg->extentSize.
    status = ParseHeader(section->child);
    if (status != TARN_OK) return status;

    const LVM_CONFIG_NODE* pvs = FindLvmConfigNode(section->child, "physical_volumes");
    if (pvs == nullptr || !pvs->section) {
        FDiskTrace(m_Cookie, "Couldn't find physical volumes of volume group %s.", m_Vg->name);
        return Corrupt(__LINE__);
    }
    for (const LVM_CONFIG_NODE* pv = pvs->child; pv != nullptr; pv = pv->next) {
        // Plain keys between the PV sections are skipped rather than refused.
        if (!pv->section) continue;
        status = ParsePv(pv);
        if (status != TARN_OK) return status;
    }

    // A VG without LVs has no "logical_volumes" section at all.
    const LVM_CONFIG_NODE* lvs = FindLvmConfigNode(section->child, "logical_volumes");
    if (lvs != nullptr) {
        if (!lvs->section) return Corrupt(__LINE__);
        // All headers first, so that segments can name LVs that come later in the text.
        for (const LVM_CONFIG_NODE* lv = lvs->child; lv != nullptr; lv = lv->next) {
            if (!lv->section) continue;
            status = ParseLvHeader(lv);
            if (status != TARN_OK) return status;
        }
        LvmLv* lv = m_Vg->lvs;
        while (lv != nullptr) {
            // Taken before the call because ParseLv may move a snapshot to vg->removed and clear
            // its next, which would end this loop early.
            LvmLv* next = lv->next;
            status = ParseLv(lv);
            if (status != TARN_OK) return status;
            lv = next;
        }
    }
    // ParseMirror only stores the log pointer, so the log LV gets its user record here. If the log
    // were also an image of the same segment, AddLvUser would raise the existing count instead of
    // adding a second record.
    for (LvmLv* lv = m_Vg->lvs; lv != nullptr; lv = lv->next) {
        for (LvmSegment* segment = lv->segments; segment != nullptr; segment = segment->next) {
            if (segment->type != LVM_SEG_MIRROR || segment->mirrorLog == nullptr) continue;
            status = AddLvUser(segment->mirrorLog, segment);
            if (status != TARN_OK) return status;
        }
    }
    // Each LV serves as a starting point, since the text does not say which volumes are on top.
    // Volumes already reached from an earlier one return at once through their mark.
    for (LvmLv* lv = m_Vg->lvs; lv != nullptr; lv = lv->next) {
        status = CheckLvGraph(lv, 0);
        if (status != TARN_OK) return status;
    }
    return TARN_OK;
}

// Reads the group's own keys. The id, status, four numbers and a nonzero extent size are required;
// system_id and the allocation policy may be absent.
u32 CVgBuilder::ParseHeader(const LVM_CONFIG_NODE* first) {
    LvmVg* vg = m_Vg;
    if (!LvmCfgGetId(first, vg->id)) {
        FDiskTrace(m_Cookie, "Couldn't read uuid for volume group %s.", vg->name);
        return Corrupt(__LINE__);
    }
    if (!LvmCfgGetStatus(first, kLvmVgFlags, &vg->status, m_Memory, m_Cookie)) {
        FDiskTrace(m_Cookie, "Could not find/parse status flags.");
        return Corrupt(__LINE__);
    }
    if (LvmCfgFindKey(first, "system_id") != nullptr) {
        const LVM_CONFIG_VALUE* systemId = LvmCfgGetString(first, "system_id");
        if (systemId == nullptr) {
            FDiskTrace(m_Cookie, "system_id must be a string");
            return Corrupt(__LINE__);
        }
        u32 length = LvmStringLength(systemId);
        // A longer system id is cut to LVM_MAX_NAME bytes rather than refused, and systemIdLength
        // holds the length after the cut.
        if (length > LVM_MAX_NAME) length = LVM_MAX_NAME;
        __builtin_memcpy(vg->systemId, systemId->start, length);
        vg->systemId[length] = '\0';
        vg->systemIdLength = length;
    }
    static constexpr const char* kKeys[] = {"seqno", "extent_size", "max_lv", "max_pv"};
    // Parallel to kKeys: values[i] receives the number of kKeys[i], so both lists must change
    // together, along with the 4 in the loop.
    u32* values[] = {&vg->seqno, &vg->extentSize, &vg->maxLv, &vg->maxPv};
    for (u32 i = 0; i < 4; ++i) {
        if (!LvmCfgGetNumber(first, kKeys[i], values[i])) {
            FDiskTrace(m_Cookie, "Couldn't read '%s' for volume group %s.", kKeys[i], vg->name);
            return Corrupt(__LINE__);
        }
    }
    // lvm2 accepts extent sizes that are not powers of two (3 MiB, say): every product of
    // an extent number and the size is taken in 64 bits.
    if (vg->extentSize == 0) {
        FDiskTrace(m_Cookie, "Extent size of volume group %s is 0.", vg->name);
        return Corrupt(__LINE__);
    }
    vg->allocPolicy = LVM_ALLOC_NORMAL;
    if (!ReadPolicy(first, &vg->allocPolicy, m_Memory, m_Cookie, vg->name))
        return Corrupt(__LINE__);
    return TARN_OK;
}

// Adds one PV with its sizes and a single free run over all its extents, from which ClaimPvArea
// later cuts pieces. A PV whose device is not found still joins the group.
u32 CVgBuilder::ParsePv(const LVM_CONFIG_NODE* section) {
    LvmVg* vg = m_Vg;
    LvmPv* pv = Allocate<LvmPv>(m_Memory);
    if (pv == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // Linked before it is checked, so every failure below leaves it where LvmFreeVg will find it.
    Append(&vg->pvs, pv);
    pv->vg = vg;
    pv->cookie = m_Cookie;
    if (!CopyName(section, pv->name, LVM_MAX_NAME, &pv->nameLength)) {
        FDiskTrace(m_Cookie, "Physical volume name %.*s is too long.",
                 static_cast<int>(LvmNameLength(section)), section->nameStart);
        return Corrupt(__LINE__);
    }
    const LVM_CONFIG_NODE* first = section->child;
    if (!LvmCfgGetId(first, pv->id)) {
        FDiskTrace(m_Cookie, "Couldn't read uuid for physical volume %s.", pv->name);
        return Corrupt(__LINE__);
    }
    // The new PV is already the last in the list, so this loop compares it with the earlier ones
    // and ends on reaching it. Either an equal name or an equal id counts as a duplicate: segments
    // refer to PVs by name, and devices are found by id.
    for (LvmPv* other = vg->pvs; other != pv; other = other->next) {
        if (SameText(other->name, other->nameLength, pv->name, pv->nameLength) ||
            __builtin_memcmp(other->id, pv->id, LVM_ID_LEN) == 0) {
            FDiskTrace(m_Cookie, "Physical volume %s is listed twice.", pv->name);
            return Corrupt(__LINE__);
        }
    }
    pv->device = LvmFindDevice(vg->context, pv->id);
    // A missing device does not fail the build: the group is marked partial and pv->device stays
    // null, which later code has to expect.
    if (pv->device == nullptr) {
        char text[LVM_ID_TEXT_SIZE] = "";
        LvmUuidToText(pv->id, text, sizeof(text), m_Memory);
        FDiskTrace(m_Cookie, "Can't find device for %s", text);
        vg->status |= LVM_VG_PARTIAL;
    }
    // Kept as a copy, so the PV carries the group's id along with its own.
    __builtin_memcpy(pv->vgId, vg->id, LVM_ID_LEN);
    if (!LvmCfgGetStatus(first, kLvmPvFlags, &pv->status, m_Memory, m_Cookie)) {
        FDiskTrace(m_Cookie, "Couldn't read status flags of physical volume %s.", pv->name);
        return Corrupt(__LINE__);
    }
    if (!OptionalNumber64(first, "dev_size", &pv->devSize) ||
        !LvmCfgGetNumber64(first, "pe_start", &pv->peStart) ||
        !LvmCfgGetNumber(first, "pe_count", &pv->peCount)) {
        FDiskTrace(m_Cookie, "Couldn't read the size of physical volume %s.", pv->name);
        return Corrupt(__LINE__);
    }
    pv->extentSize = vg->extentSize;
    // Widened first, since the product can pass 32 bits: 1,000,000 extents of 8192 sectors make
    // 8,192,000,000 sectors.
    u64 extentSectors = u64{pv->peCount} * vg->extentSize;
    // With both values held to 2^54, the sum of peStart and extentSectors further down is at most
    // 2^55 and cannot wrap.
    if (pv->peStart > kMaxLvSectors || extentSectors > kMaxLvSectors) {
        FDiskTrace(m_Cookie, "Physical volume %s is too large.", pv->name);
        return Corrupt(__LINE__);
    }
    // Keeps the group's total in 32 bits. With 0xFFFFFFFF extents already counted, a PV with just
    // one more is refused instead of wrapping the total to 0.
    if (u64{vg->peCount} + pv->peCount > 0xFFFFFFFFu) return Corrupt(__LINE__);
    vg->peCount += pv->peCount;
    // All extents start out free; ClaimPvArea takes them off this total as segments claim them.
    vg->freeCount += pv->peCount;
    if (pv->device != nullptr) {
        // The device lengths are in bytes, and the shift by 9 turns them into 512-byte sectors.
        u64 pvSectors = pv->device->pvLength >> 9;
        // An absent dev_size is still 0 here, and an absurdly large one is not believed; both are
        // replaced by the size of the device.
        if (pv->devSize == 0 || pv->devSize > (u64{1} << 62)) pv->devSize = pvSectors;
        // The extents that do not fit are refused when I/O reaches them.
        if (pv->peStart + extentSectors > pvSectors ||
            extentSectors > (pv->device->dataLength >> 9))
            FDiskTrace(m_Cookie, "WARNING: Physical Volume %p is too large for underlying device",
                     static_cast<void*>(pv));
    }
    // A PV without extents gets no run, and a claim on it fails the range test in ClaimPvArea
    // before any run is needed.
    if (pv->peCount != 0) {
        LvmPeArea* run = Allocate<LvmPeArea>(m_Memory);
        if (run == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        run->pv = pv;
        // first, owner and stripe stay zero from the allocation, so this one free run covers
        // extents 0 to peCount - 1.
        run->count = pv->peCount;
        pv->areas = run;
    }
    ++vg->pvCount;
    return TARN_OK;
}

// The first of two passes over an LV: it records the name, status, policy and the place of its
// section. ParseLv reads the id and the segments once all headers are in.
u32 CVgBuilder::ParseLvHeader(const LVM_CONFIG_NODE* section) {
    LvmVg* vg = m_Vg;
    LvmLv* lv = Allocate<LvmLv>(m_Memory);
    if (lv == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    Append(&vg->lvs, lv);
    lv->vg = vg;
    // Borrowed from the config tree for the second pass. LvmParseVg clears it when it frees the
    // tree.
    lv->section = section;
    lv->cookie = m_Cookie;
    // The defaults for a volume without fixed numbers. ParseLv replaces them only when FIXED_MINOR
    // is set.
    lv->major = 0xFFFFFFFF;
    lv->minor = 0xFFFFFFFF;
    if (!CopyName(section, lv->name, LVM_MAX_NAME - 1, &lv->nameLength)) {
        FDiskTrace(m_Cookie, "Logical volume name %.*s is too long.",
                 static_cast<int>(LvmNameLength(section)), section->nameStart);
        return Corrupt(__LINE__);
    }
    // Names must be unique because segments refer to LVs by name and LvmFindLv returns the first
    // match. The loop ends at the new LV, which is last in the list.
    for (LvmLv* other = vg->lvs; other != lv; other = other->next) {
        if (SameText(other->name, other->nameLength, lv->name, lv->nameLength)) {
            FDiskTrace(m_Cookie, "Logical volume %s is listed twice.", lv->name);
            return Corrupt(__LINE__);
        }
    }
    const LVM_CONFIG_NODE* first = section->child;
    if (!LvmCfgGetStatus(first, kLvmLvFlags, &lv->status, m_Memory, m_Cookie)) {
        FDiskTrace(m_Cookie, "Couldn't read status flags of logical volume %s.", lv->name);
        return Corrupt(__LINE__);
    }
    lv->allocPolicy = LVM_ALLOC_INHERIT;
    if (!ReadPolicy(first, &lv->allocPolicy, m_Memory, m_Cookie, lv->name))
        return Corrupt(__LINE__);
    const LVM_CONFIG_NODE* tags = LvmCfgFindKey(first, "tags");
    // The tags are only checked to be strings and are not stored in the model. A single string
    // without a list passes too, as the walk starts at the node's own value.
    if (tags != nullptr && tags->value.type != LVM_VALUE_EMPTY_ARRAY) {
        for (const LVM_CONFIG_VALUE* tag = &tags->value; tag != nullptr; tag = tag->next)
            if (tag->type != LVM_VALUE_STRING) return Corrupt(__LINE__);
    }
    ++vg->lvCount;
    return TARN_OK;
}

// Parses the segments of one LV, proves that they cover its extents and derives its size. For a
// snapshot it also takes the LV out of vg->lvs, so the caller must not read lv->next afterwards.
u32 CVgBuilder::ParseLv(LvmLv* lv) {
    LvmVg* vg = m_Vg;
    const LVM_CONFIG_NODE* first = lv->section->child;
    if (!LvmCfgGetId(first, lv->id)) {
        FDiskTrace(m_Cookie, "Couldn't read uuid for logical volume %s.", lv->name);
        return Corrupt(__LINE__);
    }
    __builtin_memcpy(lv->vgId, vg->id, LVM_ID_LEN);
    u32 sections = 0;
    for (const LVM_CONFIG_NODE* node = first; node != nullptr; node = node->next) {
        if (!node->section) continue;
        u32 status = ParseSegment(lv, node);
        if (status != TARN_OK) return status;
        ++sections;
    }
    lv->segmentCount = sections;
    // ParseSnapshot sets this bit while the loop above runs, so the test has to follow it. A
    // snapshot segment must be the only segment of its LV.
    if ((lv->status & LVM_LV_SNAPSHOT) && sections > 1) return Corrupt(__LINE__);
    u32 declared = 0;
    // The declared count is compared with the sections actually found; a missing count fails as
    // well.
    if (!LvmCfgGetNumber(first, "segment_count", &declared) || declared != sections) {
        FDiskTrace(m_Cookie, "Segment count of logical volume %s does not match its segments.",
                 lv->name);
        return Corrupt(__LINE__);
    }
    // The segments, in start order, must tile the LV's extents from 0.
    u64 next = 0;
    // ParseSegment has sorted the list, so one running total is enough. Segments (0, 10) and (10,
    // 5) meet next at 0 and 10 and end at 15; a second segment starting at 9 overlaps and one at
    // 11 leaves a gap. Two with the same start also fail, since no segment is empty.
    for (LvmSegment* segment = lv->segments; segment != nullptr; segment = segment->next) {
        if (segment->startExtent != next) {
            FDiskTrace(m_Cookie, "Segments of logical volume %s leave a gap or overlap.",
                     lv->name);
            return Corrupt(__LINE__);
        }
        next += segment->extentCount;
    }
    // Two 32-bit factors cannot overflow the 64-bit product. With nearly 2^32 extents, the limit
    // of 2^54 sectors is passed once an extent is larger than about 2^22 sectors.
    if (next > 0xFFFFFFFFu || next * vg->extentSize > kMaxLvSectors) {
        FDiskTrace(m_Cookie, "Logical volume %s is too large.", lv->name);
        return Corrupt(__LINE__);
    }
    lv->extentCount = static_cast<u32>(next);
    lv->sectors = next * vg->extentSize;
    if (lv->status & LVM_LV_FIXED_MINOR) {
        i64 minor = 0;
        i64 major = 0;
        // Both numbers are required once FIXED_MINOR is set. They are read as signed because -1 is
        // allowed; the cast turns it into 0xFFFFFFFF, the same value that ParseLvHeader gives to
        // volumes without fixed numbers.
        if (!LvmCfgGetInt64(first, "minor", &minor) || !LvmCfgGetInt64(first, "major", &major) ||
            minor < -1 || minor > 0xFFFFFFFFll || major < -1 || major > 0xFFFFFFFFll)
            return Corrupt(__LINE__);
        lv->minor = static_cast<u32>(minor);
        lv->major = static_cast<u32>(major);
    }
    if (lv->status & LVM_LV_SNAPSHOT) {
        // The snapshot itself is no volume of its own: it leaves the model (kept aside,
        // since its store and origin point at its segment).
        LvmLv** link = &vg->lvs;
        while (*link != lv) link = &(*link)->next;
        *link = lv->next;
        // Append needs a null next; without this the LVs after the snapshot would end up on the
        // removed list too.
        lv->next = nullptr;
        Append(&vg->removed, lv);
        if (vg->lvCount != 0) --vg->lvCount;
    }
    return TARN_OK;
}

// Reads one segment, sorts it into the LV's list and hands the rest to the parser for its type. It
// then adds the status bits that follow from the type to the LV.
u32 CVgBuilder::ParseSegment(LvmLv* lv, const LVM_CONFIG_NODE* section) {
    const LVM_CONFIG_NODE* first = section->child;
    if (first == nullptr) return Corrupt(__LINE__);
    LvmSegment* segment = Allocate<LvmSegment>(m_Memory);
    if (segment == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    segment->lv = lv;
    segment->cookie = m_Cookie;
    u32 status = TARN_OK;
    // Empty segments are refused, and the end is computed in 64 bits so that a start near
    // 0xFFFFFFFF cannot wrap to a small number.
    if (!LvmCfgGetNumber(first, "start_extent", &segment->startExtent) ||
        !LvmCfgGetNumber(first, "extent_count", &segment->extentCount) ||
        segment->extentCount == 0 ||
        u64{segment->startExtent} + segment->extentCount > 0xFFFFFFFFu) {
        // The segment is not linked to the LV yet, so it has to be freed by hand here. Below this
        // point the LV owns it and failures simply return.
        m_Memory->Free(segment);
        FDiskTrace(m_Cookie, "Couldn't read the extents of a segment of %s.", lv->name);
        return Corrupt(__LINE__);
    }
    // Sorted in by start extent: before the first segment that starts later.
    LvmSegment** link = &lv->segments;
    while (*link != nullptr && (*link)->startExtent <= segment->startExtent) link = &(*link)->next;
    segment->next = *link;
    *link = segment;
    // The length of each area in extents: a mirror keeps it, as every image holds the whole
    // segment, while ParseStriped divides it by the stripe count.
    segment->areaLength = segment->extentCount;

    const LVM_CONFIG_NODE* typeNode = LvmCfgFindKey(first, "type");
    // A segment without a type is taken as striped. lvm2 also writes plain linear volumes this
    // way, as striped with one stripe.
    segment->type = LVM_SEG_STRIPED;
    if (typeNode != nullptr) {
        const LVM_CONFIG_VALUE* type = LvmCfgGetString(first, "type");
        if (type == nullptr) return Corrupt(__LINE__);
        // A negative result means that the word is not in kSegmentTypes; "raid1" is tried next and
        // anything else becomes unsupported.
        i32 known = LvmParseSegmentType(type->start, LvmStringLength(type), m_Memory);
        if (known < 0 && SameText(type->start, LvmStringLength(type), "raid1", 5)) {
            segment->type = LVM_SEG_RAID1;
        } else if (known < 0) {
            // raid, thin, cache and the other targets are not mapped here: the LV stays
            // in the model, listed, but cannot be read.
            FDiskTrace(m_Cookie, "Segment type %.*s of logical volume %s is not supported.",
                     static_cast<int>(LvmStringLength(type)), type->start, lv->name);
            segment->type = LVM_SEG_UNSUPPORTED;
            lv->status |= LVM_LV_UNSUPPORTED;
        } else {
            segment->type = static_cast<u32>(known);
        }
    }
    switch (segment->type) {
    case LVM_SEG_STRIPED: status = ParseStriped(segment, first); break;
    case LVM_SEG_MIRROR: status = ParseMirror(segment, first); break;
    case LVM_SEG_SNAPSHOT: status = ParseSnapshot(segment, first); break;
    case LVM_SEG_RAID1: status = ParseRaid1(segment, first); break;
    // A type without a case has no areas to read: its areaCount stays 0 and it claims no extents.
    default: break;
    }
    if (status != TARN_OK) return status;
    // ParseRaid1 has already set the status bits of an LV it could map. One it gave up on has the
    // unsupported type by now and goes on below.
    if (segment->type == LVM_SEG_RAID1) return TARN_OK;
    if (segment->type == LVM_SEG_LINEAR || segment->type == LVM_SEG_MIRROR)
        lv->status |= LVM_LV_MIRRORED;
    else
        lv->status |= LVM_LV_VIRTUAL;
    if ((lv->status & LVM_LV_MIRRORED) && lv->segments->areaCount != 0 &&
        lv->segments->areas[0].kind == LVM_AREA_LV) {
        const LvmLv* image = lv->segments->areas[0].lv;
        static constexpr char kTemp[] = "_mimagetmp";
        constexpr u32 kTempLength = sizeof(kTemp) - 1;
        if (image->nameLength >= kTempLength + 1 &&
            __builtin_memcmp(image->name + image->nameLength - kTempLength - 1, kTemp,
                             kTempLength) == 0)
            lv->status |= LVM_LV_MIRROR_TEMP;
    }
    return TARN_OK;
}

// Splits the extents evenly over the stripes and lets ParseSegmentAreas claim areaLength extents
// for each one. For example, 100 extents on 3 stripes give 33 per stripe, so 99 are mapped.
u32 CVgBuilder::ParseStriped(LvmSegment* segment, const LVM_CONFIG_NODE* first) {
    u32 stripes = 0;
    if (!LvmCfgGetNumber(first, "stripe_count", &stripes) || stripes == 0) return Corrupt(__LINE__);
    // An extent count that is no multiple of the stripe count leaves the rest unmapped.
    segment->areaLength = segment->extentCount / stripes;
    // Zero means more stripes than extents, such as 2 extents on 3 stripes, so no stripe would
    // hold anything.
    if (segment->areaLength == 0) return Corrupt(__LINE__);
    if (stripes == 1) {
        // With one stripe there is nothing to interleave, so stripe_size is not read and a nonzero
        // value stands in for it.
        segment->stripeSize = 1;
    } else if (!LvmCfgGetNumber(first, "stripe_size", &segment->stripeSize) ||
               segment->stripeSize == 0) {
        return Corrupt(__LINE__);
    }
    const LVM_CONFIG_NODE* list = LvmCfgFindKey(first, "stripes");
    if (list == nullptr) return Corrupt(__LINE__);
    return ParseSegmentAreas(segment, list, stripes, 0);
}

// Every image covers the full segment, so areaLength is left at extentCount. The images are read
// last, after the optional move, region and log keys.
u32 CVgBuilder::ParseMirror(LvmSegment* segment, const LVM_CONFIG_NODE* first) {
    u32 mirrors = 0;
    if (!LvmCfgGetNumber(first, "mirror_count", &mirrors) || mirrors == 0) return Corrupt(__LINE__);
    bool present = false;
    if (!OptionalNumber(first, "extents_moved", &segment->extentsMoved, &present))
        return Corrupt(__LINE__);
    // The presence of the key sets the flag, not its value: "extents_moved = 0" marks a move too.
    if (present) segment->flags |= LVM_SEG_PVMOVE;
    if (!OptionalNumber(first, "region_size", &segment->regionSize, &present))
        return Corrupt(__LINE__);
    if (LvmCfgFindKey(first, "mirror_log") != nullptr) {
        const LVM_CONFIG_VALUE* log = LvmCfgGetString(first, "mirror_log");
        if (log == nullptr) return Corrupt(__LINE__);
        segment->mirrorLog = FindLvByPath(log->start, LvmStringLength(log));
        // A log is accepted only along with a nonzero region size; a mirror without a log may
        // leave region_size out.
        if (segment->mirrorLog == nullptr || segment->regionSize == 0) {
            FDiskTrace(m_Cookie, "Couldn't find mirror log %.*s of %s.",
                     static_cast<int>(LvmStringLength(log)), log->start, segment->lv->name);
            return Corrupt(__LINE__);
        }
        segment->mirrorLog->status |= LVM_LV_MIRROR_LOG;
    }
    const LVM_CONFIG_NODE* list = LvmCfgFindKey(first, "mirrors");
    if (list == nullptr) return Corrupt(__LINE__);
    // The last argument marks each LV in the list as a mirror image. Images that lie directly on a
    // PV have no LV to mark.
    return ParseSegmentAreas(segment, list, mirrors, LVM_LV_MIRROR_IMAGE);
}

// A raid1 segment: "device_count" pairs of a metadata LV and an image LV in "raids", each
// image covering the whole segment from its own first extent. What this reader cannot map
// (a segment that does not start the LV, an image that is missing or of another length)
// leaves the LV listed but unsupported, the rest of the group intact.
u32 CVgBuilder::ParseRaid1(LvmSegment* segment, const LVM_CONFIG_NODE* first) {
    LvmLv* lv = segment->lv;
    // Ends the parse with TARN_OK so that the build goes on. areaCount is still 0 wherever this is
    // called, so CheckLvGraph ignores areas that were already filled in; the array itself is freed
    // with the segment.
    auto unsupported = [&](const char* why) {
        FDiskTrace(m_Cookie, "Raid1 logical volume %s is not supported: %s.", lv->name, why);
        segment->type = LVM_SEG_UNSUPPORTED;
        lv->status |= LVM_LV_UNSUPPORTED | LVM_LV_VIRTUAL;
        return TARN_OK;
    };
    u32 devices = 0;
    if (!LvmCfgGetNumber(first, "device_count", &devices) || devices == 0) return Corrupt(__LINE__);
    const LVM_CONFIG_NODE* list = LvmCfgFindKey(first, "raids");
    if (list == nullptr) return Corrupt(__LINE__);
    u32 items = 0;
    if (list->value.type == LVM_VALUE_STRING)
        for (const LVM_CONFIG_VALUE* value = &list->value; value != nullptr; value = value->next) {
            // Both halves of a pair are names, so a number anywhere in the list makes the group
            // corrupt rather than the LV unsupported.
            if (value->type != LVM_VALUE_STRING) return Corrupt(__LINE__);
            ++items;
        }
    // The list bounds the area array by the size of the text.
    if (items != 2 * u64{devices}) {
        FDiskTrace(m_Cookie, "Raid1 segment of %s lists %u items for %u devices.", lv->name, items, devices);
        return Corrupt(__LINE__);
    }
    if (segment->startExtent != 0) return unsupported("a segment after the first");
    segment->areas = static_cast<LvmArea*>(m_Memory->Alloc(devices * sizeof(LvmArea), TARN_ALLOC_ZERO));
    if (segment->areas == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    const LVM_CONFIG_VALUE* value = &list->value;
    u32 count = 0;
    // Each step moves over one pair. The count check above guarantees that value->next exists in
    // every round; after the last pair value becomes null and is not used again.
    for (u32 i = 0; i < devices; ++i, value = value->next->next) {
        // The first name of the pair, the metadata LV, is skipped without a lookup; only the image
        // is mapped.
        const LVM_CONFIG_VALUE* image = value->next;
        LvmLv* target = FindLvByPath(image->start, LvmStringLength(image));
        if (target == nullptr || target == lv) return unsupported("an image is missing");
        LvmArea* area = &segment->areas[count++];
        area->kind = LVM_AREA_LV;
        area->lv = target;
        area->startExtent = 0;
        target->status |= LVM_LV_MIRROR_IMAGE;
        u32 status = AddLvUser(target, segment);
        if (status != TARN_OK) return status;
    }
    // Set only once every image has been found, so a segment given up halfway shows no areas.
    segment->areaCount = count;
    lv->status |= LVM_LV_RAID1 | LVM_LV_MIRRORED;
    return TARN_OK;
}

// Ties three LVs together: the snapshot's segment points at its store and origin, and the store
// points back at the segment. No areas are created, so ParseSegmentAreas is not involved.
u32 CVgBuilder::ParseSnapshot(LvmSegment* segment, const LVM_CONFIG_NODE* first) {
    LvmVg* vg = m_Vg;
    LvmLv* lv = segment->lv;
    lv->status |= LVM_LV_SNAPSHOT | LVM_LV_VIRTUAL | LVM_STATUS_READ | LVM_STATUS_WRITE |
                  LVM_LV_VISIBLE;
    lv->allocPolicy = LVM_ALLOC_INHERIT;
    if (!LvmCfgGetNumber(first, "chunk_size", &segment->chunkSize)) return Corrupt(__LINE__);
    const LVM_CONFIG_VALUE* cow = LvmCfgGetString(first, "cow_store");
    const LVM_CONFIG_VALUE* origin = LvmCfgGetString(first, "origin");
    if (cow == nullptr || origin == nullptr) return Corrupt(__LINE__);
    segment->cow = FindLvByPath(cow->start, LvmStringLength(cow));
    segment->origin = FindLvByPath(origin->start, LvmStringLength(origin));
    // The store and origin must exist and differ from each other and from the snapshot itself. A
    // store serves one snapshot only, which the test of cow->snapshot ensures, while an origin may
    // have several and just counts them.
    if (segment->cow == nullptr || segment->origin == nullptr || segment->cow == segment->origin ||
        segment->cow == lv || segment->origin == lv || segment->cow->snapshot != nullptr) {
        FDiskTrace(m_Cookie, "Couldn't find the store and origin of snapshot %s.", lv->name);
        return Corrupt(__LINE__);
    }
    ++segment->origin->snapshotCount;
    ++vg->snapshotCount;
    if (vg->lvCount != 0) --vg->lvCount;
    // All headers have been read by now, so the VISIBLE word in the store's own status list cannot
    // bring the bit back later.
    segment->cow->status &= ~LVM_LV_VISIBLE;
    segment->cow->snapshot = segment;
    return TARN_OK;
}

// Turns a list such as ["pv0", 0, "pv1", 0] into count areas. A name is looked up among the PVs
// first and then among the LVs. A PV area claims its extents exclusively; an LV area records its
// segment as a user of the target.
u32 CVgBuilder::ParseSegmentAreas(LvmSegment* segment, const LVM_CONFIG_NODE* list, u32 count,
                                  u32 imageBits) {
    LvmLv* lv = segment->lv;
    u32 items = 0;
    // A list that starts with any other type, such as an empty array, leaves items at 0 and fails
    // the check below.
    if (list->value.type == LVM_VALUE_STRING || list->value.type == LVM_VALUE_INT)
        for (const LVM_CONFIG_VALUE* value = &list->value; value != nullptr; value = value->next)
            ++items;
    // Each area is a name and an extent; the list must hold exactly that many items, which
    // also bounds the area array by the size of the text.
    if (count == 0 || items / 2 != count || items % 2 != 0) {
        FDiskTrace(m_Cookie, "Segment of %s lists %u items for %u areas.", lv->name, items, count);
        return Corrupt(__LINE__);
    }
    segment->areas =
        static_cast<LvmArea*>(m_Memory->Alloc(count * sizeof(LvmArea), TARN_ALLOC_ZERO));
    if (segment->areas == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // Set before the areas are filled, which is acceptable because any failure below ends the
    // whole build and the group is freed.
    segment->areaCount = count;
    const LVM_CONFIG_VALUE* value = &list->value;
    // Exactly 2 * count items are present, so value and its partner exist in every round, and
    // value is null only after the last one.
    for (u32 i = 0; i < count; ++i, value = value->next->next) {
        const LVM_CONFIG_VALUE* extent = value->next;
        if (value->type != LVM_VALUE_STRING || extent->type != LVM_VALUE_INT ||
            extent->number < 0 || extent->number > 0xFFFFFFFFll)
            return Corrupt(__LINE__);
        u32 start = static_cast<u32>(extent->number);
        u32 length = LvmStringLength(value);
        LvmArea* area = &segment->areas[i];
        // The PV name must match the whole text, and it wins over an LV of the same name.
        LvmPv* pv = LvmFindPv(m_Vg, value->start, length);
        if (pv != nullptr) {
            area->kind = LVM_AREA_PV;
            // Takes areaLength extents from start and stores the resulting run in the area; i is
            // kept as the run's stripe number.
            u32 status = ClaimPvArea(pv, start, segment->areaLength, segment, i, &area->run);
            if (status != TARN_OK) return status;
            continue;
        }
        LvmLv* target = FindLvByPath(value->start, length);
        if (target == nullptr) {
            FDiskTrace(m_Cookie, "Couldn't find volume '%.*s' for segment of %s.",
                     static_cast<int>(length), value->start, lv->name);
            return Corrupt(__LINE__);
        }
        // Keeps the end of the area within 32-bit extent numbers. A target that is the LV itself
        // is not refused here but shows up as a loop in CheckLvGraph.
        if (u64{start} + segment->areaLength > 0xFFFFFFFFu) return Corrupt(__LINE__);
        area->kind = LVM_AREA_LV;
        area->lv = target;
        area->startExtent = start;
        // imageBits is 0 for stripes, so this changes only the LVs of a mirror.
        target->status |= imageBits;
        u32 status = AddLvUser(target, segment);
        if (status != TARN_OK) return status;
    }
    return TARN_OK;
}

// Splits the run at extent at (inside it): the run keeps its owner, the new run follows.
u32 CVgBuilder::SplitPvArea(LvmPv* pv, LvmPeArea* run, u32 at) {
    if (at == run->first) return TARN_OK;
    LvmPeArea* tail = Allocate<LvmPeArea>(m_Memory);
    if (tail == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    tail->pv = pv;
    tail->first = at;
    // Must be computed while run->count still has its old value; it is shortened just below.
    tail->count = run->first + run->count - at;
    tail->owner = run->owner;
    tail->stripe = run->stripe;
    tail->next = run->next;
    run->count = at - run->first;
    run->next = tail;
    return TARN_OK;
}

// Carves an exact run for one stripe or image out of the PV. Claiming 20 extents from 10 in a free
// run 0 to 99 leaves 0 to 9 free, 10 to 29 owned and 30 to 99 free. The runs stay sorted and
// together still cover all extents.
u32 CVgBuilder::ClaimPvArea(LvmPv* pv, u32 first, u32 count, LvmSegment* segment, u32 index,
                            LvmPeArea** claimed) {
    u64 end = u64{first} + count;
    // Since end is at most peCount from here on, first + count fits in 32 bits further down.
    if (count == 0 || end > pv->peCount) {
        FDiskTrace(m_Cookie, "Extents %u to %llu of physical volume %s lie outside it.", first,
                 static_cast<unsigned long long>(end), pv->name);
        return Corrupt(__LINE__);
    }
    LvmPeArea* run = pv->areas;
    // Tests by subtraction after first >= run->first, so nothing can wrap.
    while (run != nullptr && !(first >= run->first && first - run->first < run->count))
        run = run->next;
    // The whole range must lie in one free run: no extent goes to two stripes or images.
    if (run == nullptr || run->owner != nullptr || end > u64{run->first} + run->count) {
        FDiskTrace(m_Cookie, "Extents %u to %llu of physical volume %s are claimed twice.", first,
                 static_cast<unsigned long long>(end), pv->name);
        return Corrupt(__LINE__);
    }
    u32 status = SplitPvArea(pv, run, first);
    if (status != TARN_OK) return status;
    // After a real split, run is still the free part in front and the claim starts at the next
    // one. When first was already the start of the run, nothing was split and run is right as it
    // is.
    if (run->first != first) run = run->next;
    if (run->count > count) {
        status = SplitPvArea(pv, run, first + count);
        if (status != TARN_OK) return status;
    }
    // Only free runs are ever split, so an owned run keeps its bounds and the pointer given back
    // stays valid until the PV is freed.
    run->owner = segment;
    run->stripe = index;
    pv->allocatedCount += count;
    // Cannot drop below zero: the total began as the sum of all peCount values, and each extent is
    // claimed at most once.
    m_Vg->freeCount -= count;
    *claimed = run;
    return TARN_OK;
}

// Keeps one record per segment with a count of its uses. A segment with two stripes on the same LV
// gives one record with count 2.
u32 CVgBuilder::AddLvUser(LvmLv* lv, LvmSegment* segment) {
    for (LvmLvUser* user = lv->users; user != nullptr; user = user->next) {
        if (user->segment == segment) {
            ++user->count;
            return TARN_OK;
        }
    }
    FDiskTrace(m_Cookie, "Adding %s(%p): %x as an user of %s (Lv=%p)", segment->lv->name,
             static_cast<void*>(segment), segment->startExtent, lv->name,
             static_cast<void*>(lv));
    LvmLvUser* user = Allocate<LvmLvUser>(m_Memory);
    if (user == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    user->segment = segment;
    user->count = 1;
    user->next = lv->users;
    lv->users = user;
    return TARN_OK;
}

// A depth-first walk over the LVs that segments map onto: one met again on the current
// path is a loop; the path never grows beyond LVM_MAX_LV_DEPTH, and the areas an LV
// expands to are counted once per LV.
u32 CVgBuilder::CheckLvGraph(LvmLv* lv, u32 depth) {
    enum : u8 { kUnvisited = 0, kOnPath = 1, kDone = 2 };
    // Without this, an LV shared by many parents would be walked again for each one, and the work
    // could double with every level.
    if (lv->mark == kDone) return TARN_OK;
    if (lv->mark == kOnPath) {
        FDiskTrace(m_Cookie, "Logical volume %s maps onto itself.", lv->name);
        return Corrupt(__LINE__);
    }
    if (depth >= LVM_MAX_LV_DEPTH) {
        FDiskTrace(m_Cookie, "Logical volumes nest too deep at %s.", lv->name);
        return Corrupt(__LINE__);
    }
    lv->mark = kOnPath;
    // The weight is 1 for the LV, plus 1 for each area on a PV, plus the weight of each LV it maps
    // onto. A mirror of two images that each have one PV area weighs 5: every image is 2, and 1 +
    // 2 + 2 = 5.
    u64 weight = 1;
    for (LvmSegment* segment = lv->segments; segment != nullptr; segment = segment->next) {
        for (u32 i = 0; i < segment->areaCount; ++i) {
            if (segment->areas[i].kind != LVM_AREA_LV) {
                ++weight;
                continue;
            }
            u32 status = CheckLvGraph(segment->areas[i].lv, depth + 1);
            if (status != TARN_OK) return status;
            // The target's weight is valid here because the call above returned only after storing
            // it, now or on an earlier visit.
            weight += segment->areas[i].lv->weight;
        }
        // Checked after each segment, so the 64-bit sum stays far from overflowing and only
        // weights within the limit are stored.
        if (weight > LVM_MAX_LV_WEIGHT) {
            FDiskTrace(m_Cookie, "Logical volume %s maps onto too many volumes.", lv->name);
            return Corrupt(__LINE__);
        }
    }
    lv->weight = static_cast<u32>(weight);
    lv->mark = kDone;
    return TARN_OK;
}

// An LV named in a segment: the part of the text after its last "/".
LvmLv* CVgBuilder::FindLvByPath(const char* text, u32 length) {
    // "/dev/vg0/lvol1" gives "lvol1", and a text without a slash is used whole. A text that ends
    // in a slash leaves an empty name, which matches no LV.
    u32 start = length;
    while (start > 0 && text[start - 1] != '/') --start;
    return LvmFindLv(m_Vg, text + start, length - start);
}

}  // namespace

// Accepts a leading part of a policy word, and the first match in table order wins: "n" gives
// normal and "cl" gives cling, while "c" gives contiguous. The upper limit of 10 is the length of
// the longest word, "contiguous".
u32 LvmParseAllocPolicy(const char* text, u32 length, api::IMemoryManager*) {
    if (length == 0 || length > 10) return LVM_ALLOC_UNKNOWN;
    for (u32 i = 0; i < 5; ++i) {
        u32 nameLength = TextLength(kPolicies[i]);
        if (length <= nameLength && __builtin_memcmp(text, kPolicies[i], length) == 0) return i;
    }
    return LVM_ALLOC_UNKNOWN;
}

// Needs the whole word, unlike the policy lookup. -1 stands for a type outside the table, which
// ParseSegment then sorts out.
i32 LvmParseSegmentType(const char* text, u32 length, api::IMemoryManager*) {
    for (u32 i = 0; i < 7; ++i)
        if (SameText(text, length, kSegmentTypes[i], TextLength(kSegmentTypes[i])))
            return static_cast<i32>(i);
    return -1;
}

// The reverse of LvmParseSegmentType, with raid1 added by hand as it is not in the table. A value
// beyond the table gives "unknown", so the result is never null.
const char* LvmSegmentTypeName(u32 type) {
    if (type == LVM_SEG_RAID1) return "raid1";
    return type < 7 ? kSegmentTypes[type] : "unknown";
}

// Adds bits to *flags without clearing it first, so that several lists can be gathered in one
// word. When it returns false, bits from earlier items may already be set.
bool LvmParseStatusFlags(const LVM_CONFIG_VALUE* list, const LvmFlagWord* table, u32* flags,
                         api::IMemoryManager*, u32 cookie) {
    if (list->type == LVM_VALUE_EMPTY_ARRAY) return true;
    for (const LVM_CONFIG_VALUE* value = list; value != nullptr; value = value->next) {
        if (value->type != LVM_VALUE_STRING) {
            FDiskTrace(cookie, "Status value is not a string.");
            return false;
        }
        u32 length = LvmStringLength(value);
        const LvmFlagWord* word = table;
        while (word->word != nullptr &&
               !SameText(value->start, length, word->word, TextLength(word->word)))
            ++word;
        if (word->word == nullptr) {
            // lvm2 adds words over time ("NOAUTOACTIVATE", for one); none changes where
            // the data lies.
            FDiskTrace(cookie, "Unknown status flag %.*s ignored.", static_cast<int>(length),
                     value->start);
            continue;
        }
        *flags |= word->bit;
    }
    return true;
}

bool LvmCfgGetStatus(const LVM_CONFIG_NODE* first, const LvmFlagWord* table, u32* flags,
                     api::IMemoryManager* memory, u32 cookie) {
    // "status" is required, though it may be an empty list. "flags" may be missing, and its words
    // are added to the same bits from the same table.
    const LVM_CONFIG_NODE* status = LvmCfgFindKey(first, "status");
    if (status == nullptr || status->value.type == LVM_VALUE_NONE ||
        !LvmParseStatusFlags(&status->value, table, flags, memory, cookie))
        return false;
    const LVM_CONFIG_NODE* more = LvmCfgFindKey(first, "flags");
    return more == nullptr || more->value.type == LVM_VALUE_NONE ||
           LvmParseStatusFlags(&more->value, table, flags, memory, cookie);
}

// Takes over text in every case: on failure it is freed here, on success it lives in the group
// until LvmFreeVg. It must therefore come from context->memory. *out is null unless the result is
// TARN_OK.
u32 LvmParseVg(CLvmContext* context, char* text, u32 length, LvmVg** out) {
    *out = nullptr;
    api::IMemoryManager* memory = context->memory;
    LvmVg* vg = Allocate<LvmVg>(memory);
    if (vg == nullptr) {
        memory->Free(text);
        return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    vg->memory = memory;
    vg->context = context;
    vg->cookie = context->cookie;
    vg->text = text;
    vg->textLength = length;
    u32 status = CVgBuilder(vg).Build();
    // The tree is needed only while building, so it goes whether or not the build succeeded.
    // Clearing the pointer keeps LvmFreeVg from freeing it a second time.
    FreeLvmConfigTree(memory, vg->tree);
    vg->tree = nullptr;
    // The LVs still point at their sections in the freed tree, so both lists are cleared before
    // anyone else sees the group.
    for (LvmLv* lv = vg->lvs; lv != nullptr; lv = lv->next) lv->section = nullptr;
    for (LvmLv* lv = vg->removed; lv != nullptr; lv = lv->next) lv->section = nullptr;
    if (status != TARN_OK) {
        LvmFreeVg(vg);
        return FDISK_REPORT(status);
    }
    *out = vg;
    return TARN_OK;
}

// Accepts a partly built group as well as a finished one, since LvmParseVg calls it after a failed
// build. A null group is ignored.
void LvmFreeVg(LvmVg* vg) {
    if (vg == nullptr) return;
    // Copied out because vg itself is freed last, through this same manager.
    api::IMemoryManager* memory = vg->memory;
    FreeLvList(memory, vg->lvs);
    FreeLvList(memory, vg->removed);
    LvmPv* pv = vg->pvs;
    while (pv != nullptr) {
        LvmPv* next = pv->next;
        // The device outlives the PV, so its back pointer is cleared, but only if it still refers
        // to this PV and not to one of another group.
        if (pv->device != nullptr && pv->device->pv == pv) pv->device->pv = nullptr;
        LvmPeArea* run = pv->areas;
        while (run != nullptr) {
            LvmPeArea* after = run->next;
            memory->Free(run);
            run = after;
        }
        memory->Free(pv);
        pv = next;
    }
    FreeLvmConfigTree(memory, vg->tree);
    memory->Free(vg->text);
    memory->Free(vg);
}

// The name is compared as given, without cutting a path. ParsePv refuses duplicates, so the first
// match is the only one.
LvmPv* LvmFindPv(LvmVg* vg, const char* name, u32 length) {
    for (LvmPv* pv = vg->pvs; pv != nullptr; pv = pv->next)
        if (SameText(pv->name, pv->nameLength, name, length)) return pv;
    return nullptr;
}

// Searches vg->lvs only, so a snapshot that ParseLv has moved to vg->removed is no longer found by
// name.
LvmLv* LvmFindLv(LvmVg* vg, const char* name, u32 length) {
    for (LvmLv* lv = vg->lvs; lv != nullptr; lv = lv->next)
        if (SameText(lv->name, lv->nameLength, name, length)) return lv;
    return nullptr;
}

}  // namespace fdisk
