// Windows implementation of run-time libraries: LoadLibraryExW limited to the
// application's and the system's folders, GetProcAddress.
#include "library.h"

#include "internal.h"

namespace platform::win32 {

void* LoadSystemLibrary(const char16_t* name) {
    return reinterpret_cast<void*>(::LoadLibraryExW(reinterpret_cast<const wchar_t*>(name), nullptr,
                                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                                        LOAD_LIBRARY_SEARCH_SYSTEM32));
}

void* LibraryProcedure(void* library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace platform::win32
