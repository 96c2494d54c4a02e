// Children of the test programs on Windows: CreateProcessW with its output on a pipe.
#include "child.h"

#include <windows.h>

#include <thread>

namespace win32test {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first, with no output buffer, only gives the number
// of units, and the second fills a string of that size. The length is passed in, so no terminating
// null is counted or written.
std::wstring Wide(const std::string& text) {
    // MultiByteToWideChar fails for a length of zero, so empty text is answered here.
    if (text.empty()) return {};
    int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

// One argument as the C runtime of the child splits its command line.
std::wstring Quoted(const std::wstring& argument) {
    // An empty argument is quoted too: without the quotes it would vanish from the command line
    // and the later ones would move up.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    size_t slashes = 0;
    // Backslashes are counted and held back until the next character shows what they mean: only
    // before a quote do they need doubling.
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Doubled backslashes stand for themselves and one more escapes the quote: one backslash
        // before a quote becomes 1 * 2 + 1 = 3.
        if (c == L'"') out.append(slashes * 2 + 1, L'\\');
        else out.append(slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Backslashes at the end stand before the closing quote, so they are doubled, or the last
    // would escape it.
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

std::string ProgramFolder() {
    wchar_t path[MAX_PATH * 4];
    // On failure the length is 0, no separator is found below and the result is empty.
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring wide(path, length);
    size_t cut = wide.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return {};
    wide.resize(cut + 1);
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string text(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), bytes, nullptr,
                          nullptr);
    return text;
}

unsigned ProcessId() { return ::GetCurrentProcessId(); }

void SetEnvironment(const char* name, const char* value) {
    std::wstring wideName = Wide(name);
    if (value == nullptr) {
        ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
        return;
    }
    std::wstring wideValue = Wide(value);
    ::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
}

namespace {

// Lets the tests compare with "\n" although a child may print "\r\n"; each '\r' goes, wherever it
// stands.
std::string WithoutReturns(const std::string& text) {
    std::string plain;
    for (char c : text)
        if (c != '\r') plain += c;
    return plain;
}

// Starts the child with its output on a pipe; false when it cannot be started.
bool Start(const std::string& program, const std::vector<std::string>& arguments, PROCESS_INFORMATION* process,
           HANDLE* output) {
    // "X:\..." or "\\...": a program of another folder.
    bool absolute = (program.size() > 1 && program[1] == ':') || program.rfind("\\\\", 0) == 0;
    // A bare name is looked up beside the test program, not in the current folder.
    std::wstring path = Wide(absolute ? program : ProgramFolder() + program);
    std::wstring line = Quoted(path);
    for (const std::string& argument : arguments) line += L" " + Quoted(Wide(argument));
    // TRUE makes both ends inheritable; the child needs only the write end, so the read end is
    // taken out again below.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    // CreateProcessW may write into the command line, hence the writable line.data(). Our copy of
    // the write end is closed right after: while it stayed open, Collect would never see the end
    // of the output and the join in Finish would hang.
    BOOL made =
        ::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, process);
    ::CloseHandle(writeEnd);
    if (!made) {
        ::CloseHandle(readEnd);
        return false;
    }
    ::CloseHandle(process->hThread);
    *output = readEnd;
    return true;
}

// Runs on the reader thread until the last write end is closed, so a child that prints more than
// the pipe holds is not blocked while the test waits for its end.
void Collect(HANDLE output, std::string* text) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0) text->append(buffer, got);
}

}  // namespace

Sibling::Sibling(const std::string& program, const std::vector<std::string>& arguments) {
    PROCESS_INFORMATION process = {};
    HANDLE output = nullptr;
    // After a failed start the members stay null: started() is false, and Finish and the
    // destructor return at once.
    if (!Start(program, arguments, &process, &output)) return;
    m_Process = process.hProcess;
    m_Output = output;
    m_Text = new std::string;
    m_Reader = new std::thread(Collect, output, m_Text);
}

Sibling::~Sibling() {
    if (m_Process == nullptr) return;
    if (::WaitForSingleObject(m_Process, 0) == WAIT_TIMEOUT) ::TerminateProcess(m_Process, 99);
    (void)Finish(INFINITE);
}

// A time-out changes nothing, so Finish may be called again. A finished call frees everything and
// clears m_Process; later calls then give started false.
ChildResult Sibling::Finish(unsigned timeoutMs) {
    ChildResult result;
    if (m_Process == nullptr) return result;
    if (::WaitForSingleObject(m_Process, timeoutMs) == WAIT_TIMEOUT) return result;
    DWORD code = 0;
    ::GetExitCodeProcess(m_Process, &code);
    auto* reader = static_cast<std::thread*>(m_Reader);
    // The process can end with output still in the pipe; only after the join is m_Text complete
    // and free to be read and deleted.
    reader->join();
    delete reader;
    result.started = true;
    result.exitCode = code;
    result.output = WithoutReturns(*m_Text);
    delete m_Text;
    ::CloseHandle(m_Output);
    ::CloseHandle(m_Process);
    m_Process = nullptr;
    return result;
}

ChildResult RunSibling(const std::string& program, const std::vector<std::string>& arguments, unsigned timeoutMs) {
    Sibling child(program, arguments);
    if (!child.started()) return {};
    ChildResult result = child.Finish(timeoutMs);
    if (!result.started) {
        // It ran out of time: the child goes with its handle.
        result.started = true;
        result.exitCode = 99;
        result.output = "(no end within the time)";
    }
    return result;
}

}  // namespace win32test
