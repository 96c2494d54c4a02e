// The Windows behaviour of a mounted ext volume: create dispositions and options, share
// access between handles, delete-on-close, reads and writes clipped at the end of a file
// (paging I/O never extends one), listings with Windows wildcards, renames with their
// replace rules, volume information and free space.
//
// One CDokanVolumeManager is built on the stack for every Dokan callback from the
// request's file information; it keeps nothing between calls. What outlives a call is
// the volume's OpenFileTable (one OpenFile per open path, the handle's Context) and the
// engine adapter. Locks are taken in one order: the table, an OpenFile (for a rename the
// source's, then the target directory's), the adapter's volume lock.
#pragma once

#include <string>
#include <string_view>

#include "mounter/volumeManager/CTarnVolume.h"
#include "mounter/volumeManager/OpenFileTable.h"
#include "platform/dokan.h"

// What a create callback asks.
struct CreateFileRequest {
    u32 desiredAccess;
    u32 shareAccess;
    u32 createDisposition;
    u32 createOptions;
    u32 fileAttributes;
};

class CDokanVolumeManager {
public:
    // Finds the volume and the table through the options' global context (the mount
    // context) and the open file through the file information's Context.
    explicit CDokanVolumeManager(PDOKAN_FILE_INFO info);

    NTSTATUS createFile(const std::u16string& path, const CreateFileRequest& request);
    // The close of one handle; the last one closes the object and carries out a pending
    // delete.
    NTSTATUS cleanup();
    NTSTATUS read(void* buffer, u32 length, u32* done, u64 offset);
    NTSTATUS write(const void* buffer, u32 length, u32* done, u64 offset);
    NTSTATUS flush();
    // With allocated, also the bytes the file takes on the volume.
    NTSTATUS getFileInformation(BY_HANDLE_FILE_INFORMATION* information, u64* allocated = nullptr);
    // With namesOnly each record carries the name and the directory bit alone.
    NTSTATUS findFileWithPattern(const std::u16string& pattern, PFillFindData fill, bool namesOnly = false);
    NTSTATUS setFileAttributes(u32 attributes);
    // SetFileTime: each time given (not null, not 0 and not one of the all-ones values
    // that only suspend or resume automatic updates) is set.
    NTSTATUS setFileTime(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
    NTSTATUS deleteFile();
    NTSTATUS deleteDir();
    NTSTATUS rename(const std::u16string& sourcePath, const std::u16string& newPath, u8 replace);
    NTSTATUS setEOF(u64 length);
    NTSTATUS getDiskFreeSpace(u64* freeBytesAvailable, u64* totalBytes, u64* totalFreeBytes);
    NTSTATUS getVolumeInformation(DokanVolumeInfo* information);
    // Drops every open file (their objects go with the adapter's unmount), then unmounts
    // the adapter.
    NTSTATUS unmount();
    // Whether a path below the directory is open (the table lock must be held).
    bool isThereOpennedFileUnderRoot(const std::u16string& dirPath);

    // "\\a\\b\\" -> "/a/b"; the root is "/".
    static std::u16string normalizePath(std::u16string_view path);
    // Windows wildcards on 16-bit units, case-sensitive: "*" and "<" any run of units,
    // "?" and ">" one unit, the double quote only ".".
    static bool matchWildcard(std::u16string_view pattern, std::u16string_view name);

private:
    NTSTATUS createFileHelper(const std::u16string& path, const CreateFileRequest& request,
                              u32 wantedKind);
    NTSTATUS openExistingFileDFOHelper(OpenFile* file, const CreateFileRequest& request);
    NTSTATUS openExistingDirDFOHelper(OpenFile* file, const CreateFileRequest& request, bool root);
    // Truncation of a file opened with FILE_SUPERSEDE, FILE_OVERWRITE or FILE_OVERWRITE_IF.
    NTSTATUS overwrite(CTarnObject* object, u32 disposition);
    bool readOnly() const { return m_pVolume != nullptr && m_pVolume->isReadOnly(); }

    OpenFile* m_pFile;
    CTarnObject* m_pObject;
    CTarnVolume* m_pVolume;
    PDOKAN_FILE_INFO m_pInfo;
    OpenFileTable* m_pTable;
};
