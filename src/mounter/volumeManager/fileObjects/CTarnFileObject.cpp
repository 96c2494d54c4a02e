// The service's file objects over open engine objects.
#include "mounter/volumeManager/fileObjects/CTarnFileObject.h"

#include <cstring>

#include "CLogger.h"
#include "TextHelpers.h"
#include "mounter/volumeManager/CTarnVolume.h"
#include "tarn/strings.h"

namespace {

// Turns an engine record into the metadata a file object keeps (path, hidden flag, read-only
// state, link count) and passes flushes and time queries on to the engine object behind it. The
// read-only state is held twice, as wanted now and as last known on disk; a difference is a
// pending change, which a flush stores and a refresh leaves alone. A closing flush drops the
// engine pointer, so later flushes and time queries fail. Zero filling goes through the volume's
// write.
constexpr u32 kWordHidden = 0x8000000;  // word A of the hidden-file trace
constexpr u16 kWriteBits = 0x92;        // the write bits of a mode
constexpr u32 kZeroChunk = 4096;
constexpr u64 kZeroLimit = 0x100000;    // ranges from 1 MiB on are not filled

// The record's name as UTF-8 (names of 16-bit kinds converted).
std::string recordName(const TARN::ObjectInfo& info) {
    // NameLength counts units, not bytes, for 16-bit kinds, so the limit is half the array and the
    // copy takes length * 2 bytes. Both branches cut an overlong length before Name is read.
    u32 length = info.NameLength;
    if (getStringCharSize(info.NameKind) == 2) {
        if (length > TARN::TARN_NAME_BYTES / 2) length = TARN::TARN_NAME_BYTES / 2;
        char16_t units[TARN::TARN_NAME_BYTES / 2];
        std::memcpy(units, info.Name, length * 2);
        std::string out;
        if (!utf16ToUtf8(units, length, &out, nullptr)) return std::string();
        return out;
    }
    if (length > TARN::TARN_NAME_BYTES) length = TARN::TARN_NAME_BYTES;
    return std::string(reinterpret_cast<const char*>(info.Name), length);
}

bool readOnlyOf(const TARN::ObjectInfo& info) {
    // The mode counts only in records flagged TARN_ATTR_EXT. 0x92 is octal 222: mode 0444 has none
    // of its bits and is read-only, while 0464 keeps one (0x134 & 0x92 = 0x10) and is writable.
    return (info.Attributes & TARN::TARN_ATTR_READONLY) != 0 ||
           ((info.Attributes & TARN::TARN_ATTR_EXT) != 0 && (info.Mode & kWriteBits) == 0);
}

}  // namespace

CTarnObject::CTarnObject(const TARN::ObjectInfo& info, TARN::CFSObject* object, CTarnObject* parent,
                         CTarnVolume* volume, u32 kind)
    : m_Kind(kind), m_pParent(parent), m_pObject(object), m_pVolume(volume) {
    m_ReadOnly = readOnlyOf(info) ? 1 : 0;
    m_ReadOnlyOnDisk = m_ReadOnly;
    m_LinkCount = info.LinkCount;
    m_SpecialType = info.Attributes & (TARN::TARN_ATTR_SYMLINK | TARN::TARN_ATTR_SOCKET | TARN::TARN_ATTR_SPECIAL);
    if (kind == TARN_OBJECT_KIND_DIR) m_SpecialType = 0;
    std::string name = recordName(info);
    if (parent == nullptr) {
        m_Path = "/";
    } else {
        // The root's path already ends in a slash: "a" under "/" becomes "/a", and under "/dir" it
        // becomes "/dir/a".
        m_Path = parent->path() == "/" ? "/" + name : parent->path() + "/" + name;
    }
    if (!name.empty() && name[0] == '.') {
        m_Hidden = 1;
        CLogger::instance()->log(0, kWordHidden, 0, "File is hidden\n");
    }
}

void CTarnObject::fillInfo(TARN::ObjectInfo* info, u32* mask) {
    std::memset(info, 0, sizeof *info);
    if (m_ReadOnly != 0) info->Attributes |= TARN::TARN_ATTR_READONLY;
    *mask = TARN::TARN_INFO_READONLY;
}

void CTarnObject::storeReadOnly() {
    if (m_pObject == nullptr) return;
    // Only a changed read-only state is written back: rewriting it at every close would
    // turn a writable mode that lacks the owner's write bit (0464) into one with every
    // write bit the creation mask allows.
    if (m_ReadOnly != m_ReadOnlyOnDisk) {
        TARN::ObjectInfo info;
        u32 mask = 0;
        fillInfo(&info, &mask);
        // The on-disk state moves only on success; after a failure the change stays pending and
        // the next flush tries again.
        if (m_pObject->SetObjectInfo(&info, mask) == TARN_OK) m_ReadOnlyOnDisk = m_ReadOnly;
    }
}

void CTarnObject::refresh(const TARN::ObjectInfo& info) {
    m_LinkCount = info.LinkCount;
    if (m_ReadOnly == m_ReadOnlyOnDisk) m_ReadOnly = m_ReadOnlyOnDisk = readOnlyOf(info) ? 1 : 0;
}

NTSTATUS CTarnObject::flush(u8 close) {
    if (m_pVolume == nullptr || m_pObject == nullptr) return STATUS_INVALID_PARAMETER;
    // Must come before the engine flush, because with close set the engine object is gone
    // afterwards.
    storeReadOnly();
    u32 status = m_pObject->Flush(close);
    // Cleared whatever the status, so a failed close is not repeated on the old pointer.
    if (close != 0) m_pObject = nullptr;
    return tarnStatusToNtStatus(status);
}

NTSTATUS CTarnObject::getTimes(u64* creation, u64* lastAccess, u64* lastWrite) {
    if (m_pObject == nullptr) return STATUS_ACCESS_DENIED;
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    u32 status = m_pObject->GetObjectInfo(&info);
    if (status != TARN_OK) return tarnStatusToNtStatus(status);
    if (creation != nullptr) *creation = info.CreationTime;
    if (lastAccess != nullptr) *lastAccess = info.LastAccessTime;
    if (lastWrite != nullptr) *lastWrite = info.LastWriteTime;
    return STATUS_SUCCESS;
}

u32 CTarnFile::getAttributes() {
    if (m_Hidden != 0) {
        CLogger::instance()->log(0, kWordHidden, 0, "File is hidden\n");
        // FILE_ATTRIBUTE_NORMAL is valid only alone, so a hidden writable file reports just the
        // hidden bit.
        return (m_ReadOnly != 0 ? FILE_ATTRIBUTE_READONLY : 0u) | FILE_ATTRIBUTE_HIDDEN;
    }
    return m_ReadOnly != 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

u32 CTarnDir::getAttributes() {
    return FILE_ATTRIBUTE_DIRECTORY | (m_Hidden != 0 ? FILE_ATTRIBUTE_HIDDEN : 0u);
}

NTSTATUS zeroFileRange(CTarnObject* object, u64 offset, u64 length) {
    if (object == nullptr || object->engineObject() == nullptr || object->volume() == nullptr)
        return STATUS_ACCESS_DENIED;
    if (length == 0 || length >= kZeroLimit) return STATUS_SUCCESS;
    static const u8 zeros[kZeroChunk] = {};
    u64 left = length;
    while (left != 0) {
        // 10000 bytes go out as 4096, 4096 and 1808.
        u32 chunk = left < kZeroChunk ? static_cast<u32>(left) : kZeroChunk;
        u32 done = 0;
        NTSTATUS status = object->volume()->write(object, offset, zeros, chunk, &done);
        if (!NT_SUCCESS(status)) {
            CLogger::instance()->log(
                0, 0, LOG_B_ERROR,
                "#####ERROR( src\\mounter\\volumeManager\\fileObjects\\CTarnFileObject line 230 ): "
                "Can not zero file\n");
            // The caller learns why (a full volume is STATUS_DISK_FULL).
            return status;
        }
        if (done == 0) break;
        // Advances by what was written, so a short write resumes where it stopped; the clamp below
        // keeps the unsigned count from wrapping.
        offset += done;
        left -= done < left ? done : left;
    }
    return STATUS_SUCCESS;
}
