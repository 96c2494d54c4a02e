// Inodes of every kind as the Linux kernel makes them on a loop mount: the inode object's
// information equals what debugfs says of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inode_volume.h"
#include "support/support.h"

namespace {

using namespace TARN::Ledra2;
using inodetest::InodeRef;
using inodetest::InodeVolume;
using inodetest::Number;
using inodetest::StatNtTime;
using inodetest::StatSeconds;

// Lets the Linux kernel create inodes on a loop-mounted ext4 image and compares what the engine's
// inode object reports with debugfs stat. MakeKernelInodes fills the mounted volume and releases
// the mount, then the image is read twice, by debugfs through ViewInodes and by the engine through
// InodeVolume. The names here must match those created there. The test needs root and runs for
// inode sizes 128 and 256.
const std::vector<std::string> kPaths = {"file", "dir", "fast", "slow", "chr",
                                         "blk",  "fifo", "sock", "big"};

// The function returns void because the ASSERT macros need it. The mount is declared after the
// loop device and so is destroyed before it, and both are gone on return, before the image file is
// read.
void MakeKernelInodes(const std::string& image, const std::string& mountPoint) {
    support::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    support::KernelMount mount(loop.path(), mountPoint);
    ASSERT_TRUE(mount.ok());
    auto at = [&](const char* name) { return mountPoint + "/" + name; };
    support::WriteFile(at("file"), std::string(5000, 'k'));
    // The umask may cut the modes passed to these calls, which is why the test compares modes with
    // debugfs and not with the numbers here.
    ASSERT_EQ(::mkdir(at("dir").c_str(), 0750), 0);
    ASSERT_EQ(::symlink(std::string(20, 's').c_str(), at("fast").c_str()), 0);
    ASSERT_EQ(::symlink(std::string(100, 'S').c_str(), at("slow").c_str()), 0);
    ASSERT_EQ(::mknod(at("chr").c_str(), S_IFCHR | 0620, makedev(4, 5)), 0);
    // Minor 70000 does not fit the one byte of the old device encoding, so the kernel has to store
    // the new one.
    ASSERT_EQ(::mknod(at("blk").c_str(), S_IFBLK | 0660, makedev(259, 70000)), 0);
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0604), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string sock = at("sock");
    // The copy below includes the terminating zero, so the path must be strictly shorter than
    // sun_path.
    ASSERT_LT(sock.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
    // bind creates the socket inode in the file system, and it stays there after the descriptor is
    // closed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
    support::WriteFile(at("big"), std::string(70000, 'b'));
    // The changes to "big" come after its data, because writing would set the modification time
    // again. Both ids exceed 16 bits. utimes takes the access time first, so 1234567890 is the
    // modification time, and the second link raises the count to 2.
    ASSERT_EQ(::chown(at("big").c_str(), 0x12345, 0x6789A), 0);
    ASSERT_EQ(::chmod(at("big").c_str(), 0444), 0);
    timeval times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimes(at("big").c_str(), times), 0);
    ASSERT_EQ(::link(at("big").c_str(), at("big2").c_str()), 0);
}

class KernelInodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelInodeTest, InfoEqualsDebugfsStat) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string mountPoint = dir.File("mnt");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-I", GetParam()});
    MakeKernelInodes(image, mountPoint);
    // A failed ASSERT in the helper leaves just the helper, so the test has to stop itself here.
    if (HasFatalFailure()) return;

    auto views = inodetest::ViewInodes(image, kPaths);
    InodeVolume vol(image, true);
    for (const std::string& path : kPaths) {
        SCOPED_TRACE(path);
        auto& stat = views[path].stat;
        InodeRef inode(vol.Get(views[path].ino));
        ASSERT_TRUE(inode);
        TARN::ObjectInfo info = {};
        ASSERT_EQ(inode->GetInfo(&info, true), TARN_OK);
        EXPECT_EQ(info.Id, views[path].ino);
        EXPECT_EQ(info.Mode & 0xFFF, std::stoul(stat["Mode"], nullptr, 8));
        EXPECT_EQ(info.LinkCount, Number(stat["Links"]));
        EXPECT_EQ(info.Uid, Number(stat["User"]));
        EXPECT_EQ(info.Gid, Number(stat["Group"]));
        EXPECT_EQ(info.Size, Number(stat["Size"]));
        EXPECT_EQ(info.InodeFlags, Number(stat["Flags"]));
        EXPECT_EQ(info.LastWriteTime, StatNtTime(stat["mtime"]));
        EXPECT_EQ(info.ChangeTime, StatNtTime(stat["ctime"]));
        EXPECT_EQ(info.LastAccessTime, StatNtTime(stat["atime"]));
        // Blockcount is taken as 512-byte units without a look at the huge-file flag; the kernel
        // switches to block units only for files far larger than these.
        EXPECT_EQ(info.AllocationSize, Number(stat["Blockcount"]) * 512);
        const std::string& type = stat["Type"];
        u32 expected = TARN::TARN_ATTR_SPECIAL;
        if (type == "regular") expected = 0;
        if (type == "directory") expected = TARN::TARN_ATTR_DIRECTORY;
        if (type == "symlink") expected = TARN::TARN_ATTR_SYMLINK;
        if (type == "socket") expected = TARN::TARN_ATTR_SOCKET;
        EXPECT_EQ(info.Attributes & (TARN::TARN_ATTR_SPECIAL | TARN::TARN_ATTR_DIRECTORY |
                                     TARN::TARN_ATTR_SYMLINK | TARN::TARN_ATTR_SOCKET),
                  expected)
            << type;
        // A FIFO and a socket keep nothing in the inode and do not count as resident, although
        // they are special files like the two devices.
        EXPECT_EQ(inode->IsResident(), path == "fast" || path == "chr" || path == "blk");
        if (stat.count("Device major/minor number")) {
            const std::string& numbers = stat["Device major/minor number"];
            u32 major = static_cast<u32>(std::stoul(numbers.substr(0, numbers.find(':'))));
            u32 minor = static_cast<u32>(std::stoul(numbers.substr(numbers.find(':') + 1)));
            EXPECT_EQ(info.Rdev, PackRdev(major, minor));
        }
    }
    // These literals repeat what MakeKernelInodes set, so an error that debugfs and the engine had
    // in common would still show.
    TARN::ObjectInfo big = {};
    InodeRef inode(vol.Get(views["big"].ino));
    ASSERT_EQ(inode->GetInfo(&big, true), TARN_OK);
    EXPECT_EQ(big.Uid, 0x12345u);
    EXPECT_EQ(big.Gid, 0x6789Au);
    EXPECT_EQ(big.LinkCount, 2);
    EXPECT_TRUE(big.Attributes & TARN::TARN_ATTR_READONLY);
    EXPECT_EQ(big.LastWriteTime, UnixTimeToNt(1234567890));
    TARN::ObjectInfo blk = {};
    InodeRef device(vol.Get(views["blk"].ino));
    ASSERT_EQ(device->GetInfo(&blk, true), TARN_OK);
    EXPECT_EQ(blk.Rdev, PackRdev(259, 70000));
}

// The parameter is passed to mke2fs -I as text, and the suffix turns it into test names such as
// I128.
INSTANTIATE_TEST_SUITE_P(InodeSizes, KernelInodeTest, ::testing::Values("128", "256"),
                         [](const auto& info) { return std::string("I") + info.param; });

}  // namespace
