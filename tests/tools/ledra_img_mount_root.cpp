// ledra-img mount: the volume served on FUSE in the foreground until it is unmounted from
// outside (umount) or the process is asked to stop (SIGTERM).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// ledra-img with its stdout on a pipe; Started() waits for the "mounted" line.
class MountProcess {
public:
    explicit MountProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> argv = {support::BinPath("ledra-img")};
        argv.insert(argv.end(), args.begin(), args.end());
        support::ExecVector raw(std::move(argv));
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(raw.get()[0], raw.get());
            ::_exit(127);
        }
        ::close(out[1]);
        m_Out = out[0];
    }
    ~MountProcess() {
        if (m_Pid > 0 && m_Status < 0) {
            ::kill(m_Pid, SIGTERM);
            (void)Wait();
        }
        if (m_Out >= 0) ::close(m_Out);
    }
    // The first line of output (empty when the process ended without one).
    std::string FirstLine() {
        std::string line;
        char c;
        while (::read(m_Out, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    int Wait() {
        int status = 0;
        if (::waitpid(m_Pid, &status, 0) != m_Pid) return -1;
        m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_Status;
    }
    pid_t pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
    int m_Out = -1;
    int m_Status = -1;
};

TEST(LedraImgMount, ServesUntilUnmountedOrStopped) {
    LEDRA_REQUIRE(support::MissingFuse());
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    const std::string image = dir.File("volume.img");
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"}, "8192");
    {
        MountProcess mount({"-w", "mount", image, mnt});
        ASSERT_EQ(mount.FirstLine(), "mounted " + mnt);
        support::WriteFile(mnt + "/hello.txt", "hello from FUSE\n");
        ASSERT_EQ(::mkdir((mnt + "/dir").c_str(), 0755), 0);
        EXPECT_EQ(support::ReadFile(mnt + "/hello.txt"), "hello from FUSE\n");
        support::MustRun({"umount", mnt});
        EXPECT_EQ(mount.Wait(), 0);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat /hello.txt"), "hello from FUSE\n");
    {
        // Read-only without -w; SIGTERM unmounts and ends the process.
        MountProcess mount({"mount", image, mnt});
        ASSERT_EQ(mount.FirstLine(), "mounted " + mnt);
        EXPECT_EQ(support::ReadFile(mnt + "/hello.txt"), "hello from FUSE\n");
        support::RunResult write = support::Run({"sh", "-c", "echo x > " + mnt + "/new"});
        EXPECT_NE(write.exitCode, 0);
        ASSERT_EQ(::kill(mount.pid(), SIGTERM), 0);
        EXPECT_EQ(mount.Wait(), 0);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
    // A folder that does not exist, and a volume that is not ext.
    MountProcess missing({"mount", image, dir.File("nothing")});
    EXPECT_EQ(missing.FirstLine(), "");
    EXPECT_EQ(missing.Wait(), 2);
    support::MakeImage(dir.File("zeros.img"), 1 << 20);
    MountProcess zeros({"mount", dir.File("zeros.img"), mnt});
    EXPECT_EQ(zeros.FirstLine(), "");
    EXPECT_EQ(zeros.Wait(), 1);
}

// A file held open through the mount while its name goes, its folder moves into another
// folder or within its own, or the folder is removed: the handle keeps reading and writing
// (the service once freed the file's object when the rename's handle of the moved folder
// closed, and the whole mount died), fstat answers where libfuse still has a path for the
// file, and the last close frees an unlinked file's inode at once, not at the unmount. A
// folder with a file open below it keeps its name, as Windows keeps it.
struct HeldOpenCase {
    const char* name;
    bool unlinked;
    const char* moveTo;    // the folder's new path, "" to remove it, null to leave it
    bool moveRefused;      // EACCES: the file below is open under its name
    bool statAnswers;      // libfuse has no path for a file whose folder is gone (ESTALE)
};

class HeldOpenThroughMount : public ::testing::TestWithParam<HeldOpenCase> {};

TEST_P(HeldOpenThroughMount, HandleWorksUntilItsLastClose) {
    LEDRA_REQUIRE(support::MissingFuse());
    LEDRA_REQUIRE_ROOT();
    const HeldOpenCase& c = GetParam();
    support::TempDir dir;
    const std::string image = dir.File("volume.img");
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"}, "8192");
    support::WriteFile(dir.File("hello"), "hello");
    support::DebugfsWrite(image, "mkdir a\nmkdir a/d\nmkdir a/x\nmkdir a/x/t\ncd a/d\nwrite " +
                                     dir.File("hello") + " f\n");
    const std::string stat = support::Debugfs(image, "stat /a/d/f");
    const size_t number = stat.find("Inode: ") + 7;
    const std::string inode = stat.substr(number, stat.find_first_not_of("0123456789", number) - number);
    {
        MountProcess mount({"-w", "mount", image, mnt});
        ASSERT_EQ(mount.FirstLine(), "mounted " + mnt);
        int fd = ::open((mnt + "/a/d/f").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.unlinked) {
            EXPECT_EQ(::unlink((mnt + "/a/d/f").c_str()), 0);
        }
        if (c.moveTo != nullptr) {
            int moved = *c.moveTo == '\0' ? ::rmdir((mnt + "/a/d").c_str())
                                          : ::rename((mnt + "/a/d").c_str(), (mnt + c.moveTo).c_str());
            if (c.moveRefused) {
                EXPECT_EQ(moved, -1);
                EXPECT_EQ(errno, EACCES);
            } else {
                EXPECT_EQ(moved, 0) << std::strerror(errno);
            }
        }
        EXPECT_EQ(::pwrite(fd, "world!", 6, 5), 6) << std::strerror(errno);
        struct stat st = {};
        if (c.statAnswers) {
            EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
            EXPECT_EQ(st.st_size, 11);
        }
        char read[16] = {};
        EXPECT_EQ(::pread(fd, read, sizeof read, 0), 11) << std::strerror(errno);
        EXPECT_EQ(std::string(read, 11), "helloworld!");
        EXPECT_EQ(::fsync(fd), 0);
        EXPECT_EQ(::close(fd), 0);
        // Another file's fsync writes the whole volume back: the unlinked file's inode is
        // free on the disk while the mount runs on.
        int other = ::open((mnt + "/other").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::write(other, "x", 1), 1);
        EXPECT_EQ(::fsync(other), 0);
        EXPECT_EQ(::close(other), 0);
        std::string test = support::Debugfs(image, "testi <" + inode + ">");
        EXPECT_NE(test.find(c.unlinked ? "not in use" : "marked in use"), std::string::npos) << test;
        support::MustRun({"umount", mnt});
        EXPECT_EQ(mount.Wait(), 0);
    }
    support::ExpectFsckClean(image);
    if (!c.unlinked) {
        EXPECT_EQ(support::Debugfs(image, "cat /a/d/f"), "helloworld!");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldOpenThroughMount,
    ::testing::Values(HeldOpenCase{"UnlinkedIntoOtherFolder", true, "/a/x/t/moved", false, true},
                      HeldOpenCase{"UnlinkedWithinFolder", true, "/a/d2", false, true},
                      HeldOpenCase{"UnlinkedFolderRemoved", true, "", false, false},
                      HeldOpenCase{"UnlinkedStays", true, nullptr, false, true},
                      HeldOpenCase{"IntoOtherFolder", false, "/a/x/t/moved", true, true},
                      HeldOpenCase{"WithinFolder", false, "/a/d2", true, true}),
    [](const ::testing::TestParamInfo<HeldOpenCase>& info) { return std::string(info.param.name); });

// Two files unlinked while open under one name, one after the other, in a folder then
// removed: libfuse has no path for either hidden name, and each file's inode is freed at
// its own last close.
TEST(LedraImgMount, FilesUnlinkedUnderOneNameAreFreedAtTheirLastClose) {
    LEDRA_REQUIRE(support::MissingFuse());
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    const std::string image = dir.File("volume.img");
    const std::string mnt = dir.File("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"}, "8192");
    support::DebugfsWrite(image, "mkdir d\n");
    const std::string free = support::DumpeField(image, "Free inodes");
    {
        MountProcess mount({"-w", "mount", image, mnt});
        ASSERT_EQ(mount.FirstLine(), "mounted " + mnt);
        const std::string f = mnt + "/d/f";
        int first = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(first, 0);
        EXPECT_EQ(::write(first, "one", 3), 3);
        EXPECT_EQ(::unlink(f.c_str()), 0);
        int second = ::open(f.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(second, 0);
        EXPECT_EQ(::write(second, "two", 3), 3);
        EXPECT_EQ(::unlink(f.c_str()), 0);
        EXPECT_EQ(::rmdir((mnt + "/d").c_str()), 0) << std::strerror(errno);
        char read[4] = {};
        EXPECT_EQ(::pread(first, read, 3, 0), 3);
        EXPECT_EQ(std::string(read, 3), "one");
        EXPECT_EQ(::pread(second, read, 3, 0), 3);
        EXPECT_EQ(std::string(read, 3), "two");
        EXPECT_EQ(::close(first), 0);
        EXPECT_EQ(::close(second), 0);
        // A flush writes the volume back while the mount runs on: the folder and both
        // files are free.
        int other = ::open((mnt + "/other").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(other, 0);
        EXPECT_EQ(::fsync(other), 0);
        EXPECT_EQ(::close(other), 0);
        EXPECT_EQ(std::stoul(support::DumpeField(image, "Free inodes")), std::stoul(free));
        support::MustRun({"umount", mnt});
        EXPECT_EQ(mount.Wait(), 0);
    }
    support::ExpectFsckClean(image);
}

// Writes past the end and sizes raised through the mount leave holes, as the kernel does:
// the same work on a kernel mount of a copy of the image gives each file the same bytes
// and the same st_blocks (the service once filled gaps below 1 MiB with zero blocks: 198
// blocks for a 100,000-byte truncate-up).
TEST(LedraImgMount, GapsStayHolesAsOnTheKernel) {
    LEDRA_REQUIRE(support::MissingFuse());
    LEDRA_REQUIRE_ROOT();
    struct Step {
        off_t offset;
        std::string data;  // empty: a size change to offset
    };
    struct Work {
        const char* file;
        std::vector<Step> steps;
    };
    const std::vector<Work> works = {
        {"up", {{0, "abc"}, {100000, ""}}},
        {"gap", {{100000, std::string(10, 'g')}}},
        {"far", {{1100000, std::string(10, 'f')}}},
        {"inblock", {{0, std::string(100, 'i')}, {3000, "j"}}},
        {"regrow", {{0, std::string(5000, 'r')}, {1500, ""}, {70000, ""}, {80000, "s"}}},
    };
    auto run = [&](const std::string& folder) {
        for (const Work& work : works) {
            int fd = ::open((folder + "/" + work.file).c_str(), O_CREAT | O_RDWR, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            for (const Step& step : work.steps) {
                if (step.data.empty()) {
                    ASSERT_EQ(::ftruncate(fd, step.offset), 0) << std::strerror(errno);
                } else {
                    ASSERT_EQ(::pwrite(fd, step.data.data(), step.data.size(), step.offset),
                              static_cast<ssize_t>(step.data.size()));
                }
            }
            ASSERT_EQ(::close(fd), 0);
        }
    };
    struct Seen {
        std::string content;
        blkcnt_t blocks = -1;
    };
    auto view = [&](const std::string& image, const std::string& folder) {
        std::vector<Seen> seen;
        support::KernelMount mount(image, folder, "loop,ro");
        EXPECT_TRUE(mount.ok());
        for (const Work& work : works) {
            Seen s;
            struct stat st = {};
            if (::stat((folder + "/" + work.file).c_str(), &st) == 0) s.blocks = st.st_blocks;
            s.content = support::ReadFile(folder + "/" + work.file);
            seen.push_back(s);
        }
        return seen;
    };
    for (const char* type : {"ext4", "ext2"}) {
        SCOPED_TRACE(type);
        support::TempDir dir;
        const std::string ours = dir.File("ours.img");
        const std::string theirs = dir.File("kernel.img");
        const std::string mnt = dir.File("mnt");
        ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
        support::Mke2fs(ours, {"-t", type, "-b", "1024"}, "16384");
        support::WriteFile(theirs, support::ReadFile(ours));
        {
            MountProcess mount({"-w", "mount", ours, mnt});
            ASSERT_EQ(mount.FirstLine(), "mounted " + mnt);
            run(mnt);
            support::MustRun({"umount", mnt});
            EXPECT_EQ(mount.Wait(), 0);
        }
        support::ExpectFsckClean(ours);
        {
            support::KernelMount mount(theirs, mnt, "loop");
            ASSERT_TRUE(mount.ok());
            run(mnt);
        }
        std::vector<Seen> engine = view(ours, mnt);
        std::vector<Seen> kernel = view(theirs, mnt);
        ASSERT_EQ(engine.size(), works.size());
        ASSERT_EQ(kernel.size(), works.size());
        for (size_t i = 0; i < works.size(); ++i) {
            SCOPED_TRACE(works[i].file);
            EXPECT_TRUE(engine[i].content == kernel[i].content);
            EXPECT_EQ(engine[i].blocks, kernel[i].blocks);
        }
    }
}

}  // namespace
