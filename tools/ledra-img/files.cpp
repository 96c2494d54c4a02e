// ledra-img's reading commands over the engine's directory and file objects:
//   ls [-l] VOL PATH   the names of a directory (sorted by bytes), or the one entry PATH
//                      names; -l: "MODE LINKS UID GID SIZE YYYY-MM-DD HH:MM:SS NAME[ -> TARGET]"
//                      with the modification time in UTC and "MAJOR, MINOR" as the size of
//                      devices; without -l a last symbolic link is followed
//   stat VOL PATH      one line of the entry itself (a last link is not followed):
//                      id= type= mode= links= uid= gid= size= allocated= flags= attributes=
//                      access= modify= change= [rdev=MAJOR,MINOR] [target=TEXT]
//   cat VOL PATH       the bytes of a file (links followed) on stdout
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include "ledra-img/command.h"
#include "ledra-img/fileinfo.h"
#include "ledra-img/local.h"
#include "ledra-img/mounted.h"
#include "tarn/strings.h"

namespace ledraimg {

namespace {

constexpr u32 kLinkBufferBytes = 65536;
constexpr u32 kReadChunk = 4u << 20;

std::string_view NameView(const TARN::ObjectInfo& info) {
    return std::string_view(reinterpret_cast<const char*>(info.Name), info.NameLength);
}


// The target text of the link name in dir, or "" when it cannot be read.
std::string LinkTarget(TARN::CDir* dir, const std::string& name) {
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kLinkBufferBytes);
    u32 length = 0;
    if (dir->ReadLinkByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), buffer.get(),
                            kLinkBufferBytes, &length) != TARN_OK ||
        length > kLinkBufferBytes)
        return "";
    return std::string(buffer.get(), length);
}

// What a -l line shows of an entry.
struct Shown {
    u16 mode;
    u16 links;
    u32 uid;
    u32 gid;
    u32 rdev;
    u64 size;
    u64 modified;
};

Shown ShownOf(const TARN::ObjectInfo& info) {
    return Shown{info.Mode, info.LinkCount, info.Uid, info.Gid, info.Rdev, info.Size, info.LastWriteTime};
}

// One -l line of the entry name in dir, shown as shown: composed whole, written at once.
void PrintLong(TARN::CDir* dir, const Shown& entry, const std::string& name, const std::string& shown) {
    u16 type = entry.mode & kModeType;
    std::string line = ModeString(entry.mode);
    line.reserve(64 + shown.size());
    for (u64 number : {u64{entry.links}, u64{entry.uid}, u64{entry.gid}}) {
        line += ' ';
        line += std::to_string(number);
    }
    line += ' ';
    if (type == kModeChar || type == kModeBlock) {
        line += std::to_string(DeviceMajor(entry.rdev));
        line += ", ";
        line += std::to_string(DeviceMinor(entry.rdev));
    } else {
        line += std::to_string(entry.size);
    }
    line += ' ';
    line += TimeText(entry.modified, ' ');
    line += ' ';
    line += shown;
    if (type == kModeLink) {
        line += " -> ";
        line += LinkTarget(dir, name);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

int List(CMountedVolume& volume, const std::string& path, bool longForm) {
    CPathWalk walk(volume.Root());
    u32 status = walk.Resolve(path, !longForm);
    if (status == TARN_OK && !walk.Exists()) status = TARN_ERR_NOT_FOUND;
    if (status != TARN_OK) return Fail("ls " + path, status);
    // A path that names no directory is printed as it was given.
    if (!walk.IsSelf() && !walk.IsDirectory()) {
        if (longForm)
            PrintLong(walk.Dir(), ShownOf(walk.Info()), walk.Name(), path);
        else
            std::printf("%s\n", path.c_str());
        return 0;
    }
    TARN::CDir* dir = nullptr;
    status = walk.EnterDirectory(&dir);
    if (status != TARN_OK) return Fail("ls " + path, status);
    // The names first, without their inodes: a directory's entries come in hash order,
    // which is no order at all in the inode tables.
    TARN::CEntryNumerator* enumerator = nullptr;
    status = dir->StartFind(&enumerator, TARN::TARN_FIND_NAMES_ONLY);
    if (status != TARN_OK) return Fail("ls " + path, status);
    // The engine's records are large (their name field holds the longest name): a listing
    // keeps only the name and what a line shows.
    struct Listed {
        std::string name;
        u64 id;
        Shown shown;
    };
    std::vector<Listed> entries;
    TARN::ObjectInfo info;
    for (;;) {
        status = dir->FindNext(enumerator, &info);
        if (status != TARN_OK) break;
        std::string_view name = NameView(info);
        if (name == "." || name == "..") continue;
        entries.push_back(Listed{std::string(name), info.Id, ShownOf(info)});
    }
    enumerator->Destroy();
    if (status != TARN_ERR_NOT_FOUND) return Fail("ls " + path, status);
    // The entries stay where they are; their order is sorted.
    std::vector<u32> order(entries.size());
    for (u32 i = 0; i < order.size(); ++i) order[i] = i;
    if (longForm) {
        // Then the inodes in their tables' order, each block read once and the next ones
        // ahead. An inode that cannot be read is shown as its entry describes it.
        std::sort(order.begin(), order.end(), [&entries](u32 a, u32 b) { return entries[a].id < entries[b].id; });
        for (u32 i : order) {
            Listed& entry = entries[i];
            if (dir->GetObjectInfoByName(TARN_STR_UTF8, entry.name.data(), static_cast<u32>(entry.name.size()),
                                         &info) == TARN_OK)
                entry.shown = ShownOf(info);
        }
    }
    std::sort(order.begin(), order.end(), [&entries](u32 a, u32 b) { return entries[a].name < entries[b].name; });
    for (u32 i : order) {
        const Listed& entry = entries[i];
        if (longForm)
            PrintLong(dir, entry.shown, entry.name, entry.name);
        else
            std::printf("%s\n", entry.name.c_str());
    }
    return 0;
}

int Stat(CMountedVolume& volume, const std::string& path) {
    CPathWalk walk(volume.Root());
    u32 status = walk.Resolve(path, false);
    if (status == TARN_OK && !walk.Exists()) status = TARN_ERR_NOT_FOUND;
    if (status != TARN_OK) return Fail("stat " + path, status);
    const TARN::ObjectInfo& info = walk.Info();
    std::printf("id=%" PRIu64 " type=%s mode=%04o links=%u uid=%u gid=%u size=%" PRIu64 " allocated=%" PRIu64
                " flags=0x%x attributes=0x%x access=%s modify=%s change=%s",
                info.Id, TypeName(info.Mode), info.Mode & 07777u, info.LinkCount, info.Uid, info.Gid, info.Size,
                info.AllocationSize, info.InodeFlags, info.Attributes, TimeText(info.LastAccessTime, 'T').c_str(),
                TimeText(info.LastWriteTime, 'T').c_str(), TimeText(info.ChangeTime, 'T').c_str());
    if (IsDevice(info)) std::printf(" rdev=%u,%u", DeviceMajor(info.Rdev), DeviceMinor(info.Rdev));
    if (IsLink(info) && !walk.IsSelf()) std::printf(" target=%s", LinkTarget(walk.Dir(), walk.Name()).c_str());
    std::printf("\n");
    return 0;
}

int Cat(CMountedVolume& volume, const std::string& path) {
    CPathWalk walk(volume.Root());
    u32 status = walk.Resolve(path, true);
    if (status == TARN_OK && !walk.Exists()) status = TARN_ERR_NOT_FOUND;
    if (status == TARN_OK && (walk.IsSelf() || walk.IsDirectory())) status = TARN_ERR_WRONG_TYPE;
    if (status != TARN_OK) return Fail("cat " + path, status);
    TARN::CFile* file = nullptr;
    const std::string& name = walk.Name();
    status = walk.Dir()->OpenFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &file);
    if (status != TARN_OK) return Fail("cat " + path, status);
    u64 size = 0;
    status = file->GetSize(&size, nullptr, nullptr);
    std::unique_ptr<u8[]> buffer = std::make_unique<u8[]>(kReadChunk);
    // Whatever stdio holds goes first.
    if (std::fflush(stdout) != 0) status = TARN_ERR_WRITE_FAILED;
    for (u64 offset = 0; status == TARN_OK && offset < size;) {
        u32 want = size - offset < kReadChunk ? static_cast<u32>(size - offset) : kReadChunk;
        u32 done = 0;
        status = file->Read(&offset, &done, buffer.get(), want);
        if (status == TARN_OK && done == 0) status = TARN_ERR_SHORT_READ;
        if (status != TARN_OK) break;
        if (!local::WriteOut(buffer.get(), done)) {
            (void)walk.Dir()->CloseFile(file);
            std::perror("ledra-img: cat: stdout");
            return 1;
        }
        offset += done;
    }
    u32 closed = walk.Dir()->CloseFile(file);
    if (status == TARN_OK) status = closed;
    if (status != TARN_OK) return Fail("cat " + path, status);
    if (std::fflush(stdout) != 0) {
        std::perror("ledra-img: cat: stdout");
        return 1;
    }
    return 0;
}

}  // namespace

int LsCommand(const Options& options, const std::vector<std::string>& args) {
    bool longForm = !args.empty() && args[0] == "-l";
    size_t first = longForm ? 1 : 0;
    if (args.size() != first + 2) return Usage("ls [-l] VOL PATH");
    return OnVolume(options, args[first], true,
                    [&](CMountedVolume& volume) { return List(volume, args[first + 1], longForm); });
}

int StatCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("stat VOL PATH");
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Stat(volume, args[1]); });
}

int CatCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("cat VOL PATH");
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Cat(volume, args[1]); });
}

}  // namespace ledraimg
