// The service as a child process of a test (see service.h).
#include "support/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/support.h"

namespace support {

namespace {

int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A link to the executable (a copy where no link can be made).
std::string PlaceExecutable(const std::string& root) {
    std::string folder = root + "/bin";
    ::mkdir(folder.c_str(), 0755);
    std::string placed = folder + "/ledra-service";
    std::string built = BinPath("ledra-service");
    if (::access(placed.c_str(), X_OK) == 0) return placed;
    if (::link(built.c_str(), placed.c_str()) == 0) return placed;
    std::error_code error;
    std::filesystem::copy_file(built, placed, error);
    return error ? built : placed;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

RunningService::RunningService(const std::string& root, const std::string& executable)
    : m_Root(root), m_Executable(executable.empty() ? PlaceExecutable(root) : executable) {
    // The reports of an earlier run on this machine are not this run's (the service begins
    // the file anew, but only once it runs).
    ::unlink((root + "/service-status").c_str());
    std::string output = root + "/service.out";
    std::string machine = "LEDRA_MACHINE=" + root;
    // libfuse gives a thread's context record (made with pthread_getspecific and calloc)
    // back only when the thread ends while a session still exists; the record of the
    // thread that destroyed the last session stays. LeakSanitizer is told of that one
    // library's records, nothing else.
    std::string suppressions = root + "/lsan.supp";
    WriteFile(suppressions, "leak:libfuse3.so\n");
    const char* options = std::getenv("LSAN_OPTIONS");
    std::string lsan = "LSAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                       (options != nullptr && options[0] != 0 ? ":" : "") + "suppressions=" + suppressions;
    ExecVector args({m_Executable});
    ExecVector environment(EnvironmentWith({machine, lsan}));
    m_Pid = ::fork();
    if (m_Pid == 0) {
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(m_Executable.c_str(), args.get(), environment.get());
        ::_exit(127);
    }
    if (m_Pid < 0) return;
    // Until RUNNING, or STOPPED for a main service that could not start.
    bool reachedRunning = false;
    m_Started = WaitUntil([&] {
        if (!running()) return true;
        for (const ServiceReport& report : Reports()) {
            if (report.name != kMainService) continue;
            if (report.state == kRunning) reachedRunning = true;
            if (report.state == kRunning || report.state == kStopped) return true;
        }
        return false;
    });
    m_Started = m_Started && reachedRunning && running();
}

RunningService::~RunningService() {
    if (m_Pid > 0 && running()) (void)Stop();
}

bool RunningService::running() {
    if (m_Pid <= 0) return false;
    int status = 0;
    pid_t done = ::waitpid(m_Pid, &status, WNOHANG);
    if (done == m_Pid) {
        m_Exit = ExitCode(status);
        m_Pid = -m_Pid;  // ended; the number stays known for the report
        return false;
    }
    return done == 0;
}

void RunningService::Signal(int signal) {
    if (m_Pid > 0) ::kill(m_Pid, signal);
}

bool RunningService::WaitState(const std::string& name, u32 state, size_t nth) {
    return WaitUntil([&] {
        if (!running()) return true;
        size_t seen = 0;
        for (const ServiceReport& report : Reports())
            if (report.name == name && report.state == state) ++seen;
        return seen >= nth;
    }) && running();
}

int RunningService::WaitExit(std::chrono::milliseconds limit) {
    return WaitUntil([&] { return !running(); }, limit) ? m_Exit : -1;
}

int RunningService::Stop(std::chrono::milliseconds limit) {
    if (!running()) return m_Exit;
    ::kill(m_Pid, SIGTERM);
    if (WaitUntil([&] { return !running(); }, limit)) return m_Exit;
    ::kill(m_Pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_Pid = -m_Pid;
    m_Exit = -1;
    return -1;
}

std::vector<ServiceReport> RunningService::Reports() const {
    std::vector<ServiceReport> reports;
    std::string text = ReadFile(m_Root + "/service-status");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        ServiceReport report;
        if (fields >> report.name >> report.state >> report.checkPoint >> report.waitHint >>
            report.controls >> report.win32Exit >> report.specificExit)
            reports.push_back(report);
    }
    return reports;
}

std::vector<u32> RunningService::States(const std::string& name) const {
    std::vector<u32> states;
    for (const ServiceReport& report : Reports())
        if (report.name == name) states.push_back(report.state);
    return states;
}

std::vector<std::string> RunningService::Trail(const std::string& name) const {
    std::vector<std::string> trail;
    for (const ServiceReport& report : Reports())
        if (report.name == name) trail.push_back(std::to_string(report.state) + "/" + std::to_string(report.checkPoint));
    return trail;
}

std::string RunningService::Log() const {
    // The machine's own log, in its root.
    DIR* dir = ::opendir(m_Root.c_str());
    if (dir == nullptr) return "";
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("ledra_for_win ", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0) {
            found = m_Root + "/" + name;
            break;
        }
    }
    ::closedir(dir);
    return found.empty() ? "" : ReadFile(found);
}

std::string RunningService::Output() const { return ReadFile(m_Root + "/service.out"); }

}  // namespace support
