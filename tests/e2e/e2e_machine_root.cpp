// The machine, client and listener of the whole-system tests (see e2e_machine.h).
#include "e2e_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fstream>
#include <sstream>

#include "MounterPipe.h"
#include "platform/pipes.h"

namespace e2e {

namespace {

using namespace platform;

PipeHandle Pipe(void* pipe) { return static_cast<PipeHandle>(pipe); }

}  // namespace

// Each line is split at white space. A "group" line opens a group and later volume lines go to the
// last one opened, so the order of the text decides which group a volume belongs to.
std::vector<ListedGroup> ParseList(const std::string& text) {
    std::vector<ListedGroup> groups;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "group") {
            ListedGroup group;
            fields >> group.id >> group.kind;
            groups.push_back(group);
            continue;
        }
        // Skips blank lines (first stays empty), the column heading, and volume lines that come
        // before any group, which groups.back() could not take.
        if (groups.empty() || first.empty() || first == "PART") continue;
        ListedVolume volume;
        std::string size, ro, mounted, offline, flags;
        volume.partition = static_cast<u32>(std::strtoul(first.c_str(), nullptr, 10));
        // A row needs all nine columns up to the mount point; a shorter one is dropped without a
        // failure.
        if (!(fields >> volume.id >> size >> volume.fs >> ro >> mounted >> offline >> flags >>
              volume.mountPoint))
            continue;
        volume.mounted = mounted == "yes";
        // Read outside the check above because a volume may have no label: the field then stays
        // empty. Of a label with spaces only the first word is kept.
        fields >> volume.label;
        groups.back().volumes.push_back(volume);
    }
    return groups;
}

bool IsMounted(const std::string& folder) { return support::MountsAt(folder) > 0; }

size_t MountsBelow(const std::string& folder) { return support::MountsAt(folder, true); }

NotifyListener::NotifyListener() {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    EXPECT_EQ(CreateNamedPipe(kMounterNotifyPipeName, PipeOptions{}, &pipe), ERROR_SUCCESS);
    m_Pipe = pipe;
    m_Thread = std::thread([this] {
        while (ConnectNamedPipe(Pipe(m_Pipe)) == ERROR_SUCCESS) {
            // Tested after the connect, because the destructor's own connection is what wakes a
            // waiting thread.
            if (m_Done) break;
            u8 message[64] = {};
            u32 read = 0;
            // One connection gives at most one record: two little-endian numbers, so 02 00 00 00
            // 08 00 00 00 is stored as {2, 8}. Shorter messages are dropped, bytes after the
            // eighth ignored.
            if (ReadPipe(Pipe(m_Pipe), message, sizeof message, &read) == ERROR_SUCCESS && read >= 8) {
                std::lock_guard<std::mutex> hold(m_Lock);
                m_Records.emplace_back(TARN::LoadLe32(message), TARN::LoadLe32(message + 4));
            }
            (void)DisconnectNamedPipe(Pipe(m_Pipe));
        }
    });
}

// The order matters: the flag is set before the connection that ends the wait, and the pipe is
// closed only after the join, since the thread uses it until then.
NotifyListener::~NotifyListener() {
    m_Done = true;
    PipeHandle self = INVALID_PIPE_HANDLE;
    if (OpenPipe(kMounterNotifyPipeName, &self) == ERROR_SUCCESS) ClosePipe(self);
    if (m_Thread.joinable()) m_Thread.join();
    ClosePipe(Pipe(m_Pipe));
}

std::vector<std::pair<u32, u32>> NotifyListener::Records() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Records;
}

bool NotifyListener::WaitFor(u32 type, u32 size, size_t skip) {
    return support::WaitUntil([&] {
        std::vector<std::pair<u32, u32>> records = Records();
        // Passing the count of records taken before an action leaves older ones out: with skip 2
        // and three records, only the third is compared.
        for (size_t i = skip; i < records.size(); ++i)
            if (records[i] == std::make_pair(type, size)) return true;
        return false;
    });
}

void SystemTest::SetUp() {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE(support::MissingFuse());
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    ASSERT_EQ(::access(support::BinPath("ledra-service").c_str(), X_OK), 0) << "ledra-service is not built";
    // Parents come first, as mkdir makes one level at a time.
    for (const char* folder : {"", "C", "C/mnt"})
        ASSERT_TRUE(::mkdir(Drive(folder).c_str(), 0755) == 0 || errno == EEXIST) << folder;
    // Listens before any test can start the service, so records sent during a start are kept too.
    notes = std::make_unique<NotifyListener>();
}

void SystemTest::TearDown() {
    if (service) {
        (void)service->Stop();
        if (HasFailure()) {
            std::printf("---- service output\n%s\n---- service log (tail)\n", service->Output().c_str());
            std::string log = service->Log();
            // At most the last 12000 bytes: a log of 15000 is printed from 3000. The size test
            // keeps the unsigned subtraction from wrapping on a short log.
            std::printf("%s\n", log.substr(log.size() > 12000 ? log.size() - 12000 : 0).c_str());
        }
    }
    // The service goes before the listener, so its notification pipe exists as long as the service
    // does.
    service.reset();
    notes.reset();
    // Nothing of the machine stays mounted, whatever the outcome.
    EXPECT_EQ(MountsBelow(machine.root()), 0u);
}

void SystemTest::StartService() {
    // On a restart the new object is built before the assignment destroys the old one, so the
    // earlier process must have ended by then.
    service = std::make_unique<support::RunningService>(machine.root());
    ASSERT_TRUE(service->started()) << service->Output();
    // Running is reported before the command pipe is served.
    ASSERT_TRUE(support::WaitUntil([&] { return Ctl({"list"}).exitCode == 0; })) << service->Output();
}

// The object is kept after the stop, so that a test can still read the log and the reported
// states.
void SystemTest::StopService() {
    ASSERT_TRUE(service);
    EXPECT_EQ(service->Stop(), 0) << service->Output();
}

support::RunResult SystemTest::Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {support::BinPath("ledractl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::Run(argv, {"LEDRA_MACHINE=" + machine.root()});
}

std::vector<ListedGroup> SystemTest::List() {
    support::RunResult listed = Ctl({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    return ParseList(listed.out);
}

// Runs ledractl anew on each call, so the result is a snapshot. The first volume with the label
// wins; without a match neither output is touched.
bool SystemTest::Find(const std::string& label, ListedVolume* volume, std::string* group) {
    for (const ListedGroup& listed : List()) {
        for (const ListedVolume& candidate : listed.volumes) {
            if (candidate.label != label) continue;
            *volume = candidate;
            if (group != nullptr) *group = listed.id;
            return true;
        }
    }
    return false;
}

void SystemTest::SetServiceValue(const std::string& name, u32 value) {
    support::RunResult set = Ctl({"machine", "reg", "set", "SOFTWARE\\Velmora Software\\Ledra for Windows\\service",
                                  name, "dword", std::to_string(value)});
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
}

void SystemTest::PlaceExt(u32 disk, u64 offset, u64 size, const std::vector<std::string>& extra) {
    machine.PlaceExt(disk, offset, size, extra);
    m_Placed.push_back(Placed{disk, offset, size});
}

std::string SystemTest::ExtractFs(u32 disk, u64 offset) {
    for (const Placed& placed : m_Placed)
        if (placed.disk == disk && placed.offset == offset)
            return machine.Extract(disk, offset, placed.size, "fs" + std::to_string(m_Extracts++) + ".img");
    ADD_FAILURE() << "no file system at " << offset << " of disk " << disk;
    return "";
}

void SystemTest::ExpectAllClean() {
    for (const Placed& placed : m_Placed) support::ExpectFsckClean(ExtractFs(placed.disk, placed.offset));
}

}  // namespace e2e
