// ledra-img's commands that change names and sizes (all need -w):
//   mkdir VOL PATH            a new directory
//   rm VOL PATH               removes a name that is not a directory
//   rmdir VOL PATH            removes an empty directory
//   mv VOL FROM TO            renames FROM to TO, or moves it into the directory TO;
//                             an existing TO is never replaced
//   ln VOL TARGET LINK        a hard link LINK (or LINK/name) to the file TARGET
//   symlink VOL TARGET LINK   a symbolic link LINK (or LINK/name) with the text TARGET
//   truncate VOL PATH SIZE    sets the size of a file (created when missing); SIZE in
//                             bytes, or with K, M, G or T (powers of 1024)
#include <cstdio>
#include <string>

#include "ledra-img/command.h"
#include "ledra-img/mounted.h"
#include "tarn/strings.h"

namespace ledraimg {

namespace {

u32 Units(const std::string& name) { return static_cast<u32>(name.size()); }

// An existing name that a command acts on (no last link followed); selfStatus for a path
// that names no entry of a directory (the root, "." and "..").
u32 ResolveExisting(CPathWalk* walk, const std::string& path, u32 selfStatus) {
    u32 status = walk->Resolve(path, false);
    if (status == TARN_OK && !walk->Exists()) status = TARN_ERR_NOT_FOUND;
    if (status == TARN_OK && walk->IsSelf()) status = selfStatus;
    return status;
}

// A new name (path, or name inside the directory path) that must not exist yet.
u32 ResolveNewName(CPathWalk* walk, const std::string& path, const std::string& name) {
    u32 status = ResolveDestination(walk, path, name);
    if (status == TARN_OK && walk->Exists()) status = TARN_ERR_ALREADY_EXISTS;
    return status;
}

int MakeDir(CMountedVolume& volume, const std::string& path) {
    CPathWalk walk(volume.Root());
    u32 status = walk.Resolve(path, false);
    if (status == TARN_OK && (walk.Exists() || walk.IsSelf())) status = TARN_ERR_ALREADY_EXISTS;
    if (status == TARN_OK)
        status = walk.Dir()->CreateDir(TARN_STR_UTF8, walk.Name().data(), Units(walk.Name()), nullptr);
    return status != TARN_OK ? Fail("mkdir " + path, status) : 0;
}

// rm (directory false) and rmdir (directory true).
int Remove(CMountedVolume& volume, const std::string& path, bool directory) {
    const std::string what = (directory ? "rmdir " : "rm ") + path;
    CPathWalk walk(volume.Root());
    // The root, "." and ".." are no names that can go.
    u32 status = ResolveExisting(&walk, path, directory ? TARN_ERR_BAD_PARAMS : TARN_ERR_WRONG_TYPE);
    if (status == TARN_OK && walk.IsDirectory() != directory)
        status = directory ? TARN_ERR_NOT_A_DIR : TARN_ERR_WRONG_TYPE;
    if (status == TARN_OK) status = walk.Dir()->Unlink(TARN_STR_UTF8, walk.Name().data(), Units(walk.Name()), nullptr);
    return status != TARN_OK ? Fail(what, status) : 0;
}

int Move(CMountedVolume& volume, const std::string& from, const std::string& to) {
    const std::string what = "mv " + from + " " + to;
    CPathWalk source(volume.Root());
    u32 status = ResolveExisting(&source, from, TARN_ERR_BAD_PARAMS);
    if (status != TARN_OK) return Fail(what, status);
    CPathWalk target(volume.Root());
    status = ResolveNewName(&target, to, source.Name());
    if (status == TARN_OK)
        status = source.Dir()->Rename(TARN_STR_UTF8, source.Name().data(), Units(source.Name()), nullptr,
                                      target.Dir(), target.Name().data(), Units(target.Name()));
    return status != TARN_OK ? Fail(what, status) : 0;
}

int HardLink(CMountedVolume& volume, const std::string& existing, const std::string& link) {
    const std::string what = "ln " + existing + " " + link;
    CPathWalk source(volume.Root());
    // A directory has exactly one name.
    u32 status = ResolveExisting(&source, existing, TARN_ERR_WRONG_TYPE);
    if (status == TARN_OK && source.IsDirectory()) status = TARN_ERR_WRONG_TYPE;
    if (status != TARN_OK) return Fail(what, status);
    CPathWalk target(volume.Root());
    status = ResolveNewName(&target, link, source.Name());
    if (status != TARN_OK) return Fail(what, status);
    TARN::CFile* file = nullptr;
    status = source.Dir()->OpenFile(TARN_STR_UTF8, source.Name().data(), Units(source.Name()), &file);
    if (status != TARN_OK) return Fail(what, status);
    status = target.Dir()->CreateHardLink(file, TARN_STR_UTF8, target.Name().data(), Units(target.Name()));
    u32 closed = source.Dir()->CloseFile(file);
    if (status == TARN_OK) status = closed;
    return status != TARN_OK ? Fail(what, status) : 0;
}

int SymbolicLink(CMountedVolume& volume, const std::string& text, const std::string& link) {
    const std::string what = "symlink " + text + " " + link;
    if (text.empty()) return Fail(what, TARN_ERR_BAD_PARAMS);
    CPathWalk target(volume.Root());
    u32 status = ResolveNewName(&target, link, BaseName(text));
    if (status == TARN_OK)
        status = target.Dir()->CreateSymlink(TARN_STR_UTF8, target.Name().data(), Units(target.Name()), text.data(),
                                             Units(text), nullptr);
    return status != TARN_OK ? Fail(what, status) : 0;
}

int Truncate(CMountedVolume& volume, const std::string& path, u64 size) {
    const std::string what = "truncate " + path;
    CPathWalk walk(volume.Root());
    u32 status = walk.Resolve(path, true);
    if (status == TARN_OK && (walk.IsSelf() || walk.IsDirectory())) status = TARN_ERR_WRONG_TYPE;
    if (status != TARN_OK) return Fail(what, status);
    TARN::CFile* file = nullptr;
    const std::string& name = walk.Name();
    if (!walk.Exists()) {
        TARN::CFSObject* created = nullptr;
        status = walk.Dir()->CreateFile(TARN_STR_UTF8, name.data(), Units(name), &created);
        if (status == TARN_OK) file = static_cast<TARN::CFile*>(created);
    } else {
        status = walk.Dir()->OpenFile(TARN_STR_UTF8, name.data(), Units(name), &file);
    }
    if (status != TARN_OK) return Fail(what, status);
    status = file->SetSize(&size, 0, nullptr);
    u32 closed = walk.Dir()->CloseFile(file);
    if (status == TARN_OK) status = closed;
    return status != TARN_OK ? Fail(what, status) : 0;
}

}  // namespace

bool ParseSize(const std::string& text, u64* size) {
    u64 value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        u64 digit = static_cast<u64>(text[i] - '0');
        if (value > (~0ull - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == 0) return false;
    u32 shift = 0;
    if (i + 1 == text.size()) {
        static const char kUnits[] = "KMGT";
        for (u32 u = 0; u < 4 && shift == 0; ++u)
            if (text[i] == kUnits[u]) shift = 10 * (u + 1);
        if (shift == 0) return false;
    } else if (i != text.size()) {
        return false;
    }
    if (shift != 0 && value > (~0ull >> shift)) return false;
    *size = value << shift;
    return true;
}

int MkdirCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("-w mkdir VOL PATH");
    if (int code = NeedWritable(options, "mkdir")) return code;
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return MakeDir(volume, args[1]); });
}

int RmCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("-w rm VOL PATH");
    if (int code = NeedWritable(options, "rm")) return code;
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Remove(volume, args[1], false); });
}

int RmdirCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("-w rmdir VOL PATH");
    if (int code = NeedWritable(options, "rmdir")) return code;
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Remove(volume, args[1], true); });
}

int MvCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage("-w mv VOL FROM TO");
    if (int code = NeedWritable(options, "mv")) return code;
    return OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Move(volume, args[1], args[2]); });
}

int LnCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage("-w ln VOL TARGET LINK");
    if (int code = NeedWritable(options, "ln")) return code;
    return OnVolume(options, args[0], true,
                    [&](CMountedVolume& volume) { return HardLink(volume, args[1], args[2]); });
}

int SymlinkCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage("-w symlink VOL TARGET LINK");
    if (int code = NeedWritable(options, "symlink")) return code;
    return OnVolume(options, args[0], true,
                    [&](CMountedVolume& volume) { return SymbolicLink(volume, args[1], args[2]); });
}

int TruncateCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 3) return Usage("-w truncate VOL PATH SIZE");
    u64 size = 0;
    if (!ParseSize(args[2], &size)) {
        std::fprintf(stderr, "ledra-img: bad size: %s\n", args[2].c_str());
        return 2;
    }
    if (int code = NeedWritable(options, "truncate")) return code;
    return OnVolume(options, args[0], true,
                    [&](CMountedVolume& volume) { return Truncate(volume, args[1], size); });
}

}  // namespace ledraimg
