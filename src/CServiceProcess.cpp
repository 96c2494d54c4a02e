// The service process's entry.
#include "CServiceProcess.h"

#include <unistd.h>

#include "CLogger.h"
#include "CService.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "mounter/items/CDiskTree.h"
#include "platform/registry.h"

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
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::string text(path, static_cast<size_t>(length));
    size_t cut = text.rfind('/');
    if (cut == std::string::npos) return {};
    std::u16string folder;
    std::string head = text.substr(0, cut + 1);
    utf8ToUtf16(head.data(), static_cast<u32>(head.size()), &folder, nullptr);
    return folder;
}

std::u16string logFileName(std::u16string_view version) {
    std::u16string name = std::u16string(kLogBaseName) + u" " + std::u16string(version) + u".log";
    if (name.size() > kMaxLogName - 1) name.resize(kMaxLogName - 1);
    return name;
}

int serviceProcessMain() {
    CLogger* logger = CLogger::instance();
    std::u16string path = getModuleDirectory() + logFileName(readProductVersion());
    // The output lives as long as the process.
    auto* output = new CFileOutput(path);
    u32 result = output->open();
    if (result != 0) {
        delete output;
        return static_cast<int>(result);
    }
    logger->setOutput(output);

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
    return CService::start();
}
