// Windows implementation of the registry: the keys and values of HKEY_LOCAL_MACHINE
// through the Win32 registry calls. Windows keeps the registry durable itself, compares
// names without regard to case and refuses to delete a key that has subkeys.
#include "internal.h"

#include <new>
#include <vector>

#include "platform/registry.h"

namespace platform {

struct RegistryKey {
    ::HKEY handle = nullptr;
    u32 access = 0;  // as opened: its view flags go to the deletes below it
};

namespace {

RegistryKey gMachine{nullptr, KEY_ALL_ACCESS};

::HKEY Handle(HKEY key) { return key == &gMachine ? win32::MachineKey() : key->handle; }

constexpr u32 kViews = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

u32 Made(::HKEY handle, u32 access, HKEY* result) {
    auto* made = new (std::nothrow) RegistryKey{handle, access};
    if (made == nullptr) {
        ::RegCloseKey(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *result = made;
    return ERROR_SUCCESS;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &gMachine;

u32 RegOpenKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (win32::HoldsNul(subkey)) return ERROR_INVALID_NAME;
    std::wstring name = win32::WideString(subkey);
    ::HKEY opened = nullptr;
    LSTATUS status = ::RegOpenKeyExW(Handle(key), name.c_str(), 0, access, &opened);
    if (status != ERROR_SUCCESS) return static_cast<u32>(status);
    return Made(opened, access, result);
}

u32 RegCreateKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result, u32* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (win32::HoldsNul(subkey)) return ERROR_INVALID_NAME;
    std::wstring name = win32::WideString(subkey);
    ::HKEY opened = nullptr;
    DWORD how = 0;
    LSTATUS status = ::RegCreateKeyExW(Handle(key), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                       nullptr, &opened, &how);
    if (status != ERROR_SUCCESS) return static_cast<u32>(status);
    if (disposition != nullptr) *disposition = how;
    return Made(opened, access, result);
}

u32 RegCloseKey(HKEY key) {
    if (key == nullptr || key == &gMachine) return ERROR_SUCCESS;
    LSTATUS status = ::RegCloseKey(key->handle);
    delete key;
    return static_cast<u32>(status);
}

u32 RegQueryValue(HKEY key, std::u16string_view name, u32* type, void* data, u32* size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((data != nullptr && size == nullptr) || win32::HoldsNul(name)) return ERROR_INVALID_PARAMETER;
    std::wstring value = win32::WideString(name);
    DWORD kind = 0;
    DWORD bytes = size != nullptr ? *size : 0;
    LSTATUS status = ::RegQueryValueExW(Handle(key), value.c_str(), nullptr, &kind, static_cast<BYTE*>(data),
                                        size != nullptr ? &bytes : nullptr);
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        if (type != nullptr) *type = kind;
        if (size != nullptr) *size = bytes;
    }
    return static_cast<u32>(status);
}

u32 RegSetValue(HKEY key, std::u16string_view name, u32 type, const void* data, u32 size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if ((data == nullptr && size != 0) || size > kRegMaxData || win32::HoldsNul(name))
        return ERROR_INVALID_PARAMETER;
    std::wstring value = win32::WideString(name);
    return static_cast<u32>(
        ::RegSetValueExW(Handle(key), value.c_str(), 0, type, static_cast<const BYTE*>(data), size));
}

u32 RegDeleteValue(HKEY key, std::u16string_view name) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (win32::HoldsNul(name)) return ERROR_INVALID_PARAMETER;
    std::wstring value = win32::WideString(name);
    return static_cast<u32>(::RegDeleteValueW(Handle(key), value.c_str()));
}

u32 RegDeleteKey(HKEY key, std::u16string_view subkey) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (subkey.empty() || win32::HoldsNul(subkey)) return ERROR_INVALID_PARAMETER;
    std::wstring name = win32::WideString(subkey);
    return static_cast<u32>(::RegDeleteKeyExW(Handle(key), name.c_str(), key->access & kViews, 0));
}

u32 RegEnumKeys(HKEY key, std::vector<std::u16string>* names) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    names->clear();
    for (DWORD index = 0;; ++index) {
        wchar_t name[kRegMaxKeyName + 1];
        DWORD units = kRegMaxKeyName + 1;
        LSTATUS status = ::RegEnumKeyExW(Handle(key), index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return static_cast<u32>(status);
        names->push_back(win32::FromWide(std::wstring_view(name, units)));
    }
}

u32 RegEnumValues(HKEY key, std::vector<std::u16string>* names) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    names->clear();
    std::vector<wchar_t> name(kRegMaxValueName + 1);
    for (DWORD index = 0;; ++index) {
        DWORD units = static_cast<DWORD>(name.size());
        LSTATUS status =
            ::RegEnumValueW(Handle(key), index, name.data(), &units, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return static_cast<u32>(status);
        names->push_back(win32::FromWide(std::wstring_view(name.data(), units)));
    }
}

RegistryFileCheck RegCheckFile() {
    // Windows keeps its registry itself: there is no file of ours to look at.
    return {};
}

}  // namespace platform
