// The service process's entry: its log file, named after the product version, in the
// executable's folder; the log's masks; then the dispatcher (CService::start).
#pragma once

#include <string>
#include <string_view>

#include "tarn/types.h"

constexpr char16_t kUpdateKeyPath[] = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\Update";
constexpr char16_t kDefaultVersion[] = u"1.0.0";
constexpr char16_t kLogBaseName[] = u"ledra_for_win";
constexpr u32 kMaxLogName = 260;

// The "version" text of the update key, or "1.0.0" when it cannot be read or holds any
// character but letters, digits, ".", "-" and "_" (it names a file of the executable's
// folder, so it can never reach another folder).
std::u16string readProductVersion();
bool isSafeVersion(std::u16string_view version);
// The folder of the executable with its trailing separator ("" when unknown).
std::u16string getModuleDirectory();
// "ledra_for_win <version>.log", cut to the name's limit.
std::u16string logFileName(std::u16string_view version);

// The whole process: 0 when the dispatcher ran, 1 when it could not, or the error of the
// log file's creation.
int serviceProcessMain();
