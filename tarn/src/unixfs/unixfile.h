// The engine's open regular file or symbolic link: one open name bound to one shared
// inode, turning byte-range requests (read, write, size, mapping, preallocation) into
// inode operations. Made by the directory layer (opening or creating a child that is not
// a directory) and by the volume's open-by-id; it holds one inode reference and stands
// in its parent's list of open files until it is destroyed.
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixDir;
class CUnixFileSystem;
class CUnixInode;

class CUnixFile : public CFile {
public:
    CUnixFile(api::IMemoryManager* memory, CUnixFileSystem* fileSystem);

    // CFSObject
    void Destroy() override { delete this; }
    [[nodiscard]] u32 GetObjectInfo(ObjectInfo* info) override;
    [[nodiscard]] u32 SetObjectInfo(const ObjectInfo* info, u32 fieldMask) override;
    u64 GetId() override;
    u64 GetParentId(u32 linkIndex) override { return CommonParentId(linkIndex); }
    const void* GetName(u32 linkIndex, u32* kind, u32* length) override {
        return CommonName(linkIndex, kind, length);
    }
    [[nodiscard]] u32 Flush(u8 close) override;
    [[nodiscard]] u32 ListEa(void* buffer, u32 bufferSize, u32* length) override;
    [[nodiscard]] u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size,
                            u32* valueSize) override;
    [[nodiscard]] u32 SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize,
                            u32 flags) override;
    [[nodiscard]] u32 ReadLink(void* buffer, u32 size, u32* length) override;

    // CFile
    [[nodiscard]] u32 GetSize(u64* size, u64* validSize, u64* allocated) override;
    [[nodiscard]] u32 SetSize(const u64* newSize, u32 unused, u64* allocated) override;
    [[nodiscard]] u32 Read(const u64* offset, u32* done, void* buffer, u32 length) override;
    [[nodiscard]] u32 Write(const u64* offset, u32* done, const void* buffer, u32 length) override;
    // Bit 0 of flags allocates missing blocks (zeroed before they are mapped).
    [[nodiscard]] u32 GetMap(const u64* offset, const u64* length, u32 flags, MapInfo* map) override;
    // Bit 0 of flags keeps the size: the allocated end becomes the size only when the
    // inode is released. out (may be null): the first device offset and the bytes covered.
    [[nodiscard]] u32 Allocate(const u64* offset, const u64* length, u32 flags, u64* out) override;

    virtual ~CUnixFile();
    [[nodiscard]] virtual u32 Init(u64 number, CUnixDir* parent, u32 kind, const void* name,
                                   u32 length);

    CUnixInode* GetInode() const { return m_pInode; }

private:
    api::ILog* Log() const;
    bool IsReadOnly() const;
    // Writes zeros over count volume blocks from first (fresh blocks never show old data).
    [[nodiscard]] u32 ZeroBlocks(u64 first, u32 count);

    // The read-ahead window: a copy of the file's bytes from m_AheadOffset, valid while
    // the inode's data generation is the one it was taken at (every write, size change or
    // mapping change through any name of the file moves it on).
    static constexpr u32 kReadAheadBytes = 1u << 20;
    bool InWindow(u64 at, u32 length) const;
    // Fills the window from the block that holds byte at, up to the size; a failure
    // leaves it empty.
    [[nodiscard]] u32 FillWindow(u64 at, u64 size);
    void DropWindow();

    CUnixFileSystem* m_pFileSystem;
    CUnixInode* m_pInode = nullptr;
    u8* m_pAhead = nullptr;
    u32 m_AheadCapacity = 0;
    u64 m_AheadOffset = 0;
    u32 m_AheadLength = 0;
    u64 m_AheadGeneration = 0;
    // Where a read that follows the last one starts.
    u64 m_NextRead = 0;
};

}  // namespace TARN
