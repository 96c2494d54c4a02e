// A mounted ext4 volume on FUSE through the service's own mount thread and callbacks:
// a real tree copied in, read back, renamed and deleted in parts, then unmounted; the
// image is checked by e2fsck and by the kernel's ext4 driver. Names Windows cannot hold
// (made by the kernel) show in their mapped form and can be used. File data stays in the
// kernel's page cache across opens, and every change through the mount is seen at once
// through every name of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MounterPipe.h"
#include "TextHelpers.h"
#include "host/host.h"
#include "mounter/tarn_thread.h"
#include "support/service.h"
#include "support/support.h"

namespace {

std::u16string U16(const std::string& text) {
    std::u16string out;
    EXPECT_TRUE(utf8ToUtf16(text.data(), static_cast<u32>(text.size()), &out, nullptr));
    return out;
}

std::string U8(const std::u16string& text) {
    std::string out;
    EXPECT_TRUE(utf16ToUtf8(text.data(), static_cast<u32>(text.size()), &out, nullptr));
    return out;
}

// tarn_thread on a thread of its own over an image; the destructor unmounts.
class EngineMount {
public:
    EngineMount(const std::string& image, const std::string& folder, bool readOnly = false)
        : m_MountPoint(U16(folder)) {
        host::CFileDevice::Options options;
        options.readOnly = readOnly;
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        u32 flags = 0;
        MountContext* context = nullptr;
        OwnerMode owner{static_cast<u32>(::getuid()), static_cast<u32>(::getgid()), 0644};
        if (device == nullptr ||
            initFileSystem(m_MountPoint, m_Event, owner, device, &context, &flags) != MOUNTER_STATUS_OK)
            return;
        m_Thread = std::thread([this, context] { m_Exit = tarn_thread(context); });
        m_Mounted = m_Event->wait();
    }
    ~EngineMount() { (void)Unmount(); }
    bool mounted() const { return m_Mounted; }
    // DokanRemoveMountPoint, then the mount thread's exit code.
    u32 Unmount() {
        if (m_Thread.joinable()) {
            EXPECT_EQ(DokanRemoveMountPoint(m_MountPoint.c_str()), TRUE);
            m_Thread.join();
        }
        return m_Exit;
    }

private:
    std::u16string m_MountPoint;
    std::shared_ptr<CMountedEvent> m_Event = std::make_shared<CMountedEvent>();
    std::thread m_Thread;
    u32 m_Exit = 1;
    bool m_Mounted = false;
};

void Sh(const std::string& script) {
    support::RunResult r = support::Run({"sh", "-ec", script});
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
}

std::string DiffR(const std::string& a, const std::string& b) {
    support::RunResult r = support::Run({"diff", "-r", a, b});
    return r.out + r.err + (r.exitCode == 0 ? "" : "(diff failed)");
}

class EngineFuse : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE(support::MissingFuse());
        LEDRA_REQUIRE_ROOT();
        image = dir.File("volume.img");
        mnt = dir.File("mnt");
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        support::Mke2fs(image, {"-t", "ext4", "-b", "4096"}, "16384");
    }
    support::TempDir dir;
    std::string image;
    std::string mnt;
};

TEST_F(EngineFuse, RealTreeCopiedRenamedDeletedAndSeenByTheKernel) {
    const std::string source = "/usr/include/linux";
    const std::string expected = dir.File("expected");
    Sh("cp -r " + source + " " + expected);
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        Sh("cp -r " + source + " " + mnt + "/linux");
        EXPECT_EQ(DiffR(source, mnt + "/linux"), "");
        // The same renames and deletes on the volume and on the expected copy.
        for (const std::string& root : {mnt + "/linux", expected}) {
            Sh("cd " + root + " && mv netfilter nf-renamed && mv types.h types-renamed.h && mv usb nf-renamed/usb"
               " && rm -r can && rm fs.h && mkdir -p new/deeper && echo note > new/deeper/note.txt");
        }
        EXPECT_EQ(DiffR(expected, mnt + "/linux"), "");
        Sh("ls -l " + mnt + "/linux > /dev/null && stat " + mnt + "/linux/nf-renamed/usb > /dev/null");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
    support::LoopDevice loop(image, 0, true);
    ASSERT_TRUE(loop.ok());
    const std::string kernel = dir.File("kernel");
    ASSERT_EQ(::mkdir(kernel.c_str(), 0755), 0);
    support::KernelMount mounted(loop.path(), kernel, "ro");
    ASSERT_TRUE(mounted.ok());
    EXPECT_EQ(DiffR(expected, kernel + "/linux"), "");
}

TEST_F(EngineFuse, KernelNamesListWithTheirMappedCharacters) {
    // The kernel makes names that Windows cannot hold.
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), mnt);
        ASSERT_TRUE(kernel.ok());
        Sh("cd " + mnt + " && printf colon > 'a:b' && printf space > 'tail ' && printf dot > 'dot.'"
           " && printf ctl > \"$(printf 'c\\001x')\" && mkdir 'dir:' && printf in > 'dir:/q?'");
    }
    struct Name {
        std::string ext;
        std::u16string shown;
        std::string data;
    };
    const Name names[] = {
        {"a:b", u"a\uF02Bb", "colon"},
        {"tail ", u"tail\uF028", "space"},
        {"dot.", u"dot\uF029", "dot"},
        {"c\001x", u"c\uF001x", "ctl"},
        {"dir:/q?", u"dir\uF02B/q\uF025", "in"},
    };
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        support::RunResult listing = support::Run({"ls", "-1", mnt});
        for (const Name& name : names) {
            std::string shown = U8(name.shown);
            if (shown.find('/') == std::string::npos) {
                EXPECT_NE(listing.out.find(shown + "\n"), std::string::npos) << shown << "\n" << listing.out;
            }
            EXPECT_EQ(support::ReadFile(mnt + "/" + shown), name.data) << shown;
        }
        Sh("cd " + mnt + " && mv '" + U8(u"a\uF02Bb") + "' '" + U8(u"moved\uF02B\uF029") + "' && rm '" +
           U8(u"tail\uF028") + "' && mv '" + U8(u"dir\uF02B") + "' plain");
        EXPECT_EQ(support::ReadFile(mnt + "/" + U8(u"moved\uF02B\uF029")), "colon");
        EXPECT_EQ(support::ReadFile(mnt + "/plain/" + U8(u"q\uF025")), "in");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat \"/moved:.\""), "colon");
    EXPECT_EQ(support::Debugfs(image, "cat \"/plain/q?\""), "in");
    EXPECT_NE(support::Debugfs(image, "ls -l /").find("dot."), std::string::npos);
    support::RunResult gone = support::Run({"debugfs", "-R", "stat \"/tail \"", image});
    EXPECT_NE(gone.err.find("not found"), std::string::npos) << gone.out << gone.err;
}

TEST_F(EngineFuse, ReadOnlyMountRefusesChanges) {
    Sh("printf keep > " + dir.File("keep") + " && debugfs -w -R 'write " + dir.File("keep") + " keep' " + image +
       " >/dev/null 2>&1");
    const std::string before = support::ReadFile(image);
    {
        EngineMount mount(image, mnt, true);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(support::ReadFile(mnt + "/keep"), "keep");
        for (const std::string& change : {"rm " + mnt + "/keep", "mv " + mnt + "/keep " + mnt + "/other",
                                          "printf x > " + mnt + "/keep", "mkdir " + mnt + "/d",
                                          "printf x > " + mnt + "/new"}) {
            support::RunResult r = support::Run({"sh", "-c", change});
            EXPECT_NE(r.exitCode, 0) << change;
        }
        EXPECT_EQ(support::ReadFile(mnt + "/keep"), "keep");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    EXPECT_TRUE(support::ReadFile(image) == before) << "a read-only mount wrote to the image";
}

// A read-only mount is read-only for every request at once, as a kernel "ro" mount is:
// statvfs and the mount table say so, access(W_OK) is false, and an open for writing, a
// truncation, a chmod and a change of times fail with EROFS before anything is asked of
// the volume.
TEST_F(EngineFuse, ReadOnlyMountIsReadOnlyForEveryRequest) {
    Sh("printf keep > " + dir.File("keep") + " && debugfs -w -R 'write " + dir.File("keep") + " keep' " + image +
       " >/dev/null 2>&1");
    const std::string before = support::ReadFile(image);
    {
        EngineMount mount(image, mnt, true);
        ASSERT_TRUE(mount.mounted());
        const std::string file = mnt + "/keep";
        struct statvfs fs;
        ASSERT_EQ(::statvfs(mnt.c_str(), &fs), 0);
        EXPECT_NE(fs.f_flag & ST_RDONLY, 0u);
        // The mount's options in the mount table (field 6).
        std::ifstream table("/proc/self/mountinfo");
        std::string line, options;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            if (fields >> id >> parent >> device >> root >> point >> options && point == mnt) break;
            options.clear();
        }
        EXPECT_EQ(options.substr(0, 3), "ro,") << options;
        struct Case {
            const char* what;
            std::function<int()> call;
        };
        const Case cases[] = {
            {"access W_OK", [&] { return ::access(file.c_str(), W_OK); }},
            {"access W_OK of the root", [&] { return ::access(mnt.c_str(), W_OK); }},
            {"open O_WRONLY", [&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); }},
            {"open O_RDWR", [&] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC); }},
            {"open O_CREAT", [&] { return ::open((mnt + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }},
            {"chmod", [&] { return ::chmod(file.c_str(), 0444); }},
            {"truncate", [&] { return ::truncate(file.c_str(), 0); }},
            {"utimes", [&] { return ::utimes(file.c_str(), nullptr); }},
            {"mkdir", [&] { return ::mkdir((mnt + "/d").c_str(), 0755); }},
            {"unlink", [&] { return ::unlink(file.c_str()); }},
            {"rename", [&] { return ::rename(file.c_str(), (mnt + "/other").c_str()); }},
        };
        for (const Case& c : cases) {
            errno = 0;
            int result = c.call();
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(errno, EROFS) << c.what;
            if (result >= 0 && std::string(c.what).rfind("open", 0) == 0) ::close(result);
        }
        EXPECT_EQ(::access(file.c_str(), R_OK), 0);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(support::ReadFile(file), "keep");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    EXPECT_TRUE(support::ReadFile(image) == before) << "a read-only mount wrote to the image";
}

// st_blocks is what each file and folder takes on the volume (i_blocks, in 512-byte units,
// holes not counted, indirect, extent, directory and attribute blocks counted), as the
// kernel reports it: by a stat of each name, and through listings, so that du over the
// tree gives the kernel's figures.
TEST_F(EngineFuse, AllocatedSizesAreTheInodesBlockCounts) {
    struct Layout {
        const char* name;
        std::vector<std::string> mkfs;
    };
    const Layout layouts[] = {{"ext4 4k", {"-t", "ext4", "-b", "4096"}}, {"ext2 1k", {"-t", "ext2", "-b", "1024"}}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        support::Mke2fs(image, layout.mkfs, "16384");
        const std::string names = dir.File("names.txt");
        const std::string stat = "cd " + mnt + " && xargs -d '\\n' stat -c '%n %b %B' < " + names;
        const std::string du = "cd " + mnt + " && du -a --block-size=512 . | sort -k2";
        std::string kernelStat, kernelDu;
        {
            support::LoopDevice loop(image);
            ASSERT_TRUE(loop.ok());
            support::KernelMount kernel(loop.path(), mnt);
            ASSERT_TRUE(kernel.ok());
            Sh("cd " + mnt + " && mkdir -p a/b/c && printf 1 > one && truncate -s 10M sparse"
               " && head -c 300000 /dev/urandom > a/mid && dd if=/dev/urandom of=a/holes bs=1k seek=5000 count=4 2>/dev/null"
               " && for i in $(seq 1 150); do printf x > a/b/many-name-of-some-length-$i; done"
               " && python3 -c \"import os; os.setxattr('a/mid', 'user.note', b'x' * 300)\""
               " && find . -mindepth 1 | sort > " + names);
            kernelStat = support::MustRun({"sh", "-c", stat}).out;
            kernelDu = support::MustRun({"sh", "-c", du}).out;
        }
        ASSERT_NE(kernelStat.find("./sparse 0 512"), std::string::npos) << kernelStat;
        // Each name by a stat of its own: the kernel looks it up and asks its attributes.
        {
            EngineMount mount(image, mnt, true);
            ASSERT_TRUE(mount.mounted());
            EXPECT_EQ(support::MustRun({"sh", "-c", stat}).out, kernelStat);
            EXPECT_EQ(mount.Unmount(), 0u);
        }
        // The tree by its listings.
        {
            EngineMount mount(image, mnt, true);
            ASSERT_TRUE(mount.mounted());
            EXPECT_EQ(support::MustRun({"sh", "-c", du}).out, kernelDu);
            EXPECT_EQ(mount.Unmount(), 0u);
        }
        support::ExpectFsckClean(image);
    }
}

std::string ReadAt(int fd, size_t length, off_t offset) {
    std::string data(length, '\0');
    ssize_t n = ::pread(fd, data.data(), length, offset);
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return data;
}

off_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each change through the mount, seen at once by a fresh open and by a reader that kept
// its file open and its pages cached; the same steps on a kernel mount are the oracle.
TEST_F(EngineFuse, ChangesThroughTheMountAreSeenByCachedReaders) {
    struct Step {
        const char* what;
        const char* script;  // run in the mount's folder
        const char* name;    // the file read afterwards
    };
    const Step steps[] = {
        {"overwrite in place", "printf XY | dd of=f conv=notrunc bs=1 seek=2 status=none", "f"},
        {"append", "printf tail >> f", "f"},
        {"truncate", "truncate -s 3 f", "f"},
        {"open with truncation", "printf new > f", "f"},
        {"rename over", "printf renamed > g && mv g f", "f"},
        {"delete and create", "rm f && printf again > f", "f"},
        {"grow with a hole", "truncate -s 9000 f", "f"},
    };
    const std::string kernelImage = dir.File("kernel.img");
    const std::string kernelMnt = dir.File("kernel");
    ASSERT_EQ(::mkdir(kernelMnt.c_str(), 0755), 0);
    Sh("cp " + image + " " + kernelImage);
    std::vector<std::string> expected;
    {
        support::LoopDevice loop(kernelImage);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), kernelMnt);
        ASSERT_TRUE(kernel.ok());
        Sh("printf 'first data' > " + kernelMnt + "/f");
        for (const Step& step : steps) {
            Sh("cd " + kernelMnt + " && " + step.script);
            expected.push_back(support::ReadFile(kernelMnt + "/" + step.name));
        }
    }
    EngineMount mount(image, mnt);
    ASSERT_TRUE(mount.mounted());
    Sh("printf 'first data' > " + mnt + "/f");
    EXPECT_EQ(support::ReadFile(mnt + "/f"), "first data");
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        const std::string path = mnt + "/" + step.name;
        // A reader has read the file, its pages cached; it keeps it open through the change
        // unless the change replaces the file (an open file is not replaced on Windows).
        bool replaced = std::string(step.what) == "rename over" || std::string(step.what) == "delete and create";
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << step.what;
        EXPECT_FALSE(ReadAt(fd, 1 << 16, 0).empty()) << step.what;
        if (replaced) ::close(fd);
        Sh("cd " + mnt + " && " + step.script);
        EXPECT_EQ(support::ReadFile(path), expected[i]) << step.what;
        EXPECT_EQ(SizeOf(path), static_cast<off_t>(expected[i].size())) << step.what;
        if (!replaced) {
            EXPECT_EQ(ReadAt(fd, 1 << 16, 0), expected[i]) << step.what;
            ::close(fd);
        }
    }
    EXPECT_EQ(mount.Unmount(), 0u);
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat /f"), expected.back());
}

// Two names of one file are one file: a change through either is seen through the other
// at once, by its size, its attributes and its data, also by a handle kept open on it.
TEST_F(EngineFuse, HardLinksAreOneFileWhateverNameReachedIt) {
    Sh("printf 0123456789 > " + dir.File("data") + " && debugfs -w -R 'write " + dir.File("data") + " a' " +
       image + " >/dev/null 2>&1");
    support::DebugfsWrite(image, "mkdir sub\nln a sub/b\nsif a links_count 2\n");
    support::ExpectFsckClean(image);
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        const std::string a = mnt + "/a";
        const std::string b = mnt + "/sub/b";
        struct stat st;
        ASSERT_EQ(::stat(b.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        int kept = ::open(b.c_str(), O_RDONLY);
        ASSERT_GE(kept, 0);
        EXPECT_EQ(ReadAt(kept, 64, 0), "0123456789");
        EXPECT_EQ(support::ReadFile(b), "0123456789");

        Sh("printf abc >> " + a);
        EXPECT_EQ(SizeOf(b), 13);
        EXPECT_EQ(ReadAt(kept, 64, 0), "0123456789abc");
        EXPECT_EQ(support::ReadFile(b), "0123456789abc");

        Sh("printf XY | dd of=" + a + " conv=notrunc bs=1 seek=1 status=none");
        EXPECT_EQ(ReadAt(kept, 64, 0), "0XY3456789abc");
        EXPECT_EQ(support::ReadFile(b), "0XY3456789abc");

        // Changes through the other name, a handle open on it, and by path.
        int writer = ::open(b.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(::write(writer, "!", 1), 1);
        ::close(writer);
        EXPECT_EQ(support::ReadFile(a), "0XY3456789abc!");
        Sh("truncate -s 4 " + b);
        EXPECT_EQ(SizeOf(a), 4);
        EXPECT_EQ(support::ReadFile(a), "0XY3");
        Sh("chmod a-w " + a);
        ASSERT_EQ(::stat(b.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u);
        Sh("chmod u+w " + a);

        // An append through a name whose size the kernel had from before lands at the end.
        int appender = ::open(b.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(appender, 0);
        Sh("printf 56 >> " + a);
        EXPECT_EQ(::write(appender, "7", 1), 1);
        ::close(appender);
        EXPECT_EQ(support::ReadFile(a), "0XY3567");
        EXPECT_EQ(support::ReadFile(b), "0XY3567");
        EXPECT_EQ(ReadAt(kept, 64, 0), "0XY3567");

        // One name goes: the other shows one link.
        Sh("rm " + a);
        ASSERT_EQ(::stat(b.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(ReadAt(kept, 64, 0), "0XY3567");
        ::close(kept);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat /sub/b"), "0XY3567");
}

// Runs a Python script with the folder as its argument; returns what it prints.
std::string Python(const std::string& script, const std::string& folder) {
    support::TempDir scratch;
    support::WriteFile(scratch.File("steps.py"), script);
    support::RunResult r = support::Run({"python3", scratch.File("steps.py"), folder});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.out;
}

// The same steps on a kernel mount of a copy of the image: what Linux answers.
std::string OnKernel(const std::string& image, const std::string& script, support::TempDir& dir) {
    const std::string copy = dir.File("kernel.img");
    const std::string folder = dir.File("kernel-mnt");
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    support::WriteFile(copy, support::ReadFile(image));
    std::string out;
    {
        support::LoopDevice loop(copy);
        EXPECT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), folder);
        EXPECT_TRUE(kernel.ok());
        out = Python(script, folder);
    }
    support::ExpectFsckClean(copy);
    return out;
}

// Files and directories unlinked while open, names freed and used again, an open target
// replaced by a rename: the name is free at once, the open handle keeps its file (fstat
// included) until it closes, and the new file under the name survives. The kernel runs
// the same steps as the oracle.
TEST_F(EngineFuse, UnlinkedOpenFilesBehaveAsOnTheKernel) {
    const std::string script = R"(
import os, sys
d = sys.argv[1]
out = []
p = os.path.join(d, "f")
with open(p, "w") as f: f.write("old" * 10)
a = open(p, "r+")
os.unlink(p)
out.append(os.path.exists(p))
out.append(os.fstat(a.fileno()).st_size)
out.append(os.fstat(a.fileno()).st_nlink)
with open(p, "w") as b: b.write("n" * 1500)
a.write("more"); a.flush(); os.fsync(a.fileno())
out.append(os.fstat(a.fileno()).st_size)
os.utime(a.fileno(), (1000000000, 1000000000))
out.append(os.fstat(a.fileno()).st_mtime)
a.seek(0); out.append(a.read())
a.close()
with open(p) as b: out.append(b.read() == "n" * 1500)
out.append(os.stat(p).st_size)
q = os.path.join(d, "g"); r = os.path.join(d, "h")
with open(q, "w") as f: f.write("target")
with open(r, "w") as f: f.write("source")
c = open(q)
os.rename(r, q)
out.append(c.read())
out.append(os.fstat(c.fileno()).st_size)
c.close()
with open(q) as f: out.append(f.read())
os.mkdir(os.path.join(d, "dd"))
fd = os.open(os.path.join(d, "dd"), os.O_RDONLY)
os.rmdir(os.path.join(d, "dd"))
os.mkdir(os.path.join(d, "dd"))
os.close(fd)
out.append(sorted(os.listdir(d)))
print(out)
)";
    const std::string expected = OnKernel(image, script, dir);
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(Python(script, mnt), expected);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat /f"), std::string(1500, 'n'));
    EXPECT_EQ(support::Debugfs(image, "cat /g"), "source");
}

// libfuse moves an open file that is unlinked to a name of the form ".fuse_hidden" + 16
// hex digits; a user may choose such a name too. A user's rename of an open file to it is
// a rename (the file stays under that name after its close, also when it replaced an open
// file of that name), and a file of such a name unlinked while open goes as any other,
// readable, writable and changeable until its last close. The kernel runs the same steps.
TEST_F(EngineFuse, RenamesToHiddenNamesByUsersAreRenames) {
    const std::string script = R"(
import os, sys
d = sys.argv[1]
out = []
p = os.path.join(d, "doc")
h = os.path.join(d, ".fuse_hidden0000000200000001")
with open(p, "w") as f: f.write("mine" * 100)
a = open(p, "r+")
os.rename(p, h)
a.seek(0, 2); a.write("X"); a.flush()
out.append(sorted(os.listdir(d)))
out.append(os.fstat(a.fileno()).st_nlink)
a.close()
out.append(sorted(os.listdir(d)))
with open(h) as f: out.append(f.read()[-5:])
b = open(h, "r+")
os.unlink(h)
out.append(os.path.exists(h))
out.append(os.fstat(b.fileno()).st_size)
out.append(sorted(os.listdir(d)))
b.seek(0, 2); b.write("Y"); b.flush()
os.chmod(b.fileno(), 0o444)
st = os.fstat(b.fileno())
out.append((st.st_size, oct(st.st_mode & 0o777), st.st_nlink))
b.seek(0); out.append(b.read()[-6:])
b.close()
out.append(sorted(os.listdir(d)))
q = os.path.join(d, "other")
with open(h, "w") as f: f.write("first")
with open(q, "w") as f: f.write("second")
c = open(h)
e = open(q)
os.rename(q, h)
out.append(sorted(os.listdir(d)))
out.append(c.read())
c.close(); e.close()
out.append(sorted(os.listdir(d)))
with open(h) as f: out.append(f.read())
os.unlink(h)
print(out)
)";
    const std::string expected = OnKernel(image, script, dir);
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(Python(script, mnt), expected);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::MustRun({support::BinPath("ledra-img"), "ls", image, "/"}).out, "lost+found\n");
}

// A file renamed while open (within its folder, then into another) and then unlinked goes
// as on the kernel: no hidden name is listed, its folder can be removed, the handle works
// to its close; a copy of the image taken meanwhile (as a kill would leave the volume)
// holds no name of it. Renames over an open file keep it open without a name too.
TEST_F(EngineFuse, OpenFilesRenamedThenUnlinkedLeaveNoName) {
    const std::string script = R"(
import os, sys
d = sys.argv[1]
out = []
os.mkdir(os.path.join(d, "sub"))
os.mkdir(os.path.join(d, "other"))
p = os.path.join(d, "sub", "f")
with open(p, "w") as f: f.write("data" * 100)
a = open(p, "r+")
os.rename(p, os.path.join(d, "sub", "g"))
os.rename(os.path.join(d, "sub", "g"), os.path.join(d, "other", "h"))
os.unlink(os.path.join(d, "other", "h"))
out.append(sorted(os.listdir(os.path.join(d, "other"))))
st = os.fstat(a.fileno())
out.append((st.st_size, st.st_nlink))
os.rmdir(os.path.join(d, "other"))
a.seek(0, 2); a.write("more"); a.flush(); os.fsync(a.fileno())
out.append(a.tell())
b = open(os.path.join(d, "sub", "t"), "w"); b.write("target"); b.flush()
with open(os.path.join(d, "sub", "s"), "w") as f: f.write("source")
os.rename(os.path.join(d, "sub", "s"), os.path.join(d, "sub", "t"))
os.rename(os.path.join(d, "sub", "t"), os.path.join(d, "sub", "u"))
os.unlink(os.path.join(d, "sub", "u"))
out.append(sorted(os.listdir(os.path.join(d, "sub"))))
out.append(os.fstat(b.fileno()).st_nlink)
with open("/proc/self/fd/%d" % b.fileno()) as again: out.append(again.read())
os.rmdir(os.path.join(d, "sub"))
b.write("-more"); b.flush()
out.append(sorted(os.listdir(d)))
root = os.open(d, os.O_RDONLY); os.fsync(root); os.close(root)
sys.stdout.write(repr(out) + "\n"); sys.stdout.flush()
sys.stdin.readline()
a.seek(0); out = [a.read()[-8:]]
a.close(); b.close()
out.append(sorted(os.listdir(d)))
print(out)
)";
    // The kernel's answers, the script run through without a pause.
    support::RunResult kernel;
    {
        const std::string oracleImage = dir.File("oracle.img");
        support::Mke2fs(oracleImage, {"-t", "ext4", "-b", "4096"}, "16384");
        const std::string folder = dir.File("oracle");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        support::LoopDevice loop(oracleImage);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), folder);
        ASSERT_TRUE(mounted.ok());
        support::WriteFile(dir.File("script.py"), script);
        kernel = support::Run({"sh", "-c", "echo | python3 " + dir.File("script.py") + " " + folder});
        ASSERT_EQ(kernel.exitCode, 0) << kernel.err;
    }
    const std::string copy = dir.File("killed.img");
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        // The image is copied while both files are open without names.
        const std::string fifo = dir.File("go");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string log = dir.File("ours.txt");
        FILE* run = ::popen(("python3 " + dir.File("script.py") + " " + mnt + " < " + fifo + " > " + log).c_str(), "r");
        ASSERT_NE(run, nullptr);
        int go = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(go, 0);
        ASSERT_TRUE(support::WaitUntil([&] { return support::ReadFile(log).find('\n') != std::string::npos; }));
        support::WriteFile(copy, support::ReadFile(image));
        ASSERT_EQ(::write(go, "\n", 1), 1);
        ::close(go);
        ::pclose(run);
        EXPECT_EQ(support::ReadFile(log), kernel.out);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::MustRun({support::BinPath("ledra-img"), "ls", image, "/"}).out, "lost+found\n");
    // What a kill leaves: no name of either file, hidden or not; e2fsck -p frees them as
    // orphans without asking.
    EXPECT_EQ(support::MustRun({support::BinPath("ledra-img"), "ls", copy, "/"}).out, "lost+found\n");
    support::RunResult repaired = support::Run({"e2fsck", "-fp", copy});
    EXPECT_LE(repaired.exitCode, 1) << repaired.out << repaired.err;
    support::ExpectFsckClean(copy);
}

// An open file unlinked and its folder then removed (also once that folder was moved into
// another folder after the unlink) is served on its handle to its last close: a forced-sync statx, fchmod,
// futimens, fsync, pwrite and pread all work, as on the kernel; the file goes with its
// last close and the volume is clean.
TEST_F(EngineFuse, OpenFileOutlivesItsRemovedFolder) {
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        auto at = [&](const std::string& name) { return mnt + "/" + name; };
        for (bool moved : {false, true}) {
            SCOPED_TRACE(moved ? "folder moved first" : "folder in place");
            ASSERT_EQ(::mkdir(at("a").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(at("a/d").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(at("a/x").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(at("a/x/t").c_str(), 0755), 0);
            const std::string data(400, 'd');
            support::WriteFile(at("a/d/f"), data);
            int fd = ::open(at("a/d/f").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::unlink(at("a/d/f").c_str()), 0);
            std::string folder = "a/d";
            if (moved) {
                ASSERT_EQ(::rename(at("a/d").c_str(), at("a/x/t/moved").c_str()), 0) << std::strerror(errno);
                folder = "a/x/t/moved";
            }
            ASSERT_EQ(::rmdir(at(folder).c_str()), 0);
            struct statx sx;
            ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx), 0)
                << std::strerror(errno);
            EXPECT_EQ(sx.stx_size, 400u);
            EXPECT_EQ(sx.stx_nlink, 0u);
            EXPECT_EQ(::fchmod(fd, 0444), 0) << std::strerror(errno);
            const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
            EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
            ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx), 0)
                << std::strerror(errno);
            EXPECT_EQ(sx.stx_mode & 0777, 0444u);
            EXPECT_EQ(sx.stx_mtime.tv_sec, 1000000000);
            EXPECT_EQ(::pwrite(fd, "more", 4, 400), 4) << std::strerror(errno);
            EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
            std::string back(404, '\0');
            EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), 404) << std::strerror(errno);
            EXPECT_EQ(back, data + "more");
            ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx), 0)
                << std::strerror(errno);
            EXPECT_EQ(sx.stx_size, 404u);
            EXPECT_EQ(::close(fd), 0);
            support::MustRun({"rm", "-r", at("a")});
        }
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::MustRun({support::BinPath("ledra-img"), "ls", image, "/"}).out, "lost+found\n");
}

// An editor's save (a temporary file written, fsync'ed and renamed over the document)
// while another program opens the document again and again: every open finds the old
// document or the new one, whole, never none, also while the old one is held open over
// the replace. The replaced files go with their last close.
TEST_F(EngineFuse, SavesByRenameNeverHideTheDocument) {
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        const std::string document = mnt + "/settings.conf";
        auto version = [](int n) { return "version " + std::to_string(n) + "\n" + std::string(3000 + n, 'v'); };
        support::WriteFile(document, version(0));
        std::atomic<bool> done{false};
        std::atomic<int> missing{0}, torn{0}, opened{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 2; ++r) {
            readers.emplace_back([&, r] {
                while (!done) {
                    int fd = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) {
                        if (errno == ENOENT) ++missing;
                        continue;
                    }
                    ++opened;
                    // One reader keeps its file open across the next replaces for a while.
                    if (r == 1) std::this_thread::sleep_for(std::chrono::microseconds(300));
                    std::string data(8192, '\0');
                    ssize_t n = ::pread(fd, data.data(), data.size(), 0);
                    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
                    int number = -1;
                    if (std::sscanf(data.c_str(), "version %d", &number) != 1 || data != version(number)) ++torn;
                    ::close(fd);
                }
            });
        }
        for (int n = 1; n <= 300; ++n) {
            const std::string temporary = mnt + "/.settings.conf.tmp";
            int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string data = version(n);
            ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
            ASSERT_EQ(::rename(temporary.c_str(), document.c_str()), 0) << n << " " << std::strerror(errno);
        }
        done = true;
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(torn, 0);
        EXPECT_GT(opened, 0);
        EXPECT_EQ(support::ReadFile(document), version(300));
        DIR* folder = ::opendir(mnt.c_str());
        ASSERT_NE(folder, nullptr);
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(folder)) names.push_back(entry->d_name);
        ::closedir(folder);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"lost+found", "settings.conf"}));
        // A rename that must not replace leaves an open document and its name as they are.
        const std::string other = mnt + "/other.conf";
        support::WriteFile(other, "other");
        int held = ::open(document.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        errno = 0;
        EXPECT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, document.c_str(), RENAME_NOREPLACE), -1);
        EXPECT_EQ(errno, EEXIST);
        ::close(held);
        EXPECT_EQ(support::ReadFile(document), version(300));
        EXPECT_EQ(support::ReadFile(other), "other");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
}

// A file unlinked while open on a volume with an orphan file is recorded there until its
// last close: a copy of the image taken meanwhile (as a crash would leave the volume) is
// finished by the kernel's next mount, or by the engine's, and is clean afterwards.
TEST_F(EngineFuse, UnlinkedOpenFileIsRecordedInTheOrphanFile) {
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "orphan_file"}, "16384");
    const std::string copy = dir.File("crash.img");
    const std::string second = dir.File("crash-again.img");
    const std::string data = support::Pattern(300000, 5);
    auto features = [](const std::string& path) { return support::DumpeField(path, "Filesystem features"); };
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        const std::string gone = mnt + "/gone";
        support::WriteFile(gone, data);
        int fd = ::open(gone.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::unlink(gone.c_str()), 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_nlink, 0u);
        // An fsync writes the whole volume back.
        EXPECT_EQ(::fsync(fd), 0);
        support::WriteFile(copy, support::ReadFile(image));
        EXPECT_TRUE(ReadAt(fd, 1 << 16, 0) == data.substr(0, 1 << 16));
        ::close(fd);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(features(image).find("orphan_present"), std::string::npos);
    ASSERT_NE(features(copy).find("orphan_present"), std::string::npos) << "the open file was not recorded";
    support::WriteFile(second, support::ReadFile(copy));
    {
        const std::string folder = dir.File("kernel-mnt");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        support::LoopDevice loop(copy);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), folder);
        EXPECT_TRUE(kernel.ok());
    }
    support::ExpectFsckClean(copy);
    support::MustRun({support::BinPath("ledra-img"), "-w", "ls", second, "/"});
    support::ExpectFsckClean(second);
    for (const char* field : {"Free blocks", "Free inodes"}) {
        EXPECT_EQ(support::DumpeField(copy, field), support::DumpeField(image, field)) << field;
        EXPECT_EQ(support::DumpeField(second, field), support::DumpeField(image, field)) << field;
    }
}

// Volumes without an orphan file: the engine puts files unlinked while open on the
// orphan list (the superblock names the first, each orphan's i_dtime the next) until
// their last close, as the kernel does.
struct OrphanListVolume {
    const char* name;
    std::vector<std::string> mkfs;
};

const OrphanListVolume kOrphanListVolumes[] = {
    {"ext4", {"-t", "ext4", "-b", "1024", "-O", "^orphan_file"}},
    {"ext3", {"-t", "ext3", "-b", "1024"}},
    {"ext2", {"-t", "ext2", "-b", "1024"}},
};

class OrphanListFuse : public EngineFuse, public ::testing::WithParamInterface<OrphanListVolume> {
protected:
    std::string InodeOf(const std::string& name) {
        std::smatch found;
        std::string stat = support::Debugfs(image, "stat /" + name);
        return std::regex_search(stat, found, std::regex(R"(Inode: (\d+))")) ? found[1].str() : "";
    }
};

// Three files unlinked while open, closed one by one (the middle of the list first, then
// its head): a copy of the image taken at each step, as a crash would leave it, lists
// exactly the files still open, in order. e2fsck finishes them as orphans and finds
// nothing else; the kernel's mount and the engine's finish them too; the counts come
// back to those of the volume before the files were written.
TEST_P(OrphanListFuse, UnlinkedOpenFilesAreOrphansUntilTheirLastClose) {
    support::Mke2fs(image, GetParam().mkfs, "8192");
    auto counts = [](const std::string& path) {
        return support::DumpeField(path, "Free blocks") + "/" + support::DumpeField(path, "Free inodes");
    };
    const std::string empty = counts(image);
    const std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(200000, 9));
    support::DebugfsWrite(image, "write " + data + " a\nwrite " + data + " b\nwrite " + data + " c\n");
    std::map<std::string, std::string> inode;
    for (const char* name : {"a", "b", "c"}) inode[name] = InodeOf(name);
    struct Step {
        std::string copy;
        std::vector<std::string> listed;  // the orphans the copy holds, first to last
    };
    std::vector<Step> steps = {{dir.File("three.img"), {"c", "b", "a"}},
                               {dir.File("two.img"), {"c", "a"}},
                               {dir.File("one.img"), {"a"}}};
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        std::map<std::string, int> fd;
        for (const char* name : {"a", "b", "c"}) {
            fd[name] = ::open((mnt + "/" + name).c_str(), O_RDWR);
            ASSERT_GE(fd[name], 0) << name;
        }
        for (const char* name : {"a", "b", "c"}) ASSERT_EQ(::unlink((mnt + "/" + name).c_str()), 0) << name;
        // The kernel sends a release in the background: the file is freed once the free
        // space has grown. An fsync writes the whole volume back.
        auto closeAndWait = [&](const char* name) {
            struct statvfs before, now;
            ASSERT_EQ(::statvfs(mnt.c_str(), &before), 0);
            ::close(fd[name]);
            for (int i = 0; i < 1000; ++i) {
                ASSERT_EQ(::statvfs(mnt.c_str(), &now), 0);
                if (now.f_bfree * now.f_frsize > before.f_bfree * before.f_frsize) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ADD_FAILURE() << name << " was not freed after its close";
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            if (i == 1) closeAndWait("b");
            if (i == 2) closeAndWait("c");
            EXPECT_EQ(::fsync(fd["a"]), 0);
            support::WriteFile(steps[i].copy, support::ReadFile(image));
        }
        EXPECT_EQ(ReadAt(fd["a"], 1 << 16, 0), support::Pattern(200000, 9).substr(0, 1 << 16));
        ::close(fd["a"]);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "First orphan inode"), "");
    EXPECT_EQ(counts(image), empty);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.copy);
        EXPECT_EQ(support::DumpeField(step.copy, "First orphan inode"), inode[step.listed.front()]);
        const std::string checked = step.copy + ".fsck";
        support::WriteFile(checked, support::ReadFile(step.copy));
        // e2fsck says nothing but the orphans it clears (and marks the volume clean).
        support::RunResult preen = support::Run({"e2fsck", "-fp", checked});
        EXPECT_LE(preen.exitCode, 1) << preen.out << preen.err;
        std::string expected;
        for (const std::string& name : step.listed) expected += "Clearing orphaned inode " + inode[name] + "\n";
        std::string said;
        std::istringstream lines(preen.out);
        for (std::string line; std::getline(lines, line);) {
            std::smatch found;
            if (std::regex_search(line, found, std::regex(R"(: Clearing orphaned inode (\d+) \()")))
                said += "Clearing orphaned inode " + found[1].str() + "\n";
            else if (!std::regex_search(line, std::regex(R"(: \d+/\d+ files \(.*\), \d+/\d+ blocks$)")))
                said += line + "\n";
        }
        EXPECT_EQ(said, expected) << preen.out;
        support::ExpectFsckClean(checked);
        EXPECT_EQ(counts(checked), empty);
    }
    {
        const std::string folder = dir.File("kernel-mnt");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        support::LoopDevice loop(steps[0].copy);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), folder);
        EXPECT_TRUE(kernel.ok());
    }
    support::ExpectFsckClean(steps[0].copy);
    EXPECT_EQ(counts(steps[0].copy), empty);
    support::MustRun({support::BinPath("ledra-img"), "-w", "ls", steps[1].copy, "/"});
    support::ExpectFsckClean(steps[1].copy);
    EXPECT_EQ(counts(steps[1].copy), empty);
}

INSTANTIATE_TEST_SUITE_P(Volumes, OrphanListFuse, ::testing::ValuesIn(kOrphanListVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

// Listings carry the link counts the kernel shows (directories 2 and one per
// subdirectory, a file of two names 2), and a name of such a file that was only listed
// shows a change made through its other name at once. The kernel runs the same steps.
TEST_F(EngineFuse, ListingsShowLinkCountsAndListedLinksStayCurrent) {
    Sh("printf 0123456789 > " + dir.File("data") + " && debugfs -w -R 'write " + dir.File("data") + " a' " +
       image + " >/dev/null 2>&1");
    support::DebugfsWrite(image, "mkdir sub\nmkdir sub/deeper\nln a sub/b\nsif a links_count 2\n");
    support::ExpectFsckClean(image);
    const std::string script = R"(
import os, sys
d = sys.argv[1]
out = []
for top in (d, os.path.join(d, "sub")):
    with os.scandir(top) as entries:
        out.append(sorted((e.name, e.stat(follow_symlinks=False).st_nlink,
                           e.stat(follow_symlinks=False).st_size if e.is_file() else 0) for e in entries))
with open(os.path.join(d, "a"), "a") as f: f.write("more")
out.append(os.stat(os.path.join(d, "sub", "b")).st_size)
os.truncate(os.path.join(d, "sub", "b"), 3)
out.append(os.stat(os.path.join(d, "a")).st_size)
print(out)
)";
    const std::string expected = OnKernel(image, script, dir);
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(Python(script, mnt), expected);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
}

// Symbolic links, FIFOs and device nodes made by the kernel take no data through the
// mount: opens for writing, appending or truncation fail with EACCES and nothing changes.
TEST_F(EngineFuse, SpecialFilesRefuseData) {
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), mnt);
        ASSERT_TRUE(kernel.ok());
        Sh("cd " + mnt + " && ln -s short-target fast && ln -s " + std::string(80, 'l') + " slow && mkfifo fifo"
           " && mknod chr c 1 3");
    }
    const std::string script = R"(
import errno, os, sys
d = sys.argv[1]
out = []
for name in ["fast", "slow", "fifo", "chr"]:
    for flags in [os.O_WRONLY, os.O_RDWR, os.O_WRONLY | os.O_APPEND, os.O_RDONLY | os.O_TRUNC]:
        try:
            os.close(os.open(os.path.join(d, name), flags | os.O_NONBLOCK))
            out.append((name, flags, "opened"))
        except OSError as e:
            out.append((name, flags, errno.errorcode[e.errno]))
    try:
        os.truncate(os.path.join(d, name), 0)
        out.append((name, "truncated"))
    except OSError as e:
        out.append((name, errno.errorcode[e.errno]))
print(out)
)";
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        std::string out = Python(script, mnt);
        EXPECT_EQ(out.find("opened"), std::string::npos) << out;
        EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
        EXPECT_EQ(out.find("EIO"), std::string::npos) << out;
        support::RunResult append = support::Run({"sh", "-c", "echo x >> " + mnt + "/fast"});
        EXPECT_NE(append.exitCode, 0);
        EXPECT_NE(append.err.find("Permission denied"), std::string::npos) << append.err;
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    support::LoopDevice loop(image, 0, true);
    ASSERT_TRUE(loop.ok());
    support::KernelMount kernel(loop.path(), mnt, "ro");
    ASSERT_TRUE(kernel.ok());
    char target[128] = {};
    EXPECT_EQ(::readlink((mnt + "/fast").c_str(), target, sizeof target - 1), 12);
    EXPECT_STREQ(target, "short-target");
}

// A full volume, and one out of inodes, answer ENOSPC: a write that fails leaves the
// size at what was written, and mkdir fails with ENOSPC too; a truncate-up takes no block
// (the gap is a hole), so it succeeds and grows the file, as on Linux.
TEST_F(EngineFuse, FullVolumeGivesNoSpace) {
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-N", "32", "-m", "0"}, "2048");
    const std::string script = R"(
import errno, os, sys
d = sys.argv[1]
out = []
written = 0
with open(os.path.join(d, "big"), "wb", buffering=0) as f:
    for chunk in [65536, 1024]:
        try:
            while True:
                written += f.write(b"q" * chunk)
        except OSError as e:
            error = errno.errorcode[e.errno]
    out.append(error)
    out.append(os.fstat(f.fileno()).st_size == written)
    try:
        os.ftruncate(f.fileno(), written + 65536)
        out.append("grown")
    except OSError as e:
        out.append(errno.errorcode[e.errno])
    out.append(os.fstat(f.fileno()).st_size == written)
try:
    os.mkdir(os.path.join(d, "dir"))
    out.append("made")
except OSError as e:
    out.append(errno.errorcode[e.errno])
os.unlink(os.path.join(d, "big"))
made = 0
try:
    while True:
        open(os.path.join(d, "n%d" % made), "w").close()
        made += 1
except OSError as e:
    out.append(errno.errorcode[e.errno])
out.append(made > 10)
print(out)
)";
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(Python(script, mnt), "['ENOSPC', True, 'grown', False, 'ENOSPC', 'ENOSPC', True]\n");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
}

// The modification time as stat shows it, to the 100 ns that Windows times hold.
std::string Mtime(const std::string& path) { return support::Run({"stat", "-c", "%y", path}).out.substr(0, 27); }

// Writes and size changes set the modification time, SetFileTime (utimensat) sets the
// times it is given: make rebuilds after an edit, cp -p keeps the source's time, a second
// rsync -a copies nothing. The kernel reads the times back.
TEST_F(EngineFuse, TimesFollowWritesAndAreSet) {
    LEDRA_REQUIRE_TOOL("make");
    LEDRA_REQUIRE_TOOL("rsync");
    const std::string source = dir.File("source");
    Sh("mkdir -p " + source + "/sub && for i in 1 2 3 4 5; do echo file $i > " + source + "/f$i; done"
       " && echo deep > " + source + "/sub/deep && touch -d '2001-02-03 04:05:06.123456789' " + source + "/f1"
       " && touch -d '1960-06-01 12:00:00.25' " + source + "/f2");
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        // make: built, up to date, rebuilt after an edit.
        Sh("cd " + mnt + " && printf 'out: in\\n\\tcp in out\\n' > Makefile && echo one > in && make -s");
        support::RunResult again = support::Run({"make", "-C", mnt});
        EXPECT_NE(again.out.find("up to date"), std::string::npos) << again.out;
        Sh("sleep 0.05 && echo two >> " + mnt + "/in && make -s -C " + mnt);
        EXPECT_EQ(support::ReadFile(mnt + "/out"), "one\ntwo\n");
        // cp -p and touch set the modification time to the nanosecond shown.
        Sh("cp -p " + source + "/f1 " + mnt + "/f1 && touch -d '1999-12-31 23:59:58.5' " + mnt + "/in");
        EXPECT_EQ(Mtime(mnt + "/f1"), "2001-02-03 04:05:06.1234567");
        EXPECT_EQ(Mtime(mnt + "/in"), "1999-12-31 23:59:58.5000000");
        // Times before 1970 are kept as they are (ext4 holds them from 1901).
        Sh("cp -p " + source + "/f2 " + mnt + "/f2 && touch -d '1901-12-14 00:00:01.75' " + mnt + "/f3");
        EXPECT_EQ(Mtime(mnt + "/f2"), "1960-06-01 12:00:00.2500000");
        EXPECT_EQ(Mtime(mnt + "/f3"), "1901-12-14 00:00:01.7500000");
        // rsync -a twice: the second run sends nothing.
        Sh("rsync -a " + source + "/ " + mnt + "/copy/");
        support::RunResult second = support::Run({"rsync", "-a", "--itemize-changes", source + "/", mnt + "/copy/"});
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    support::LoopDevice loop(image, 0, true);
    ASSERT_TRUE(loop.ok());
    const std::string kernel = dir.File("kernel");
    ASSERT_EQ(::mkdir(kernel.c_str(), 0755), 0);
    support::KernelMount mounted(loop.path(), kernel, "ro");
    ASSERT_TRUE(mounted.ok());
    EXPECT_EQ(Mtime(kernel + "/f1"), "2001-02-03 04:05:06.1234567");
    EXPECT_EQ(Mtime(kernel + "/copy/sub/deep"), Mtime(source + "/sub/deep"));
    EXPECT_EQ(Mtime(kernel + "/copy/f1"), Mtime(source + "/f1"));
    EXPECT_EQ(Mtime(kernel + "/copy/f2"), "1960-06-01 12:00:00.2500000");
    EXPECT_EQ(Mtime(kernel + "/f3"), "1901-12-14 00:00:01.7500000");
}

TEST_F(EngineFuse, ReadOnlyMountRefusesTimes) {
    {
        EngineMount mount(image, mnt, true);
        ASSERT_TRUE(mount.mounted());
        support::RunResult r = support::Run({"touch", "-d", "2001-01-01", mnt + "/lost+found"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
        EXPECT_EQ(mount.Unmount(), 0u);
    }
}

// The free space of the mount is the kernel's statfs: total data blocks, free blocks, and
// available without the root reserve.
TEST_F(EngineFuse, FreeSpaceAsTheKernelGivesIt) {
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-m", "10"}, "16384");
    auto figures = [](const std::string& folder) {
        return support::Run({"stat", "-f", "-c", "%S %b %f %a", folder}).out;
    };
    std::string ours;
    {
        EngineMount mount(image, mnt, true);
        ASSERT_TRUE(mount.mounted());
        ours = figures(mnt);
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::LoopDevice loop(image, 0, true);
    ASSERT_TRUE(loop.ok());
    support::KernelMount kernel(loop.path(), mnt, "ro");
    ASSERT_TRUE(kernel.ok());
    // Compare in bytes: the two may count in units of different sizes.
    auto bytes = [](const std::string& text) {
        unsigned long long unit = 0, total = 0, free = 0, available = 0;
        std::sscanf(text.c_str(), "%llu %llu %llu %llu", &unit, &total, &free, &available);
        return std::to_string(unit * total) + " " + std::to_string(unit * free) + " " + std::to_string(unit * available);
    };
    EXPECT_EQ(bytes(ours), bytes(figures(mnt))) << ours << figures(mnt);
}

// Names that hold the private-use units of the name mapping themselves (made by the
// kernel) are listed, opened and removed through the mount.
TEST_F(EngineFuse, NamesWithMappingUnitsOpen) {
    const std::vector<std::string> names = {U8(u"a\uF021b"), U8(u"end\uF028"), U8(u"end\uF029"),
                                            U8(u"\uF001x"), U8(u"c\uF02Bd"), U8(u"e\uF02Cf"), U8(u"both\uF022:")};
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), mnt);
        ASSERT_TRUE(kernel.ok());
        for (size_t i = 0; i < names.size(); ++i) support::WriteFile(mnt + "/" + names[i], "data" + std::to_string(i));
    }
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        DIR* folder = ::opendir(mnt.c_str());
        ASSERT_NE(folder, nullptr);
        std::vector<std::string> listed;
        while (dirent* entry = ::readdir(folder)) listed.push_back(entry->d_name);
        ::closedir(folder);
        size_t opened = 0;
        for (const std::string& name : listed) {
            if (name == "." || name == ".." || name == "lost+found") continue;
            std::string data = support::ReadFile(mnt + "/" + name);
            EXPECT_EQ(data.compare(0, 4, "data"), 0) << name;
            ++opened;
        }
        EXPECT_EQ(opened, names.size());
        Sh("find " + mnt + " -maxdepth 1 -type f -delete");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "ls").find("data"), std::string::npos);
}


// A name of more than 255 bytes is too long (ENAMETOOLONG), as on the kernel's ext4, also
// when it holds fewer than 256 UTF-16 units; a name of 255 bytes is made. A name of mapped
// units that fits on the disk is longer in its Linux form and still opens.
TEST_F(EngineFuse, NamesOfMoreThan255BytesAreTooLong) {
    const std::string colons(120, ':');
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount kernel(loop.path(), mnt);
        ASSERT_TRUE(kernel.ok());
        support::WriteFile(mnt + "/" + colons, "colons");
    }
    {
        EngineMount mount(image, mnt);
        ASSERT_TRUE(mount.mounted());
        auto repeat = [](const std::string& unit, size_t count) {
            std::string out;
            for (size_t i = 0; i < count; ++i) out += unit;
            return out;
        };
        support::WriteFile(mnt + "/f", "f");
        for (size_t accents : {128, 200}) {
            const std::string name = mnt + "/" + repeat("\xC3\xA9", accents);
            struct stat st;
            errno = 0;
            EXPECT_EQ(::stat(name.c_str(), &st), -1);
            EXPECT_EQ(errno, ENAMETOOLONG) << accents;
            errno = 0;
            EXPECT_EQ(::mkdir(name.c_str(), 0755), -1);
            EXPECT_EQ(errno, ENAMETOOLONG) << accents;
            errno = 0;
            EXPECT_EQ(::open(name.c_str(), O_WRONLY | O_CREAT, 0644), -1);
            EXPECT_EQ(errno, ENAMETOOLONG) << accents;
            errno = 0;
            EXPECT_EQ(::rename((mnt + "/f").c_str(), name.c_str()), -1);
            EXPECT_EQ(errno, ENAMETOOLONG) << accents;
        }
        const std::string longest = mnt + "/" + repeat("\xC3\xA9", 127) + "n";
        EXPECT_EQ(::mkdir(longest.c_str(), 0755), 0) << std::strerror(errno);
        EXPECT_EQ(::rmdir(longest.c_str()), 0);
        std::string mapped;
        DIR* folder = ::opendir(mnt.c_str());
        ASSERT_NE(folder, nullptr);
        while (dirent* entry = ::readdir(folder))
            if (std::strlen(entry->d_name) > 255) mapped = entry->d_name;
        ::closedir(folder);
        EXPECT_EQ(mapped.size(), 360u);
        EXPECT_EQ(support::ReadFile(mnt + "/" + mapped), "colons");
        EXPECT_EQ(mount.Unmount(), 0u);
    }
    support::ExpectFsckClean(image);
}

}  // namespace
