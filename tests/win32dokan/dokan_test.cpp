// The Dokan loader of the Windows build with the library of each generation, as stand-ins
// written from the library's documentation (standin/standin.cpp): each stand-in beside a
// copy of ledra-service.exe, which mounts the ext4 volume of a disk image for
// ledractl.exe; the stand-in runs its session of file requests through the real loader
// and the service's callbacks, and the image is checked on the Linux side afterwards
// (e2fsck -fn, the written file). The stand-ins' own refusals are checked by calling them
// directly. Environment: LEDRA_WIN32_FIXTURES (folders 2, 1, 0, decoy with disk.img),
// LEDRA_WIN32_STANDINS (folders 2, 1, 0 with the DLLs), LEDRA_WIN32_BIN (the programs).
#include <gtest/gtest.h>

#include <windows.h>
#include <winternl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../win32/child.h"

// Of platform/dokan.h, whose Windows types cannot live beside the Win32 headers.
std::u16string DokanDriverServiceName();
std::u16string DokanControlDeviceName();

namespace {

using namespace std::chrono_literals;

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Generation {
    int number;
    const char* dll;
    const char* version;  // as the stand-in answers DokanVersion
    const wchar_t* device;  // the control device its driver makes (a name of the \??\ folder)
};

const Generation kGenerations[] = {
    {2, "dokan2.dll", "210", L"Dokan_2"}, {1, "dokan1.dll", "150", L"Dokan_1"}, {0, "dokan.dll", "800", L"Dokan"}};

std::filesystem::path Standin(const Generation& generation) {
    return std::filesystem::path(Environment("LEDRA_WIN32_STANDINS")) / std::to_string(generation.number) /
           generation.dll;
}

// ---- the stand-ins' refusals, called directly ---------------------------------------------

using MainCall = int(WINAPI*)(void* options, void* operations);

constexpr size_t P = sizeof(void*);
const wchar_t kPoint[] = L"M:\\";
using VoidCall = void(WINAPI*)();

LONG WINAPI SomeCallback() { return 0; }

struct Library {
    HMODULE module = nullptr;
    explicit Library(const std::filesystem::path& path) { module = ::LoadLibraryW(path.wstring().c_str()); }
    ~Library() {
        if (module != nullptr) ::FreeLibrary(module);
    }
    template <typename T>
    T Call(const char* name) const {
        return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
};

// An options record laid out as bytes: the field offsets of the generation it is for. The
// room behind it is zeroed and as long as the longest record, so that a library of
// another generation reads no byte outside it.
struct Record {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(2 * 8 + 2 * P + 16 + 16384 + 64, 0);
    template <typename T>
    void Put(size_t at, T value) {
        std::memcpy(bytes.data() + at, &value, sizeof value);
    }
};


// A record of 2.x or 1.x (their fields up to SectorSize lie alike) with the version given.
Record Current(USHORT version) {
    Record record;
    record.Put<USHORT>(0, version);
    record.Put<USHORT>(2, 1);  // SingleThread (2.x) or ThreadCount (1.x)
    record.Put<const wchar_t*>(16, kPoint);
    record.Put<ULONG>(16 + 2 * P, 30000);  // Timeout, after UNCName
    return record;
}

// The record the loader handed every library before it knew the generations: the older
// library's layout, with Timeout right after MountPoint.
Record Older() {
    Record record;
    record.Put<USHORT>(0, 800);
    record.Put<USHORT>(2, 1);
    record.Put<const wchar_t*>(16, kPoint);
    record.Put<ULONG>(16 + P, 30000);
    return record;
}

std::vector<void*> Callbacks() {
    std::vector<void*> table(25, reinterpret_cast<void*>(&SomeCallback));
    return table;
}

TEST(Win32Dokan, TheStandinsRefuseWhatTheLibraryRefuses) {
    struct Case {
        const Generation& generation;
        bool init;  // DokanInit first
        Record record;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {kGenerations[0], false, Current(210), -1, "refused: DokanMain before DokanInit"},
        {kGenerations[0], true, Current(150), -7, "refused: version 150 below 200"},
        // The count the older record holds after MountPoint is where 2.x and 1.x keep UNCName.
        {kGenerations[0], true, Older(), -1, "refused: the UNC name is not a UNC name"},
        {kGenerations[1], false, Older(), -1, "refused: the UNC name is not a UNC name"},
        {kGenerations[1], false, Current(100), -7, "refused: version 100 below 110"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.generation.dll) + ": " + c.line);
        const std::filesystem::path log = Standin(c.generation).parent_path() / "dokan-standin.log";
        std::filesystem::remove(log);
        Library library(Standin(c.generation));
        ASSERT_NE(library.module, nullptr);
        auto main = library.Call<MainCall>("DokanMain");
        ASSERT_NE(main, nullptr);
        if (c.init) library.Call<VoidCall>("DokanInit")();
        Record record = c.record;
        std::vector<void*> table = Callbacks();
        EXPECT_EQ(main(record.bytes.data(), table.data()), c.expected);
        EXPECT_NE(ReadText(log).find(c.line), std::string::npos) << ReadText(log);
        if (c.init) library.Call<VoidCall>("DokanShutdown")();
    }
}

TEST(Win32Dokan, TheLoaderNamesTheDriverServiceOfTheLibraryBesideTheProgram) {
    // This program's folder holds the 2.x stand-in.
    EXPECT_EQ(DokanDriverServiceName(), u"Dokan2");
    EXPECT_EQ(DokanControlDeviceName(), u"\\\\.\\Dokan_2");
}

// ---- the service with the stand-in of each generation ------------------------------------

class Machine {
public:
    explicit Machine(const std::string& name) {
        m_Path = std::filesystem::temp_directory_path() /
                 ("ledra-machine-" + name + "-" + std::to_string(win32test::ProcessId()));
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", m_Path.string().c_str());
        // No driver under wine: the machine says that it runs.
        std::ofstream(m_Path / "dokan-state") << "running\n";
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::filesystem::path File(const char* name) const { return m_Path / name; }

private:
    std::filesystem::path m_Path;
};

std::string Ctl() { return Environment("LEDRA_WIN32_BIN") + "\\ledractl.exe"; }

// The group and volume ids of the first volume that ledractl.exe lists, once the service
// answers with one group.
bool FirstVolume(std::string& group, std::string& volume, std::string& listed) {
    for (int i = 0; i < 150; ++i) {
        win32test::ChildResult list = win32test::RunSibling(Ctl(), {"list"});
        listed = list.output;
        if (list.exitCode == 0 && list.output.rfind("1 group", 0) == 0) {
            std::istringstream lines(list.output);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string first;
                fields >> first;
                if (first == "group") fields >> group;
                else if (!group.empty() && !first.empty() && first != "PART") {
                    fields >> volume;
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Waits for the stand-in's session to end; its report.
std::string SessionReport(const std::filesystem::path& log) {
    std::string text;
    for (int i = 0; i < 600; ++i) {
        text = ReadText(log);
        if (text.find("session done") != std::string::npos || text.find("session failed") != std::string::npos)
            return text;
        std::this_thread::sleep_for(100ms);
    }
    return text;
}

// The control devices of the three drivers as wine lacks them: each name a link to a pipe
// of this program, which tells whether a process opened it. The service's manager opens
// the device of its library's generation and no other.
class ControlDevices {
public:
    ControlDevices() {
        using CreateLink = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, UNICODE_STRING*);
        auto create = reinterpret_cast<CreateLink>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
        for (size_t i = 0; i < 3; ++i) {
            Device& d = m_Devices[i];
            const std::wstring pipe = std::wstring(L"ledra-control-") + kGenerations[i].device + L"-" +
                                      std::to_wstring(win32test::ProcessId());
            d.pipe = ::CreateNamedPipeW((L"\\\\.\\pipe\\" + pipe).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE, 1, 512, 512, 0, nullptr);
            d.connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (d.pipe == INVALID_HANDLE_VALUE || d.connect.hEvent == nullptr || create == nullptr) continue;
            if (!::ConnectNamedPipe(d.pipe, &d.connect) && ::GetLastError() == ERROR_PIPE_CONNECTED)
                ::SetEvent(d.connect.hEvent);
            const std::wstring name = std::wstring(L"\\??\\") + kGenerations[i].device;
            const std::wstring target = L"\\Device\\NamedPipe\\" + pipe;
            UNICODE_STRING nameText{static_cast<USHORT>(2 * name.size()), static_cast<USHORT>(2 * name.size()),
                                    const_cast<wchar_t*>(name.c_str())};
            UNICODE_STRING targetText{static_cast<USHORT>(2 * target.size()), static_cast<USHORT>(2 * target.size()),
                                      const_cast<wchar_t*>(target.c_str())};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &nameText, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
            d.made = create(&d.link, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &attributes, &targetText) == 0;
        }
    }
    ~ControlDevices() {
        for (Device& d : m_Devices) {
            if (d.pipe != INVALID_HANDLE_VALUE) {
                ::CancelIoEx(d.pipe, &d.connect);
                ::CloseHandle(d.pipe);
            }
            if (d.connect.hEvent != nullptr) ::CloseHandle(d.connect.hEvent);
            if (d.link != nullptr) ::CloseHandle(d.link);
        }
    }
    bool Made() const { return m_Devices[0].made && m_Devices[1].made && m_Devices[2].made; }
    // Whether a process opened the device of that generation, waiting up to wait ms.
    bool Opened(int number, DWORD wait) const {
        for (size_t i = 0; i < 3; ++i)
            if (kGenerations[i].number == number) return ::WaitForSingleObject(m_Devices[i].connect.hEvent, wait) == WAIT_OBJECT_0;
        return false;
    }

private:
    struct Device {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        OVERLAPPED connect = {};
        HANDLE link = nullptr;
        bool made = false;
    };
    Device m_Devices[3];
};

class Win32DokanService : public ::testing::TestWithParam<Generation> {};

// ledra-service.exe beside the stand-in of the generation (and beside a decoy of another
// generation, when given, which the loader must pass over), ledractl.exe mount, the
// stand-in's session, unmount, stop.
void MountThroughTheLibrary(const Generation& generation, const Generation* decoy = nullptr) {
    const std::string number = std::to_string(generation.number);
    // The application's folder: the service and the library of this generation.
    const std::filesystem::path app =
        std::filesystem::temp_directory_path() / ("ledra-dokan-" + number + "-" + std::to_string(win32test::ProcessId()));
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    const std::filesystem::path bin = Environment("LEDRA_WIN32_BIN");
    std::filesystem::copy_file(bin / "ledra-service.exe", app / "ledra-service.exe");
    std::filesystem::copy_file(Standin(generation), app / generation.dll);
    if (decoy != nullptr) std::filesystem::copy_file(Standin(*decoy), app / decoy->dll);
    const std::filesystem::path log = app / "dokan-standin.log";

    Machine machine("dokan-" + number);
    ControlDevices devices;
    ASSERT_TRUE(devices.Made());
    // Each run writes its own disk: folder 2, 1 or 0, "decoy" for a run with a decoy.
    std::ofstream(machine.File("disks")) << "0 512 " << Environment("LEDRA_WIN32_FIXTURES") << "\\"
                                         << (decoy != nullptr ? std::string("decoy") : number) << "\\disk.img\n";
    {
        win32test::Sibling service((app / "ledra-service.exe").string(), {});
        ASSERT_TRUE(service.started());
        std::string group, volume, listed;
        ASSERT_TRUE(FirstVolume(group, volume, listed)) << listed;
        // The manager runs once the service answers: it opened its driver's device.
        EXPECT_TRUE(devices.Opened(generation.number, 10000)) << "the manager did not open the device of " << generation.dll;
        for (const Generation& other : kGenerations) {
            if (other.number != generation.number) {
                EXPECT_FALSE(devices.Opened(other.number, 0)) << "the manager opened the device of " << other.dll;
            }
        }

        win32test::ChildResult mount = win32test::RunSibling(Ctl(), {"mount", group, volume});
        EXPECT_EQ(mount.exitCode, 0u) << mount.output << ReadText(log);
        std::string report = SessionReport(log);
        EXPECT_NE(report.find("session done"), std::string::npos) << report;
        EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
        EXPECT_EQ(report.find("refused"), std::string::npos) << report;
        EXPECT_NE(report.find(std::string(" version ") + generation.version + "\n"), std::string::npos) << report;
        for (const char* step : {"ok volume information: winvol ", "ok free space", "ok find, find with pattern",
                                 "ok read hello.txt", "ok write, set end of file, flush, file information, rename",
                                 "ok read back", "ok delete"})
            EXPECT_NE(report.find(step), std::string::npos) << step << "\n" << report;

        win32test::ChildResult unmount = win32test::RunSibling(Ctl(), {"unmount", group, volume});
        EXPECT_EQ(unmount.exitCode, 0u) << unmount.output;
        EXPECT_NE(ReadText(log).find("unmounted"), std::string::npos) << ReadText(log);

        win32test::ChildResult stop = win32test::RunSibling(Ctl(), {"machine", "stop"});
        EXPECT_EQ(stop.exitCode, 0u) << stop.output;
        win32test::ChildResult ended = service.Finish(60000);
        ASSERT_TRUE(ended.started) << "the service did not stop";
        EXPECT_EQ(ended.exitCode, 0u) << ended.output;
    }
    std::string report = ReadText(log);
    if (generation.number == 2) {
        // Prepared before the mount, given back at the service's stop, once each.
        EXPECT_EQ(report.rfind("DokanInit\nmounted ", 0), 0u) << report;
        EXPECT_EQ(report.size() - report.rfind("unmounted\nDokanShutdown\n"), std::strlen("unmounted\nDokanShutdown\n"))
            << report;
    } else {
        EXPECT_EQ(report.find("DokanInit"), std::string::npos) << report;
        EXPECT_EQ(report.find("DokanShutdown"), std::string::npos) << report;
    }
    std::error_code ignored;
    std::filesystem::remove_all(app, ignored);
}

TEST_P(Win32DokanService, LedractlMountsAVolumeThatTheLibrarySessionReadsAndWrites) {
    MountThroughTheLibrary(GetParam());
}

TEST(Win32DokanLoader, ALibraryOutsideItsGenerationsVersionsIsPassedOverForTheNext) {
    // A dokan2.dll that answers 300 is no 2.x library: the 1.x one beside it serves.
    struct Version {
        Version() { win32test::SetEnvironment("LEDRA_STANDIN_DOKAN2_VERSION", "300"); }
        ~Version() { win32test::SetEnvironment("LEDRA_STANDIN_DOKAN2_VERSION", nullptr); }
    } version;
    MountThroughTheLibrary(kGenerations[1], &kGenerations[0]);
}

INSTANTIATE_TEST_SUITE_P(Generations, Win32DokanService, ::testing::ValuesIn(kGenerations),
                         [](const ::testing::TestParamInfo<Generation>& info) {
                             return "Dokan" + std::to_string(info.param.number);
                         });

}  // namespace
