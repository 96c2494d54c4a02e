// The service process's entry.
#include "CServiceProcess.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "CLogger.h"
#include "CService.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "MounterPipe.h"
#include "mounter/items/CDiskTree.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/pipes.h"
#include "platform/registry.h"
#include "platform/services.h"

using namespace platform;

bool isSafeVersion(std::u16string_view version) {
    for (char16_t c : version) {
        bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit && c != u'.' && c != u'-' && c != u'_') return false;
    }
    return true;
}

std::u16string readProductVersion() {
    HKEY key = nullptr;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, kUpdateKeyPath, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS &&
        RegOpenKey(HKEY_LOCAL_MACHINE, kUpdateKeyPath, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return kDefaultVersion;
    std::u16string version;
    u32 result = regReadString(key, u"", u"version", &version);
    RegCloseKey(key);
    if (result != REG_HELPER_OK || !isSafeVersion(version)) return kDefaultVersion;
    return version;
}

std::u16string getModuleDirectory() {
    std::u16string path = ModuleFileName();
    size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return {};
    return path.substr(0, cut + 1);
}

std::u16string logFileName(std::u16string_view version) {
    std::u16string name = std::u16string(kLogBaseName) + u" " + std::u16string(version) + u".log";
    if (name.size() > kMaxLogName - 1) name.resize(kMaxLogName - 1);
    return name;
}

namespace {

// One line for whoever started the process: on stderr, and in the machine's log when
// asked (added at its end, so the log of a service that runs keeps every line of its own).
void tell(const std::u16string& logPath, const char* format, ...) TARN_PRINTF(2, 3);
void tell(const std::u16string& logPath, const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "ledra-service: %s\n", text);
    if (logPath.empty()) return;
    char line[1100];
    int length = std::snprintf(line, sizeof line, "[%llu] %s\n", static_cast<unsigned long long>(std::time(nullptr)),
                               text);
    if (length > 0) (void)AppendToFile(logPath, line, static_cast<u32>(std::min<size_t>(length, sizeof line - 1)));
}

// Whether another server answers on the command pipe (the connection is closed at once,
// nothing is sent).
bool commandPipeAnswers() {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    if (OpenPipe(kMounterPipeName, &pipe) != ERROR_SUCCESS) return false;
    ClosePipe(pipe);
    return true;
}

void logRegistryCheck(const RegistryFileCheck& check) {
    if (check.status == ERROR_SUCCESS) return;
    CLogger* logger = CLogger::instance();
    if (check.lockFailed) {
        logger->log(0, 0, LOG_B_ERROR,
                    ERROR_LINE("src\\CServiceProcess") "The registry file %s cannot be changed: %s. Changes of "
                                                         "settings are not stored\n",
                    check.path.c_str(), check.fault.c_str());
    } else if (!check.movedTo.empty()) {
        logger->log(0, 0, LOG_B_ERROR,
                    ERROR_LINE("src\\CServiceProcess") "The registry file %s cannot be used: %s. It was renamed "
                                                         "to %s; every value is at its default\n",
                    check.path.c_str(), check.fault.c_str(), check.movedTo.c_str());
    } else {
        logger->log(0, 0, LOG_B_ERROR,
                    ERROR_LINE("src\\CServiceProcess") "The registry file %s cannot be used: %s. It could not be "
                                                         "renamed aside and stays as it is; every value is at its "
                                                         "default\n",
                    check.path.c_str(), check.fault.c_str());
    }
}

}  // namespace

std::u16string getLogDirectory() {
    std::string root = machine::Root();
    if (root.empty()) return getModuleDirectory();
    if (root.back() != '/') root += '/';
    std::u16string folder;
    utf8ToUtf16(root.data(), static_cast<u32>(root.size()), &folder, nullptr);
    return folder;
}

int serviceProcessMain() {
    std::string root = machine::Root();
    if (root.empty()) {
        std::fprintf(stderr, "ledra-service: LEDRA_MACHINE is not set; it names the folder of the machine to "
                             "serve. Nothing was started.\n");
        return 1;
    }
    // The folder's name is UTF-8: it is asked of the system as wide text, so a folder
    // named with characters outside the ANSI code page (as an installation folder or a
    // user profile may be) is found on Windows too.
    std::u16string rootFolder;
    utf8ToUtf16(root.data(), static_cast<u32>(root.size()), &rootFolder, nullptr);
    if (!IsFolder(rootFolder)) {
        std::fprintf(stderr, "ledra-service: the machine folder %s (LEDRA_MACHINE) does not exist. Nothing was "
                             "started.\n", root.c_str());
        return 1;
    }
    std::u16string path = getLogDirectory() + logFileName(readProductVersion());
    std::string shownPath;
    utf16ToUtf8(path.data(), static_cast<u32>(path.size()), &shownPath, nullptr);

    // A second service on the machine must not touch the first one's log, pipes or volumes.
    u32 holder = 0;
    u32 claimed = ClaimServiceProcess(&holder);
    if (claimed == ERROR_SERVICE_ALREADY_RUNNING || (claimed == ERROR_SUCCESS && commandPipeAnswers())) {
        if (holder != 0)
            tell(path, "another ledra-service (pid %u) already serves the machine %s; this one exits", holder,
                 root.c_str());
        else
            tell(path, "another ledra-service already serves the machine %s; this one exits", root.c_str());
        if (claimed == ERROR_SUCCESS) ReleaseServiceProcess();
        return 1;
    }
    if (claimed != ERROR_SUCCESS) {
        tell(u"", "the machine folder %s cannot be claimed (error %u). Nothing was started.", root.c_str(), claimed);
        return 1;
    }

    CLogger* logger = CLogger::instance();
    // The output lives as long as the process.
    auto* output = new CFileOutput(path);
    u32 result = output->open();
    if (result != 0) {
        delete output;
        tell(u"", "the log file %s cannot be created (error %u). Nothing was started.", shownPath.c_str(), result);
        ReleaseServiceProcess();
        return static_cast<int>(result);
    }
    logger->setOutput(output);
    // The callbacks' traces reach the file in few writes; if the buffer cannot be had,
    // every line goes out by itself as before.
    (void)logger->startWriteBehind();

    // A registry file that cannot be used is put aside before anything reads it.
    RegistryFileCheck registry = RegCheckFile();

    u32 logging = 1;
    HKEY key = nullptr;
    bool read = false;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        read = regReadDword(key, u"", u"Logging", &logging) == REG_HELPER_OK;
        RegCloseKey(key);
    }
    if (read && logging == 0)
        logger->setMasks(LOG_MASK_REDUCED_A, LOG_MASK_REDUCED_B);
    else
        logger->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    logger->log(0, 0, LOG_B_SERVICE, "Logger is initialized\n");
    logRegistryCheck(registry);
    int exit = CService::start();
    // Both services have stopped: what the log holds back goes to the file now.
    logger->stopWriteBehind();
    ReleaseServiceProcess();
    return exit;
}
