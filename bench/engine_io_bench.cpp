// The engine's file reads and writes against the limit: a large file read through the
// volume object beside reading the same number of bytes of the image file, and beside
// debugfs dump of the same file; a large file written through the volume object beside
// writing the same bytes to a plain file. Prints times, ratios and peak memory; asserts
// nothing (the targets live in the issue).
//
// engine_io_bench [MiB]   (default 1024; the image lives in $TMPDIR)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra2/ledra2.h"
#include "tarn/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a throwaway ext4 image holding one big file, then times one reader or writer after
// another against it in a single process. Each timing helper returns elapsed seconds, or -1 when
// its file or volume cannot be opened. Order matters: the image is read once before the timed
// reads, peak memory is sampled before any write test, and e2fsck runs only after the engine's
// writer has closed the volume.
constexpr u32 kChunk = 1u << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Gives the command's exit code, or -1 when it did not exit normally, so a comparison with 0
// covers both kinds of failure.
int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads length bytes of a file in chunks; the page cache is warm for both sides.
double ReadPlain(const std::string& path, u64 length) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    std::vector<char> buffer(kChunk);
    auto start = Clock::now();
    // Advances by the bytes actually returned, so a short read continues from where it stopped.
    for (u64 done = 0; done < length;) {
        ssize_t n = pread(fd, buffer.data(), kChunk, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<u64>(n);
    }
    double t = Seconds(start);
    close(fd);
    return t;
}

double WritePlain(const std::string& path, u64 length) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    std::vector<char> buffer(kChunk, 'w');
    auto start = Clock::now();
    for (u64 done = 0; done < length; done += kChunk)
        if (pwrite(fd, buffer.data(), kChunk, static_cast<off_t>(done)) != static_cast<ssize_t>(kChunk)) break;
    // Inside the timed span, so the figure includes getting the data to storage and not just into
    // the page cache.
    fsync(fd);
    double t = Seconds(start);
    close(fd);
    return t;
}

// One mounted volume with the host services it runs on. The destructor body runs before the
// members are destroyed, so host still exists while the file system and device shut down.
struct Mounted {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    TARN::Ledra2::CLedraFileSystem* fs = nullptr;
    // May fail halfway; the pointers set so far are then cleaned up by the destructor, so callers
    // just return.
    bool Open(const std::string& image, bool writable) {
        std::string error;
        host::CFileDevice::Options options;
        options.readOnly = !writable;
        device = host::CFileDevice::Open(image, options, &error);
        if (device == nullptr) return false;
        fs = new (&host.memory, TARN_ALLOC_ZERO)
            TARN::Ledra2::CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
        api::IDeviceRWBlock* devices[] = {device};
        return fs != nullptr && fs->Init(devices, 1, 0, nullptr) == TARN_OK;
    }
    ~Mounted() {
        // The file system goes first because it was initialised over the device.
        if (fs != nullptr) fs->Destroy();
        if (device != nullptr) device->Release();
    }
};

// Mounting and opening happen before the clock starts, so only the read loop is measured.
double EngineRead(const std::string& image, u64 length) {
    Mounted m;
    if (!m.Open(image, false)) return -1;
    TARN::CFile* file = nullptr;
    if (m.fs->GetRoot()->OpenFile(TARN_STR_UTF8, "big", 3, &file) != TARN_OK) return -1;
    std::vector<char> buffer(kChunk);
    auto start = Clock::now();
    for (u64 offset = 0; offset < length; offset += kChunk) {
        u32 done = 0;
        if (file->Read(&offset, &done, buffer.data(), kChunk) != TARN_OK || done == 0) break;
    }
    double t = Seconds(start);
    (void)file->Flush(1);
    return t;
}

double EngineWrite(const std::string& image, u64 length) {
    Mounted m;
    if (!m.Open(image, true)) return -1;
    TARN::CFSObject* object = nullptr;
    if (m.fs->GetRoot()->CreateFile(TARN_STR_UTF8, "written", 7, &object) != TARN_OK) return -1;
    auto* file = static_cast<TARN::CFile*>(object);
    std::vector<char> buffer(kChunk, 'w');
    auto start = Clock::now();
    for (u64 offset = 0; offset < length; offset += kChunk) {
        u32 done = 0;
        // A short write counts as failure here, since the time would otherwise cover fewer bytes
        // than the plain file's.
        if (file->Write(&offset, &done, buffer.data(), kChunk) != TARN_OK || done != kChunk) return -1;
    }
    (void)file->Flush(1);
    // Both flushes fall inside the timed span, as fsync does in WritePlain; unmounting does not.
    if (m.fs->Flush(1) != TARN_OK) return -1;
    return Seconds(start);
}

// A high-water mark that never falls during the process. RUSAGE_SELF leaves out the shell
// commands' memory.
long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    u64 mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    u64 length = mib << 20;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps simultaneous runs in separate directories.
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/engine_io_bench." + std::to_string(getpid());
    // Room for the read file and the written copy.
    std::filesystem::create_directories(dir + "/src");
    std::string image = dir + "/fs.img";
    std::string big = dir + "/src/big";
    std::string q = "'";
    // The steps stop at the first failure, as each needs the one before. Random data avoids zero
    // blocks that could be stored as holes. For 1024 MiB the image is 2048 + 256 + 64 = 2368 MiB.
    if (Shell("head -c " + std::to_string(length) + " /dev/urandom > " + q + big + q) != 0 ||
        Shell("truncate -s " + std::to_string(2 * length + length / 4 + (64u << 20)) + " " + q + image + q) != 0 ||
        Shell("mke2fs -q -F -t ext4 -d " + q + dir + "/src" + q + " " + q + image + q) != 0) {
        std::fprintf(stderr, "could not build the image in %s\n", dir.c_str());
        return 1;
    }
    // mke2fs has already copied the file into the image, so the source only takes up disk space.
    std::filesystem::remove(big);
    (void)ReadPlain(image, std::filesystem::file_size(image));  // warm the page cache

    double plain = ReadPlain(image, length);
    double engine = EngineRead(image, length);
    // Sampled here because the later write test could raise the peak.
    long enginePeak = PeakKiB();
    auto start = Clock::now();
    // The quotes make the whole dump request one argument to -R. This time also includes starting
    // the process and writing the dumped file.
    int dumped = Shell("debugfs -R " + q + "dump /big " + dir + "/dumped" + q + " " + q + image + q + " >/dev/null 2>&1");
    double debugfs = dumped == 0 ? Seconds(start) : -1;
    std::filesystem::remove(dir + "/dumped");
    double plainWrite = WritePlain(dir + "/plain", length);
    std::filesystem::remove(dir + "/plain");
    double engineWrite = EngineWrite(image, length);
    // EngineWrite has returned, so its volume is already closed; -n keeps the check from changing
    // the image.
    int fsck = Shell("e2fsck -fn " + q + image + q + " >/dev/null 2>&1");

    double mb = static_cast<double>(mib);
    std::printf("read  %llu MiB: image file %.3f s (%.0f MiB/s), engine %.3f s (%.0f MiB/s), debugfs dump %.3f s\n",
                static_cast<unsigned long long>(mib), plain, mb / plain, engine, mb / engine, debugfs);
    // Both sides move the same number of bytes, so the speed ratio is the inverse of the time
    // ratio: 1.0 s plain against 1.25 s engine gives 0.80.
    std::printf("read  engine / image file speed: %.2f (target >= 0.70)\n", plain / engine);
    std::printf("read  engine / debugfs dump speed: %.2f (target >= 3)\n", debugfs / engine);
    std::printf("write %llu MiB: plain file %.3f s (%.0f MiB/s), engine %.3f s (%.0f MiB/s), ratio %.2f\n",
                static_cast<unsigned long long>(mib), plainWrite, mb / plainWrite, engineWrite, mb / engineWrite,
                plainWrite / engineWrite);
    std::printf("peak memory after the engine's read: %ld KiB (target < 65536 KiB)\n", enginePeak);
    std::printf("e2fsck -fn after the engine's write: %s\n", fsck == 0 ? "clean" : "NOT CLEAN");
    std::filesystem::remove_all(dir);
    // Missed speed or memory targets do not affect the exit code, and neither does a failed
    // debugfs dump.
    return engine < 0 || engineWrite < 0 || fsck != 0 ? 1 : 0;
}
