// Libraries loaded at run time (LoadLibraryExW, GetProcAddress), for files of the Windows
// implementation that cannot include the Win32 headers themselves (their own declarations
// of Win32 types would clash with them).
#pragma once

namespace platform::win32 {

// A library of the application's folder or the system's folder (never the current
// folder), loaded once for the process's life; null when it is not there.
void* LoadSystemLibrary(const char16_t* name);
// The address of a function the library exports; null when it has none of the name.
void* LibraryProcedure(void* library, const char* name);

}  // namespace platform::win32
