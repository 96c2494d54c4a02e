// The FUSE driver over the toy file system: real Linux tools and system calls on the
// mount, the callbacks each request causes, the errno values the kernel gets, refused
// names, paging writes, drive-letter folders, and unmounting (every mount is removed by
// its guard, whatever the test's outcome).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dokan_toy.h"
#include "platform/dokan.h"
#include "support/support.h"

namespace {

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool IsMounted(const std::string& folder) { return support::MountsAt(folder) > 0; }

using toy::CToyMount;

// The log from the first line that begins with start, count lines long (shorter when the
// log ends first). One request's callbacks are contiguous with one callback thread.
std::vector<std::string> Window(const std::vector<std::string>& log, const std::string& start,
                                size_t count) {
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind(start, 0) == 0)
            return std::vector<std::string>(log.begin() + i, log.begin() + std::min(log.size(), i + count));
    }
    return {};
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return data;
}

class FuseDriver : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE(support::MissingFuse());
        mnt = dir.File("mnt");
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        fs.Add(u"\\f", "data");
        fs.AddDirectory(u"\\d");
        fs.Add(u"\\d\\g", "gee");
        fs.Add(u"\\t", "truncate me");
        mount = std::make_unique<CToyMount>(fs, U16(mnt));
        ASSERT_TRUE(mount->mounted());
        fs.ClearLog();
    }

    // Every test ends with the unmount: each open the file system granted was closed
    // (releases reach it asynchronously, so only then), and Unmounted came last.
    void TearDown() override {
        if (!mount) return;
        EXPECT_EQ(mount->Unmount(), DOKAN_SUCCESS);
        EXPECT_EQ(fs.OpenCount(), 0);
        EXPECT_EQ(fs.unmounted, 1);
        std::vector<std::string> log = fs.Log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "Unmounted");
    }

    std::string At(const std::string& name) const { return mnt + "/" + name; }

    support::TempDir dir;
    std::string mnt;
    toy::CToyFs fs;
    std::unique_ptr<CToyMount> mount;
};

class FuseTree : public ::testing::TestWithParam<USHORT> {};

TEST_P(FuseTree, CopyListMoveRemoveWithTools) {
    LEDRA_REQUIRE(support::MissingFuse());
    support::TempDir dir;
    std::string src = dir.File("src"), mnt = dir.File("mnt");
    for (const char* folder : {"src", "src/a", "src/a/b", "mnt"})
        ASSERT_EQ(::mkdir(dir.File(folder).c_str(), 0755), 0);
    support::WriteFile(src + "/top.txt", "top level\n");
    support::WriteFile(src + "/a/x.txt", "hello\n");
    support::WriteFile(src + "/a/b/big.bin", Pattern(300000));
    support::WriteFile(src + "/a/b/empty", "");

    toy::CToyFs fs;
    int result;
    {
        CToyMount mount(fs, U16(mnt), GetParam());
        ASSERT_TRUE(mount.mounted());
        EXPECT_TRUE(IsMounted(mnt));
        support::MustRun({"cp", "-r", src, mnt + "/copy"});
        support::MustRun({"diff", "-r", src, mnt + "/copy"});
        EXPECT_EQ(fs.Data(u"\\copy\\a\\b\\big.bin"), Pattern(300000));
        EXPECT_EQ(support::MustRun({"cat", mnt + "/copy/a/x.txt"}).out, "hello\n");
        EXPECT_EQ(support::MustRun({"stat", "-c", "%s %F %a", mnt + "/copy/top.txt"}).out,
                  "10 regular file 644\n");
        EXPECT_EQ(support::MustRun({"stat", "-c", "%F", mnt + "/copy/a"}).out, "directory\n");

        support::MustRun({"mv", mnt + "/copy/a/x.txt", mnt + "/copy/y.txt"});
        support::MustRun({"mv", mnt + "/copy/a/b", mnt + "/copy/c"});
        EXPECT_TRUE(fs.Has(u"\\copy\\y.txt"));
        EXPECT_FALSE(fs.Has(u"\\copy\\a\\x.txt"));
        EXPECT_EQ(fs.Data(u"\\copy\\c\\big.bin"), Pattern(300000));
        support::MustRun({"mkdir", mnt + "/new"});
        EXPECT_EQ(support::MustRun({"ls", mnt + "/copy"}).out, "a\nc\ntop.txt\ny.txt\n");
        support::MustRun({"rm", mnt + "/copy/y.txt"});
        EXPECT_FALSE(fs.Has(u"\\copy\\y.txt"));
        support::MustRun({"rm", "-r", mnt + "/copy"});
        EXPECT_EQ(support::MustRun({"ls", "-A", mnt}).out, "new\n");
        EXPECT_FALSE(fs.Has(u"\\copy"));
        result = mount.Unmount();
    }
    EXPECT_EQ(result, DOKAN_SUCCESS);
    EXPECT_FALSE(IsMounted(mnt));
    std::vector<std::string> log = fs.Log();
    ASSERT_FALSE(log.empty());
    // Before the mount the driver asks the root's volume information (whether the volume
    // is read-only); nothing else comes before Mounted.
    const std::vector<std::string> query = {
        "ZwCreateFile \\ access=0x100080 share=0x7 disposition=1 options=0x1 attributes=0x80",
        "GetVolumeInformation", "Cleanup \\ delete=0", "CloseFile \\"};
    ASSERT_GT(log.size(), query.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + query.size()), query);
    EXPECT_EQ(log[query.size()], "Mounted");
    EXPECT_EQ(log.back(), "Unmounted");
    EXPECT_EQ(fs.mounted, 1);
    EXPECT_EQ(fs.unmounted, 1);
    // Every open the file system granted was cleaned up and closed.
    EXPECT_EQ(fs.OpenCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, FuseTree, ::testing::Values(1, 4));

TEST_F(FuseDriver, PathRequestsOpenTheirOwnHandle) {
    struct stat st;
    ASSERT_EQ(::stat(At("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(fs.Log(), (std::vector<std::string>{
                            "ZwCreateFile \\f access=0x100080 share=0x7 disposition=1 options=0x0 attributes=0x80",
                            "GetFileInformation \\f",
                            "Cleanup \\f delete=0",
                            "CloseFile \\f",
                        }));

    // A mkdir answers the new directory's attributes from the handle that made it: after
    // the lookup that finds the name free, its path is not opened again.
    fs.ClearLog();
    ASSERT_EQ(::mkdir(At("m").c_str(), 0755), 0);
    EXPECT_EQ(fs.Log(), (std::vector<std::string>{
                            "ZwCreateFile \\m access=0x100080 share=0x7 disposition=1 options=0x0 attributes=0x80",
                            "ZwCreateFile \\m access=0x100001 share=0x7 disposition=2 options=0x1 attributes=0x80",
                            "GetFileInformation \\m",
                            "Cleanup \\m delete=0",
                            "CloseFile \\m",
                        }));
    ASSERT_EQ(::stat(At("m").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    ASSERT_EQ(::truncate(At("t").c_str(), 2), 0);
    EXPECT_EQ(fs.Data(u"\\t"), "tr");
    EXPECT_EQ(Window(fs.Log(), "ZwCreateFile \\t access=0x100002", 4),
              (std::vector<std::string>{
                  "ZwCreateFile \\t access=0x100002 share=0x7 disposition=1 options=0x40 attributes=0x80",
                  "SetEndOfFile \\t 2",
                  "Cleanup \\t delete=0",
                  "CloseFile \\t",
              }));

    ASSERT_EQ(::chmod(At("t").c_str(), 0444), 0);
    ASSERT_EQ(::stat(At("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    ASSERT_EQ(::chmod(At("t").c_str(), 0600), 0);
    std::vector<std::string> attributes;
    for (const std::string& line : fs.Log())
        if (line.rfind("SetFileAttributes", 0) == 0) attributes.push_back(line);
    EXPECT_EQ(attributes, (std::vector<std::string>{"SetFileAttributes \\t 0x1", "SetFileAttributes \\t 0x80"}));

    fs.ClearLog();
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, toy::kTotalBytes);
    EXPECT_EQ(vfs.f_bavail * vfs.f_frsize, toy::kFreeBytes);
    EXPECT_EQ(Window(fs.Log(), "ZwCreateFile \\ ", 4),
              (std::vector<std::string>{
                  "ZwCreateFile \\ access=0x100001 share=0x7 disposition=1 options=0x1 attributes=0x80",
                  "GetDiskFreeSpace",
                  "Cleanup \\ delete=0",
                  "CloseFile \\",
              }));

    // Times cannot be kept, but setting them succeeds; owners cannot change.
    ASSERT_EQ(::utimensat(AT_FDCWD, At("f").c_str(), nullptr, 0), 0);
    EXPECT_EQ(Window(fs.Log(), "SetFileTime \\f", 1).size(), 1u);
    EXPECT_EQ(::chown(At("f").c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_EQ(::chown(At("f").c_str(), ::getuid() + 1, static_cast<gid_t>(-1)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::symlink("f", At("s").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(FuseDriver, DeletesAndRenamesAsWindowsDoes) {
    struct stat st;
    ASSERT_EQ(::stat(At("f").c_str(), &st), 0);
    ASSERT_EQ(::unlink(At("f").c_str()), 0);
    EXPECT_FALSE(fs.Has(u"\\f"));
    EXPECT_EQ(Window(fs.Log(), "ZwCreateFile \\f access=0x110080", 4),
              (std::vector<std::string>{
                  "ZwCreateFile \\f access=0x110080 share=0x7 disposition=1 options=0x40 attributes=0x80",
                  "DeleteFile \\f",
                  "Cleanup \\f delete=1",
                  "CloseFile \\f",
              }));

    // The rename opens the source for delete and the target's folder around MoveFile.
    fs.ClearLog();
    ASSERT_EQ(::rename(At("d/g").c_str(), At("h").c_str()), 0);
    EXPECT_EQ(fs.Data(u"\\h"), "gee");
    EXPECT_EQ(Window(fs.Log(), "ZwCreateFile \\d\\g access=0x110080", 7),
              (std::vector<std::string>{
                  "ZwCreateFile \\d\\g access=0x110080 share=0x7 disposition=1 options=0x0 attributes=0x80",
                  "ZwCreateFile \\ access=0x100002 share=0x7 disposition=1 options=0x1 attributes=0x80",
                  "MoveFile \\d\\g \\h replace=1",
                  "Cleanup \\ delete=0",
                  "CloseFile \\",
                  "Cleanup \\h delete=0",
                  "CloseFile \\h",
              }));
    // No replace asked: MoveFile is told so (an existing target the kernel refuses itself).
    ASSERT_EQ(::renameat2(AT_FDCWD, At("h").c_str(), AT_FDCWD, At("i").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(Window(fs.Log(), "MoveFile \\h", 1),
              (std::vector<std::string>{"MoveFile \\h \\i replace=0"}));
    ASSERT_EQ(::renameat2(AT_FDCWD, At("i").c_str(), AT_FDCWD, At("t").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::renameat2(AT_FDCWD, At("i").c_str(), AT_FDCWD, At("t").c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL);

    // A folder that is not empty is refused at the delete request; an empty one goes.
    fs.Add(u"\\d\\keep", "k");
    fs.ClearLog();
    ASSERT_EQ(::rmdir(At("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(Window(fs.Log(), "ZwCreateFile \\d access=0x110080", 4),
              (std::vector<std::string>{
                  "ZwCreateFile \\d access=0x110080 share=0x7 disposition=1 options=0x1 attributes=0x80",
                  "DeleteDirectory \\d",
                  "Cleanup \\d delete=0",
                  "CloseFile \\d",
              }));
    ASSERT_EQ(::unlink(At("d/keep").c_str()), 0);
    ASSERT_EQ(::rmdir(At("d").c_str()), 0);
    EXPECT_FALSE(fs.Has(u"\\d"));
}

TEST_F(FuseDriver, OpenHandlesCarryTheirRequests) {
    int fd = ::open(At("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    fd = ::open(At("new").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "de", 2), 2);
    ::close(fd);
    fd = ::open(At("new").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    fd = ::open(At("ro").c_str(), O_WRONLY | O_CREAT, 0444);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::vector<std::string> creates, writes;
    for (const std::string& line : fs.Log()) {
        if (line.rfind("ZwCreateFile \\new access=0x12", 0) == 0 ||
            line.rfind("ZwCreateFile \\ro access=0x12", 0) == 0)
            creates.push_back(line);
        if (line.rfind("WriteFile", 0) == 0) writes.push_back(line);
    }
    EXPECT_EQ(creates, (std::vector<std::string>{
                           "ZwCreateFile \\new access=0x120116 share=0x7 disposition=2 options=0x40 attributes=0x80",
                           "ZwCreateFile \\new access=0x120116 share=0x7 disposition=1 options=0x40 attributes=0x80",
                           "ZwCreateFile \\new access=0x12019f share=0x7 disposition=4 options=0x40 attributes=0x80",
                           "ZwCreateFile \\ro access=0x120116 share=0x7 disposition=3 options=0x40 attributes=0x1",
                       }));
    EXPECT_EQ(writes, (std::vector<std::string>{"WriteFile \\new offset=0 length=3 paging=0 toEnd=0",
                                                "WriteFile \\new offset=3 length=2 paging=0 toEnd=1"}));
    EXPECT_EQ(fs.Data(u"\\new"), "");

    // Opening a directory as a file, or a file as a directory, gets the callbacks' answer.
    EXPECT_EQ(::open(At("d").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(::open(At("f/x").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FuseDriver, SharedMappingWritesArePagingIo) {
    fs.Add(u"\\map", std::string(4096, 'a'));
    int fd = ::open(At("map").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    static_cast<char*>(map)[10] = 'Z';
    EXPECT_EQ(::msync(map, 4096, MS_SYNC), 0);
    ::munmap(map, 4096);
    ::close(fd);
    std::string data = fs.Data(u"\\map");
    EXPECT_EQ(data.size(), 4096u);
    EXPECT_EQ(data[10], 'Z');
    EXPECT_EQ(Window(fs.Log(), "WriteFile \\map", 1),
              (std::vector<std::string>{"WriteFile \\map offset=0 length=4096 paging=1 toEnd=0"}));
}

TEST_F(FuseDriver, NamesWindowsRefusesNeverReachTheCallbacks) {
    for (const char* name : {"a:b", "q?", "star*", "pipe|", "lt<", "quote\"", "back\\slash",
                             "trailing ", "trailing.", "ctl\x01", "\xFF\xFE"}) {
        EXPECT_EQ(::mkdir(At(name).c_str(), 0755), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_EQ(::open(At(name).c_str(), O_WRONLY | O_CREAT, 0644), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(::rename(At("f").c_str(), At("f:stream").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fs.Log().empty() || Window(fs.Log(), "ZwCreateFile \\f", 1).size() == 1)
        << "only the rename's source may have been looked up";
    for (const std::string& line : fs.Log()) EXPECT_EQ(line.find(":"), std::string::npos) << line;
    // A name of more than 255 characters is too long, as on the kernel's file systems.
    const std::string longest(255, 'n');
    ASSERT_EQ(::mkdir(At(longest).c_str(), 0755), 0);
    EXPECT_EQ(::rmdir(At(longest).c_str()), 0);
    const std::string tooLong = longest + "x";
    struct stat st;
    EXPECT_EQ(::stat(At(tooLong).c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::mkdir(At(tooLong).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::open(At(tooLong).c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::rename(At("f").c_str(), At(tooLong).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // Names the file system lists in their Windows form (here the mapped ":" of an ext
    // name) list, open, rename and delete like any other.
    fs.Add(u"\\a\xF02B" u"b", "colon");
    fs.Add(u"\\caf\u00E9", "accent");
    std::string colon = "a\xEF\x80\xAB" "b";
    EXPECT_EQ(support::MustRun({"ls", mnt}).out, colon + "\ncaf\xC3\xA9\nd\nf\nt\n");
    EXPECT_EQ(support::MustRun({"cat", At(colon)}).out, "colon");
    support::MustRun({"mv", At(colon), At("plain")});
    EXPECT_EQ(fs.Data(u"\\plain"), "colon");
    support::MustRun({"rm", At("plain"), At("caf\xC3\xA9")});
    EXPECT_FALSE(fs.Has(u"\\plain"));
    EXPECT_FALSE(fs.Has(u"\\caf\u00E9"));
}

TEST_F(FuseDriver, StatusesReachTheKernelAsErrno) {
    struct Case {
        const char* name;
        NTSTATUS status;
        int error;
    } cases[] = {
        {"denied", STATUS_ACCESS_DENIED, EACCES},
        {"busy", STATUS_SHARING_VIOLATION, EBUSY},
        {"readonly", STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {"nopath", STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
        {"nomemory", STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        {"invalid", STATUS_INVALID_PARAMETER, EINVAL},
        {"corrupt", STATUS_UNRECOGNIZED_VOLUME, EIO},
        {"catchall", NtStatus(0xFFFFFFFF), EIO},
    };
    struct stat st;
    for (const Case& c : cases) {
        fs.failCreate[u"\\" + U16(c.name)] = c.status;
        EXPECT_EQ(::stat(At(c.name).c_str(), &st), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    int fd = ::open(At("f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EEXIST);
}

// A listing many kernel buffers long comes whole and once per name, resumes where a
// position taken within it points, is taken afresh from its start, and hands the kernel
// each entry's attributes: a walk that stats every listed name looks none of them up.
TEST_F(FuseDriver, LongListingsInPiecesWithTheirAttributes) {
    fs.AddDirectory(u"\\many");
    std::set<std::string> names;
    for (int i = 0; i < 400; ++i) {
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(50, 'n');
        names.insert(name);
        fs.Add(u"\\many\\" + U16(name), std::string(static_cast<size_t>(i), 'x'));
    }
    auto readAll = [](DIR* folder, std::vector<std::string>& out) {
        while (dirent* entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                out.push_back(entry->d_name);
        }
    };
    DIR* folder = ::opendir(At("many").c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> first;
    for (int i = 0; i < 150; ++i) {
        dirent* entry = ::readdir(folder);
        ASSERT_NE(entry, nullptr);
        first.push_back(entry->d_name);
    }
    long position = ::telldir(folder);
    std::vector<std::string> rest;
    readAll(folder, rest);
    std::vector<std::string> whole = first;
    whole.insert(whole.end(), rest.begin(), rest.end());
    std::multiset<std::string> listed;
    for (const std::string& name : whole)
        if (name.rfind("entry-", 0) == 0) listed.insert(name);
    EXPECT_EQ(listed, std::multiset<std::string>(names.begin(), names.end()));
    ::seekdir(folder, position);
    std::vector<std::string> again;
    readAll(folder, again);
    EXPECT_EQ(again, rest);
    // From its start the listing is taken again and shows what changed.
    fs.Add(u"\\many\\late", "");
    ::rewinddir(folder);
    std::vector<std::string> fresh;
    readAll(folder, fresh);
    EXPECT_EQ(fresh.size(), whole.size() + 1);
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), "late"), fresh.end());
    ::closedir(folder);

    fs.ClearLog();
    support::MustRun({"ls", "-l", At("many")});
    struct stat st;
    for (int i = 0; i < 400; i += 7) {
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(50, 'n');
        ASSERT_EQ(::lstat(At("many/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_size, i) << name;
    }
    size_t lookedUp = 0;
    for (const std::string& line : fs.Log())
        if (line.rfind("ZwCreateFile \\many\\", 0) == 0) ++lookedUp;
    // The names' attributes last a second in the kernel: only a machine stalled that long
    // would look a few of them up again.
    EXPECT_LT(lookedUp, 40u);
}

// A file system that lists by names has a directory of more names than the driver lists
// with attributes listed by names alone, no record of a file read for it: whole and once
// per name, resumed where a position within it points (also once the listing was let go
// at its end), taken afresh from its start, the kinds right, and each name's attributes
// found by its lookup. A small directory is still listed with its attributes.
TEST(FuseListings, LargeDirectoriesListedByNames) {
    LEDRA_REQUIRE(support::MissingFuse());
    support::TempDir dir;
    std::string mnt = dir.File("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    toy::CToyFs fs;
    constexpr int kNames = 33000;  // beyond the 32,768 listed with attributes
    fs.AddDirectory(u"\\big");
    fs.AddDirectory(u"\\big\\sub");
    std::multiset<std::string> names{"sub"};
    for (int i = 0; i < kNames; ++i) {
        std::string name = "n-" + std::to_string(i);
        names.insert(name);
        fs.Add(u"\\big\\" + U16(name), std::string(static_cast<size_t>(i % 5), 'x'));
    }
    fs.AddDirectory(u"\\small");
    fs.Add(u"\\small\\a", "aaa");
    fs.Add(u"\\small\\b", "bb");
    toy::CToyMount mount(fs, U16(mnt), 1, true);
    ASSERT_TRUE(mount.mounted());
    const std::string big = mnt + "/big";
    fs.ClearLog();

    DIR* folder = ::opendir(big.c_str());
    ASSERT_NE(folder, nullptr);
    std::vector<std::string> first;
    bool subIsFolder = false;
    auto take = [&](std::vector<std::string>& out, size_t most) {
        while (out.size() < most) {
            dirent* entry = ::readdir(folder);
            if (entry == nullptr) break;
            out.push_back(entry->d_name);
            if (out.back() == "sub") subIsFolder = entry->d_type == DT_DIR;
            else if (entry->d_type != DT_REG) ADD_FAILURE() << out.back() << " " << int(entry->d_type);
        }
    };
    take(first, 5000);
    ASSERT_EQ(first.size(), 5000u);
    long position = ::telldir(folder);
    std::vector<std::string> rest;
    take(rest, SIZE_MAX);
    std::multiset<std::string> listed(first.begin(), first.end());
    listed.insert(rest.begin(), rest.end());
    EXPECT_EQ(listed, names);
    EXPECT_TRUE(subIsFolder);
    std::vector<std::string> log = fs.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "FindNames \\big"), 1);
    for (const std::string& line : log) {
        EXPECT_EQ(line.rfind("FindFiles", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("ZwCreateFile \\big\\", 0), std::string::npos) << line;
    }
    // Read to its end, the listing was let go: a position within it is found again.
    ::seekdir(folder, position);
    std::vector<std::string> again;
    take(again, SIZE_MAX);
    EXPECT_EQ(again, rest);
    fs.Add(u"\\big\\late", "");
    ::rewinddir(folder);
    std::vector<std::string> fresh;
    take(fresh, SIZE_MAX);
    EXPECT_EQ(fresh.size(), names.size() + 1);
    EXPECT_NE(std::find(fresh.begin(), fresh.end(), "late"), fresh.end());
    ::closedir(folder);

    struct stat st;
    for (int i : {0, 4, 17, kNames - 1}) {
        ASSERT_EQ(::lstat((big + "/n-" + std::to_string(i)).c_str(), &st), 0) << i;
        EXPECT_EQ(st.st_size, i % 5) << i;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }

    fs.ClearLog();
    support::MustRun({"ls", "-l", mnt + "/small"});
    ASSERT_EQ(::lstat((mnt + "/small/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    log = fs.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "FindNames \\small"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "FindFilesWithPattern \\small *"), 1);
    for (const std::string& line : log) EXPECT_EQ(line.rfind("ZwCreateFile \\small\\", 0), std::string::npos) << line;
    EXPECT_EQ(mount.Unmount(), DOKAN_SUCCESS);
    EXPECT_EQ(fs.OpenCount(), 0);
}

// A file system that lists by names and gives the bytes a directory takes: a directory
// too small to hold more names than the driver lists with attributes is listed once, with
// them (no listing by names first); ls -l of it looks no name up. One that may hold more
// is listed by names first, as above.
TEST(FuseListings, SmallDirectoriesListedOnceWithTheirAttributes) {
    LEDRA_REQUIRE(support::MissingFuse());
    support::TempDir dir;
    std::string mnt = dir.File("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    toy::CToyFs fs;
    fs.AddDirectory(u"\\small");
    fs.Add(u"\\small\\a", "aaa");
    fs.AddDirectory(u"\\small\\sub");
    fs.AddDirectory(u"\\many");
    for (int i = 0; i < 2000; ++i) fs.Add(u"\\many\\n-" + U16(std::to_string(i)), "x");
    // 13,000 names of 32 bytes: more bytes than 32,768 names of the least size take.
    fs.AddDirectory(u"\\wide");
    for (int i = 0; i < 13000; ++i) fs.Add(u"\\wide\\w-" + U16(std::to_string(i)), "");
    toy::CToyMount mount(fs, U16(mnt), 1, true, true);
    ASSERT_TRUE(mount.mounted());
    for (const char* folder : {"small", "many", "wide"}) {
        fs.ClearLog();
        support::MustRun({"ls", "-l", mnt + "/" + folder});
        std::vector<std::string> log = fs.Log();
        const std::string path = std::string("\\") + folder;
        const bool wide = std::string(folder) == "wide";
        EXPECT_EQ(std::count(log.begin(), log.end(), "FindNames " + path), wide ? 1 : 0) << folder;
        EXPECT_EQ(std::count(log.begin(), log.end(), "FindFilesWithPattern " + path + " *"), 1) << folder;
        for (const std::string& line : log)
            EXPECT_EQ(line.rfind("ZwCreateFile " + path + "\\", 0), std::string::npos) << line;
    }
    struct stat st;
    ASSERT_EQ(::lstat((mnt + "/small/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    EXPECT_EQ(mount.Unmount(), DOKAN_SUCCESS);
    EXPECT_EQ(fs.OpenCount(), 0);
}

// No extended attribute is found or listed, and neither query reaches the callbacks.
TEST_F(FuseDriver, ExtendedAttributesAreNotSupported) {
    char value[16];
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(::lgetxattr(At("f").c_str(), "user.any", value, sizeof value), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(::llistxattr(At("f").c_str(), value, sizeof value), 0);
    EXPECT_EQ(::lsetxattr(At("f").c_str(), "user.any", "v", 1, 0), -1);
    for (const std::string& line : fs.Log()) EXPECT_EQ(line.find("xattr"), std::string::npos) << line;
}

TEST_F(FuseDriver, UnmountWhileAFileIsOpen) {
    int fd = ::open(At("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DokanRemoveMountPoint(U16(mnt).c_str()), TRUE);
    // A second request finds the unmount already under way.
    EXPECT_EQ(DokanRemoveMountPoint(U16(mnt).c_str()), FALSE);
    EXPECT_FALSE(IsMounted(mnt));
    // The open file is still served until it is closed.
    char buffer[8];
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 4);
    ::close(fd);
    EXPECT_EQ(mount->Join(), DOKAN_SUCCESS);
    std::vector<std::string> log = fs.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "CloseFile \\f");
    EXPECT_EQ(log.back(), "Unmounted");
    EXPECT_EQ(fs.OpenCount(), 0);
}

// A file held open past the unmount's grace period fails from then on: its cached pages
// go with the volume, and nothing is read from them after the connection is cut.
TEST_F(FuseDriver, AFileHeldPastTheUnmountsGraceFails) {
    int fd = ::open(At("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[8];
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(DokanRemoveMountPoint(U16(mnt).c_str()), TRUE);
    // Within the grace period the file is served still.
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(mount->Join(), DOKAN_SUCCESS);
    errno = 0;
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_TRUE(errno == EIO || errno == ENOTCONN) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(fs.OpenCount(), 0);
}

// The pages of a file read once serve later opens; a change through the mount is seen.
TEST_F(FuseDriver, FileDataStaysCachedAcrossOpens) {
    auto reads = [&] {
        std::vector<std::string> log = fs.Log();
        return std::count_if(log.begin(), log.end(),
                             [](const std::string& line) { return line.rfind("ReadFile \\f ", 0) == 0; });
    };
    EXPECT_EQ(support::ReadFile(At("f")), "data");
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(support::ReadFile(At("f")), "data");
    EXPECT_EQ(reads(), 1);
    support::WriteFile(At("f"), "other data");
    EXPECT_EQ(support::ReadFile(At("f")), "other data");
}

TEST(FuseDriverLetters, DriveAndFolderMountPoints) {
    LEDRA_REQUIRE(support::MissingFuse());
    support::TempDir machine;
    support::ScopedEnv machineRoot("LEDRA_MACHINE", machine.path());
    std::string drive = machine.File("drives/X");
    {
        toy::CToyFs fs;
        fs.Add(u"\\hello", "hi");
        CToyMount mount(fs, u"X:\\");
        ASSERT_TRUE(mount.mounted());
        EXPECT_TRUE(IsMounted(drive));
        EXPECT_EQ(support::MustRun({"cat", drive + "/hello"}).out, "hi");
        // Another mount on the letter in use is refused before anything is mounted.
        toy::CToyFs other;
        DOKAN_OPTIONS options = other.options;
        options.MountPoint = u"x:";
        EXPECT_EQ(DokanMain(&options, &other.operations), DOKAN_DRIVE_LETTER_ERROR);
        EXPECT_TRUE(other.Log().empty());

        // A folder mount point on the system drive, a plain folder.
        toy::CToyFs inner;
        inner.Add(u"\\deep", "down");
        ASSERT_EQ(::mkdir(machine.File("drives/C").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(machine.File("drives/C/mnt").c_str(), 0755), 0);
        {
            CToyMount folder(inner, u"C:\\mnt\\");
            ASSERT_TRUE(folder.mounted());
            EXPECT_EQ(support::MustRun({"cat", machine.File("drives/C/mnt/deep")}).out, "down");
            EXPECT_EQ(DokanRemoveMountPoint(u"c:\\mnt"), TRUE);
            EXPECT_EQ(folder.Join(), DOKAN_SUCCESS);
        }
        // A folder mount point stays when its volume goes.
        EXPECT_EQ(::access(machine.File("drives/C/mnt").c_str(), F_OK), 0);
        EXPECT_FALSE(IsMounted(machine.File("drives/C/mnt")));
        EXPECT_EQ(DokanRemoveMountPoint(u"x:"), TRUE);
        EXPECT_EQ(mount.Join(), DOKAN_SUCCESS);
        EXPECT_EQ(DokanRemoveMountPoint(u"x:"), FALSE);
    }
    // The letter's folder was made for the mount and goes with it.
    EXPECT_NE(::access(drive.c_str(), F_OK), 0);
    EXPECT_FALSE(IsMounted(drive));
}

}  // namespace
