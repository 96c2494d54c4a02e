// A mounted ext4 volume on FUSE through the service's own mount thread and callbacks:
// a real tree copied in, read back, renamed and deleted in parts, then unmounted; the
// image is checked by e2fsck and by the kernel's ext4 driver. Names Windows cannot hold
// (made by the kernel) show in their mapped form and can be used. File data stays in the
// kernel's page cache across opens, and every change through the mount is seen at once
// through every name of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "MounterPipe.h"
#include "TextHelpers.h"
#include "host/host.h"
#include "mounter/tarn_thread.h"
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

}  // namespace
