// ledra-img mount: the volume served on FUSE in the foreground until it is unmounted from
// outside (umount) or the process is asked to stop (SIGTERM).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
