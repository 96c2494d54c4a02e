// Registry value access with uniform result codes.
#include "RegistryHelpers.h"

#include <vector>

using namespace platform;

namespace {

// The key to read from: the key itself for an empty subkey, else the subkey opened for
// querying (closed by the holder).
class ReadKey {
public:
    ReadKey(HKEY key, std::u16string_view subkey) {
        // An empty subkey borrows the caller's key. m_Owned stays false, so the destructor does
        // not close a handle the caller still uses.
        if (subkey.empty()) {
            m_Key = key;
            return;
        }
        u32 status = RegOpenKey(key, subkey, KEY_QUERY_VALUE, &m_Key);
        // A missing subkey gets its own code, so callers can tell absence from an open that failed
        // for another reason.
        if (status == ERROR_FILE_NOT_FOUND) {
            m_Result = REG_HELPER_NO_SUBKEY;
        } else if (status != ERROR_SUCCESS) {
            m_Result = REG_HELPER_OPEN_FAILED;
        } else {
            m_Owned = true;
        }
    }
    ~ReadKey() {
        if (m_Owned) RegCloseKey(m_Key);
    }
    // A copy would hold the same handle and close it a second time.
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    u32 result() const { return m_Result; }
    // Use the handle only after result() gave REG_HELPER_OK. An opened subkey's handle lasts no
    // longer than this object.
    HKEY get() const { return m_Key; }

private:
    HKEY m_Key = nullptr;
    bool m_Owned = false;
    u32 m_Result = REG_HELPER_OK;
};

// Writes one value with the type rule of the write helpers.
u32 writeValue(HKEY key, std::u16string_view subkey, std::u16string_view name, u32 defaultType,
               const void* data, u32 size) {
    if (key == nullptr || name.empty()) return REG_HELPER_BAD_ARGUMENT;
    u32 type = defaultType;
    // The type is looked up through the query helpers beforehand, because target below is opened
    // with KEY_SET_VALUE only and could not be queried.
    if (regValueExists(key, subkey, name) &&
        regGetValueType(key, subkey, name, &type) != REG_HELPER_OK)
        type = REG_SZ;
    HKEY target = key;
    // RegCreateKey opens the subkey or makes it. With an empty subkey the write goes through the
    // caller's key, which then needs the right to set values.
    if (!subkey.empty() && RegCreateKey(key, subkey, KEY_SET_VALUE, &target, nullptr) != ERROR_SUCCESS)
        return REG_HELPER_OPEN_FAILED;
    u32 status = RegSetValue(target, name, type, data, size);
    // Close only what was opened here; the caller's key stays open.
    if (target != key) RegCloseKey(target);
    return status == ERROR_SUCCESS ? REG_HELPER_OK : REG_HELPER_WRITE_FAILED;
}

}  // namespace

bool regValueExists(HKEY key, std::u16string_view subkey, std::u16string_view name) {
    if (key == nullptr || name.empty()) return false;
    ReadKey source(key, subkey);
    if (source.result() != REG_HELPER_OK) return false;
    u32 size = 0;
    // Asking for the size alone tests for the value without copying its data. A subkey that cannot
    // be opened also answers false, so false does not prove that the value is absent.
    return RegQueryValue(source.get(), name, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

u32 regGetValueType(HKEY key, std::u16string_view subkey, std::u16string_view name, u32* type) {
    if (key == nullptr || name.empty() || type == nullptr) return REG_HELPER_BAD_ARGUMENT;
    if (subkey.empty()) return REG_HELPER_OK;
    ReadKey source(key, subkey);
    if (source.result() != REG_HELPER_OK) return source.result();
    u32 size = 0;
    return RegQueryValue(source.get(), name, type, nullptr, &size) == ERROR_SUCCESS
               ? REG_HELPER_OK
               : REG_HELPER_NO_VALUE;
}

// Reads in two queries, first the size and then the data. *value is assigned only after both
// succeed, so a failure leaves the caller's string as it was.
u32 regReadString(HKEY key, std::u16string_view subkey, std::u16string_view name,
                  std::u16string* value) {
    if (key == nullptr || name.empty() || value == nullptr) return REG_HELPER_BAD_ARGUMENT;
    ReadKey source(key, subkey);
    if (source.result() != REG_HELPER_OK) return source.result();
    u32 size = 0;
    if (RegQueryValue(source.get(), name, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return REG_HELPER_NO_VALUE;
    // Room for the bytes, a terminator after them and a half unit of an odd size.
    std::vector<char16_t> buffer(size / 2 + 2, 0);
    // size now serves as the capacity: a value that grew since the first query fails here instead
    // of overrunning the buffer.
    if (RegQueryValue(source.get(), name, nullptr, buffer.data(), &size) != ERROR_SUCCESS)
        return REG_HELPER_NO_VALUE;
    // Rounding up keeps the half unit of an odd size. Size 5 gives a buffer of 4 units with the
    // terminator at index 3; size 4 puts it at index 2, and size 0 at index 0, which yields an
    // empty string.
    buffer[(size + 1) / 2] = 0;
    *value = std::u16string(buffer.data());
    return REG_HELPER_OK;
}

u32 regReadDword(HKEY key, std::u16string_view subkey, std::u16string_view name, u32* value) {
    if (key == nullptr || name.empty() || value == nullptr) return REG_HELPER_BAD_ARGUMENT;
    ReadKey source(key, subkey);
    if (source.result() != REG_HELPER_OK) return source.result();
    // Zeroed first: a value shorter than 4 bytes leaves zeros, not stale bytes, behind it.
    u8 bytes[4] = {};
    // The capacity goes in with the query. A 2-byte value 34 12 fills the first two bytes and
    // reads as 0x1234.
    u32 size = sizeof bytes;
    if (RegQueryValue(source.get(), name, nullptr, bytes, &size) != ERROR_SUCCESS)
        return REG_HELPER_NO_VALUE;
    *value = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 |
             static_cast<u32>(bytes[2]) << 16 | static_cast<u32>(bytes[3]) << 24;
    return REG_HELPER_OK;
}

u32 regWriteDword(HKEY key, std::u16string_view subkey, std::u16string_view name, u32 value) {
    // Splitting by shifts fixes the byte order that regReadDword expects: 0x01020304 is stored as
    // 04 03 02 01.
    u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                   static_cast<u8>(value >> 24)};
    return writeValue(key, subkey, name, REG_DWORD, bytes, sizeof bytes);
}

u32 regWriteString(HKEY key, std::u16string_view subkey, std::u16string_view name,
                   std::u16string_view value) {
    std::u16string data(value);
    // The terminator becomes part of the data and so of the byte count: "ab" is 3 units, written
    // as 6 bytes, and an empty text still writes 2.
    data += u'\0';
    return writeValue(key, subkey, name, REG_SZ, data.data(), static_cast<u32>(data.size() * 2));
}

u32 regCreateKey(HKEY key, std::u16string_view subkey) {
    if (key == nullptr) return REG_HELPER_BAD_ARGUMENT;
    HKEY created = nullptr;
    u32 disposition = 0;
    if (RegCreateKey(key, subkey, KEY_SET_VALUE, &created, &disposition) != ERROR_SUCCESS)
        return REG_HELPER_KEY_NOT_CREATED;
    // RegCreateKey also succeeds on an existing subkey, so the handle is closed before disposition
    // decides the result.
    RegCloseKey(created);
    return disposition == REG_CREATED_NEW_KEY ? REG_HELPER_OK : REG_HELPER_KEY_NOT_CREATED;
}
