// What an open directory and an open file both do with the inode they are bound to:
// object information out and in, write-back (and close), and the extended attributes.
// A read-only volume refuses every change before anything moves in memory.
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixFileSystem;
class CUnixInode;

namespace InodeObject {

// The inode's information with the object's name.
[[nodiscard]] u32 GetInfo(const CFSObject* object, CUnixInode* inode, api::ILog* log, ObjectInfo* info);
[[nodiscard]] u32 SetInfo(CUnixInode* inode, CUnixFileSystem* fileSystem, api::ILog* log,
                          const ObjectInfo* info, u32 fieldMask);
// Writes the inode back; with close set the object is destroyed afterwards.
[[nodiscard]] u32 Flush(CFSObject* object, CUnixInode* inode, api::ILog* log, u8 close);
[[nodiscard]] u32 ListEa(CUnixInode* inode, api::ILog* log, void* buffer, u32 bufferSize, u32* length);
[[nodiscard]] u32 GetEa(CUnixInode* inode, api::ILog* log, const char* name, u32 nameLength, void* buffer,
                        u32 size, u32* valueSize);
[[nodiscard]] u32 SetEa(CUnixInode* inode, api::ILog* log, const char* name, u32 nameLength,
                        const void* value, u32 valueSize, u32 flags);

}  // namespace InodeObject
}  // namespace TARN
