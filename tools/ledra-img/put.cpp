// ledra-img -w put [-r] VOL LOCAL PATH: copies the local file LOCAL to PATH (or into PATH
// when it is a directory); with -r a local folder and everything below it. An existing
// file is overwritten, an existing directory receives the folder's entries; any other
// existing name is refused. What is copied: regular files (data, mode, owner, access and
// modification times), directories, symbolic links, FIFOs, sockets and device nodes, and
// hard links among the copied files stay hard links.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledra-img/command.h"
#include "ledra-img/fileinfo.h"
#include "ledra-img/local.h"
#include "ledra-img/mounted.h"
#include "tarn/strings.h"

namespace ledraimg {

namespace {

// Walks a local tree depth first and recreates each object in the volume through its parent's
// directory object. Put resolves the destination once, then a single CPut carries the copy buffer
// and the table of multiply linked files through the whole recursion. Entry looks the name up and
// hands it to Directory, RegularFile or Special, and Directory calls Entry again for its children.
// Each step reports its own failure and returns an exit code; the first nonzero one ends the walk,
// and nothing copied before it is removed.
constexpr size_t kWriteChunk = 1u << 20;

using LocalEntry = local::Entry;

// For failures that come with a text from the local side; Fail takes the engine's status instead.
// Both results are returned as the exit code.
int FailLocal(const std::string& path, const std::string& error) {
    std::fprintf(stderr, "ledra-img: %s: %s\n", path.c_str(), error.c_str());
    return 1;
}

// Names go to the engine as pointer and length, and with TARN_STR_UTF8 the length is counted in
// bytes: "é.txt" gives 6, not 5.
u32 Units(const std::string& name) { return static_cast<u32>(name.size()); }

// One object must serve the whole command: with a fresh m_Copied per folder, two names of one file
// in different folders would become two separate files.
class CPut {
public:
    explicit CPut(CMountedVolume& volume) : m_Volume(volume), m_Buffer(std::make_unique<u8[]>(kWriteChunk)) {}

    // Copies local (described by st) as name in dir; volumePath names it in messages
    // and for later hard links.
    int Entry(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
              const std::string& volumePath, bool recursive);

private:
    int Directory(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                  const std::string& volumePath, bool exists, const TARN::ObjectInfo& existing);
    int RegularFile(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                    const std::string& volumePath, bool exists, const TARN::ObjectInfo& existing);
    int Special(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                const std::string& volumePath);
    // A further name of a file copied before.
    int HardLink(TARN::CDir* dir, const std::string& name, const std::string& firstCopy,
                 const std::string& volumePath);
    // Data from the local file into file.
    int CopyData(TARN::CFile* file, const std::string& local, const std::string& volumePath);
    // Owner, mode bits and times of st onto object.
    u32 SetAttributes(TARN::CFSObject* object, const LocalEntry& st);

    CMountedVolume& m_Volume;
    // One buffer is enough for every file, because CopyData is done with it before it returns and
    // never runs nested.
    std::unique_ptr<u8[]> m_Buffer;
    // Local files with several names: (device, inode) -> the volume path of the first copy.
    std::map<std::pair<u64, u64>, std::string> m_Copied;
};

// Create already gives new files and directories their owner and mode; for existing ones this call
// is the only place where those are taken over. It has to come after the content, since adding
// data or entries changes the times.
u32 CPut::SetAttributes(TARN::CFSObject* object, const LocalEntry& st) {
    TARN::ObjectInfo info = {};
    info.Uid = st.uid;
    info.Gid = st.gid;
    info.Mode = st.permissions;
    info.LastAccessTime = EngineTime(st.accessTime);
    info.LastWriteTime = EngineTime(st.modifyTime);
    return object->SetObjectInfo(&info, TARN::TARN_INFO_OWNER | TARN::TARN_INFO_ACCESS_TIME | TARN::TARN_INFO_WRITE_TIME);
}

int CPut::Entry(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                const std::string& volumePath, bool recursive) {
    TARN::ObjectInfo existing = {};
    u32 status = dir->GetObjectInfoByName(TARN_STR_UTF8, name.data(), Units(name), &existing);
    bool exists = status == TARN_OK;
    // Not found is the normal answer for a new name. Any other failure stops here, before
    // something is created on the strength of an unknown state.
    if (status != TARN_OK && status != TARN_ERR_NOT_FOUND) return Fail("put " + volumePath, status);
    if (st.kind == LocalEntry::Kind::Directory) {
        // Only the command's own argument can fail this test, as Directory passes true for
        // everything below it.
        if (!recursive) {
            std::fprintf(stderr, "ledra-img: %s is a folder: put -r copies folders\n", local.c_str());
            return 2;
        }
        return Directory(dir, name, local, st, volumePath, exists, existing);
    }
    if (st.kind == LocalEntry::Kind::File) return RegularFile(dir, name, local, st, volumePath, exists, existing);
    // Links, pipes and device nodes have no content to overwrite, so a taken name is refused here
    // while RegularFile and Directory handle theirs themselves.
    if (exists) return Fail("put " + volumePath, TARN_ERR_ALREADY_EXISTS);
    return Special(dir, name, local, st, volumePath);
}

int CPut::Directory(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                    const std::string& volumePath, bool exists, const TARN::ObjectInfo& existing) {
    const std::string what = "put " + volumePath;
    TARN::CDir* child = nullptr;
    u32 status = TARN_OK;
    if (exists) {
        if ((existing.Attributes & TARN::TARN_ATTR_DIRECTORY) == 0) return Fail(what, TARN_ERR_ALREADY_EXISTS);
        status = dir->OpenDir(TARN_STR_UTF8, name.data(), Units(name), &child);
    } else {
        TARN::CFSObject* created = nullptr;
        status = dir->Create(TARN_STR_UTF8, name.data(), Units(name), static_cast<u16>(kModeDir | st.permissions),
                             st.uid, st.gid, nullptr, 0, &created);
        // The cast holds because the mode given to Create carries kModeDir.
        if (status == TARN_OK) child = static_cast<TARN::CDir*>(created);
    }
    if (status != TARN_OK) return Fail(what, status);

    std::vector<std::string> names;
    std::string error;
    // The whole list is read before the first entry is copied. From here on child is open, so each
    // way out has to close it.
    if (!local::List(local, &names, &error)) {
        (void)dir->CloseDir(child);
        return FailLocal(local, error);
    }
    // Byte order makes the run independent of the order the local system lists names in. It also
    // settles which of several hard-linked names is copied first and which become links to it.
    std::sort(names.begin(), names.end());
    int code = 0;
    for (const std::string& entryName : names) {
        std::string entryLocal = local + "/" + entryName;
        LocalEntry entrySt;
        // False asks for a link itself rather than its target, unlike the true that Put passes for
        // the command's argument.
        if (!local::Describe(entryLocal, false, &entrySt, &error)) {
            code = FailLocal(entryLocal, error);
            // Leaves the loop instead of returning, so that child is still closed below.
            break;
        }
        code = Entry(child, entryName, entryLocal, entrySt, volumePath + "/" + entryName, true);
        if (code != 0) break;
    }
    // The times last: every entry added above changed them.
    status = code == 0 ? SetAttributes(child, st) : TARN_OK;
    // Closed after a failure too. Its status counts only when nothing went wrong earlier, so the
    // first failure is the one reported, and a failed entry, which has printed its own message,
    // gets no second one.
    u32 closed = dir->CloseDir(child);
    if (status == TARN_OK) status = closed;
    if (code == 0 && status != TARN_OK) code = Fail(what, status);
    return code;
}

// The caller keeps ownership of file and closes it whatever the result. An empty local file ends
// at the first read, without any write.
int CPut::CopyData(TARN::CFile* file, const std::string& local, const std::string& volumePath) {
    std::string error;
    std::unique_ptr<local::CReader> reader = local::OpenReader(local, &error);
    if (!reader) return FailLocal(local, error);
    u64 offset = 0;
    int code = 0;
    for (;;) {
        u32 got = 0;
        if (!reader->Read(m_Buffer.get(), kWriteChunk, &got, &error)) {
            code = FailLocal(local, error);
            break;
        }
        if (got == 0) break;
        u32 done = 0;
        u32 status = file->Write(&offset, &done, m_Buffer.get(), got);
        // A write that reports success but takes fewer bytes than given would leave a gap in the
        // copy, so it counts as a failure.
        if (status == TARN_OK && done != got) status = TARN_ERR_WRITE_FAILED;
        if (status != TARN_OK) {
            code = Fail("put " + volumePath, status);
            break;
        }
        // With full reads, a file of 2,621,440 bytes (2.5 MiB) is written at offsets 0, 1,048,576
        // and 2,097,152.
        offset += done;
    }
    return code;
}

int CPut::RegularFile(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                      const std::string& volumePath, bool exists, const TARN::ObjectInfo& existing) {
    const std::string what = "put " + volumePath;
    // Inode numbers are unique only within one device, so the device is part of the key.
    std::pair<u64, u64> key{st.identity[0], st.identity[1]};
    // A name that already exists is not linked: its present file is kept and receives the data
    // again.
    if (st.links > 1 && !exists) {
        auto first = m_Copied.find(key);
        if (first != m_Copied.end()) return HardLink(dir, name, first->second, volumePath);
    }
    TARN::CFile* file = nullptr;
    u32 status = TARN_OK;
    if (exists) {
        if ((existing.Mode & kModeType) != kModeFile) return Fail(what, TARN_ERR_ALREADY_EXISTS);
        status = dir->OpenFile(TARN_STR_UTF8, name.data(), Units(name), &file);
        u64 zero = 0;
        // Emptied first, or a shorter file would keep the old tail: 10 bytes written over 100
        // would leave 90 old ones behind.
        if (status == TARN_OK) status = file->SetSize(&zero, 0, nullptr);
    } else {
        TARN::CFSObject* created = nullptr;
        status = dir->Create(TARN_STR_UTF8, name.data(), Units(name), static_cast<u16>(kModeFile | st.permissions),
                             st.uid, st.gid, nullptr, 0, &created);
        if (status == TARN_OK) file = static_cast<TARN::CFile*>(created);
    }
    if (status != TARN_OK) {
        // The file is open here when SetSize failed after a successful OpenFile.
        if (file != nullptr) (void)dir->CloseFile(file);
        return Fail(what, status);
    }
    int code = CopyData(file, local, volumePath);
    status = code == 0 ? SetAttributes(file, st) : TARN_OK;
    u32 closed = dir->CloseFile(file);
    if (status == TARN_OK) status = closed;
    if (code == 0 && status != TARN_OK) code = Fail(what, status);
    // Recorded only after a complete copy, so later names never link to a partial file. An
    // overwritten file is recorded too, and emplace keeps the first path when the key is already
    // there.
    if (code == 0 && st.links > 1) m_Copied.emplace(key, volumePath);
    return code;
}

// The first copy was closed long ago and may lie in another folder, so it is found again by its
// volume path from the root. This is why volumePath has to be a path that resolves, not just a
// text for messages.
int CPut::HardLink(TARN::CDir* dir, const std::string& name, const std::string& firstCopy,
                   const std::string& volumePath) {
    const std::string what = "put " + volumePath;
    CPathWalk walk(m_Volume.Root());
    u32 status = walk.Resolve(firstCopy, false);
    // Resolve can succeed although the last name is missing, so existence is checked separately.
    if (status == TARN_OK && !walk.Exists()) status = TARN_ERR_NOT_FOUND;
    TARN::CFile* file = nullptr;
    if (status == TARN_OK) status = walk.Dir()->OpenFile(TARN_STR_UTF8, walk.Name().data(), Units(walk.Name()), &file);
    if (status != TARN_OK) return Fail(what, status);
    status = dir->CreateHardLink(file, TARN_STR_UTF8, name.data(), Units(name));
    // Closed through the directory that opened it, which need not be dir.
    u32 closed = walk.Dir()->CloseFile(file);
    if (status == TARN_OK) status = closed;
    return status != TARN_OK ? Fail(what, status) : 0;
}

int CPut::Special(TARN::CDir* dir, const std::string& name, const std::string& local, const LocalEntry& st,
                  const std::string& volumePath) {
    const std::string what = "put " + volumePath;
    std::string target;
    // Both target and device are declared outside the branches because data points into one of
    // them until Create has run. FIFOs and sockets leave data null with length 0.
    u8 device[8] = {};
    const void* data = nullptr;
    u32 dataLength = 0;
    u16 type = 0;
    if (st.kind == LocalEntry::Kind::Link) {
        type = kModeLink;
        std::string error;
        if (!local::ReadLink(local, &target, &error)) return FailLocal(local, error);
        data = target.data();
        dataLength = Units(target);
    } else if (st.kind == LocalEntry::Kind::CharDevice || st.kind == LocalEntry::Kind::BlockDevice) {
        type = st.kind == LocalEntry::Kind::CharDevice ? kModeChar : kModeBlock;
        EncodeDevice(st.deviceMajor, st.deviceMinor, device);
        data = device;
        dataLength = sizeof device;
    } else if (st.kind == LocalEntry::Kind::Fifo) {
        type = kModeFifo;
    } else if (st.kind == LocalEntry::Kind::Socket) {
        type = kModeSocket;
    } else {
        std::fprintf(stderr, "ledra-img: %s: a kind of file put does not copy\n", local.c_str());
        return 1;
    }
    // Links carry the full permissions, as Linux makes them.
    u16 mode = static_cast<u16>(type | (type == kModeLink ? 0777 : st.permissions));
    TARN::CFSObject* created = nullptr;
    u32 status = dir->Create(TARN_STR_UTF8, name.data(), Units(name), mode, st.uid, st.gid, data, dataLength,
                             &created);
    if (status != TARN_OK) return Fail(what, status);
    TARN::ObjectInfo info = {};
    info.LastAccessTime = EngineTime(st.accessTime);
    info.LastWriteTime = EngineTime(st.modifyTime);
    // Create has already set owner and mode, so the flags name the times alone; the zero Uid, Gid
    // and Mode in info are not meant to be applied.
    status = created->SetObjectInfo(&info, TARN::TARN_INFO_ACCESS_TIME | TARN::TARN_INFO_WRITE_TIME);
    u32 closed = created->Flush(1);
    if (status == TARN_OK) status = closed;
    return status != TARN_OK ? Fail(what, status) : 0;
}

int Put(CMountedVolume& volume, const std::string& local, const std::string& path, bool recursive) {
    // The local name itself is followed when it is a link, as for any named argument.
    LocalEntry st;
    std::string error;
    if (!local::Describe(local, true, &st, &error)) return FailLocal(local, error);
    CPathWalk walk(volume.Root());
    bool into = false;
    u32 status = ResolveDestination(&walk, path, BaseName(local), &into);
    if (status != TARN_OK) return Fail("put " + path, status);
    CPut put(volume);
    std::string volumePath = path;
    // With the name b.txt, both /srv and /srv/ become /srv/b.txt. The empty test comes first
    // because back() needs a character to look at.
    if (into) volumePath += (path.empty() || path.back() != '/' ? "/" : "") + walk.Name();
    return put.Entry(walk.Dir(), walk.Name(), local, st, volumePath, recursive);
}

}  // namespace

int PutCommand(const Options& options, const std::vector<std::string>& args) {
    // The option counts only as the first argument, and it shifts the other three by one: with -r
    // exactly four arguments are needed, without it three.
    bool recursive = !args.empty() && args[0] == "-r";
    size_t first = recursive ? 1 : 0;
    if (args.size() != first + 3) return Usage("-w put [-r] VOL LOCAL PATH");
    if (int code = NeedWritable(options, "put")) return code;
    return OnVolume(options, args[first], true, [&](CMountedVolume& volume) {
        return Put(volume, args[first + 1], args[first + 2], recursive);
    });
}

}  // namespace ledraimg
