// A mounted ext4 volume on FUSE through the service's own mount thread and callbacks:
// a real tree copied in, read back, renamed and deleted in parts, then unmounted; the
// image is checked by e2fsck and by the kernel's ext4 driver. Names Windows cannot hold
// (made by the kernel) show in their mapped form and can be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
