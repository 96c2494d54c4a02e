// Other programs of the build, run as processes of their own: what they print and their
// exit code. Windows only (CreateProcessW).
#pragma once

#include <string>
#include <vector>

namespace win32test {

struct ChildResult {
    bool started = false;
    unsigned exitCode = 0;
    std::string output;  // standard output and standard error, as printed
};

// Runs PROGRAM (a file of the test program's own folder, "ledractl.exe", or an absolute
// UTF-8 path) with the arguments, waits at most timeoutMs for it to end (killing it then), and gives what it
// printed. The child inherits the environment, LEDRA_MACHINE included.
ChildResult RunSibling(const std::string& program, const std::vector<std::string>& arguments,
                       unsigned timeoutMs = 60000);

// A child that runs while the test goes on.
class Sibling {
public:
    Sibling(const std::string& program, const std::vector<std::string>& arguments);
    ~Sibling();  // kills the child when it still runs
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;
    bool started() const { return m_Process != nullptr; }
    // Waits at most timeoutMs for its end: its result (started false when it still runs).
    ChildResult Finish(unsigned timeoutMs);

private:
    void* m_Process = nullptr;
    void* m_Output = nullptr;  // the read end of its output
    std::string* m_Text = nullptr;
    void* m_Reader = nullptr;  // the thread that collects its output
};

// The folder of the running test program (UTF-8), with a trailing backslash.
std::string ProgramFolder();

// This process's id.
unsigned ProcessId();

// Sets or clears (value null) an environment variable of this process, seen by the
// platform layer and by children.
void SetEnvironment(const char* name, const char* value);

}  // namespace win32test
