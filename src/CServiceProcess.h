// The service process's entry: the machine it serves (LEDRA_MACHINE; only one service
// process per machine), its log file, named after the product version, in the machine's
// folder; the log's masks; then the dispatcher (CService::start).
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
// The folder of the log with its trailing separator: on the stand-in machine its root
// plays the part of the executable's folder, so that each machine keeps a log of its own.
std::u16string getLogDirectory();
// "ledra_for_win <version>.log", cut to the name's limit.
std::u16string logFileName(std::u16string_view version);

// The whole process: 0 when the dispatcher ran, 1 when it could not, when there is no
// machine or another service process serves it (one line on stderr says which), or the
// error of the log file's creation.
int serviceProcessMain();
