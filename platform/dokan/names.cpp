// Names between Linux and the callbacks (plain C++; no OS call).
#include "names.h"

namespace dokan {

// Decodes one character per pass: the lead byte gives the number of continuation bytes, and that
// number also picks the mask and the smallest value allowed. On false, out keeps what was
// converted before the bad byte, so use it only on true.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t c = static_cast<unsigned char>(in[i]);
        size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2
                                : (c & 0xF8) == 0xF0 ? 3 : 4;
        // Four marks a byte that cannot start a character. The other test stops a sequence cut off
        // by the end of the input, before the loop below would read past it.
        if (more == 4 || more >= in.size() - i) return false;
        // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two
        // or three continuation bytes.
        if (more > 0) c &= 0x3Fu >> more;
        for (size_t k = 1; k <= more; ++k) {
            unsigned char next = static_cast<unsigned char>(in[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // The bytes C0 80 decode to 0, below the 0x80 that a two-byte form must reach, so they are
        // refused.
        if (c < kSmallest[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // U+1F600 leaves 0xF600 after the subtraction, which gives the pair D83D DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
        i += more + 1;
    }
    return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        // A high surrogate consumes its partner below, so a low one met here has none before it.
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

bool IsWindowsName(std::u16string_view name) {
    // The empty test must come first, as back() needs a character. The final-dot test also refuses
    // "." and "..".
    if (name.empty() || name.back() == u' ' || name.back() == u'.') return false;
    for (char16_t unit : name) {
        if (unit < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(unit) != std::u16string_view::npos)
            return false;
    }
    return true;
}

// Needs a terminated, non-null string. "/a/" gives "\a", but "/a//b" fails on its empty component.
// After a failure out may hold the leading components.
NTSTATUS WindowsPath(const char* fusePath, std::u16string& out) {
    std::string_view path(fusePath);
    out = u"\\";
    if (path.empty() || path.front() != '/') return STATUS_OBJECT_NAME_INVALID;
    path.remove_prefix(1);
    std::u16string name;
    while (!path.empty()) {
        size_t end = path.find('/');
        if (!Utf8ToUtf16(path.substr(0, end), name) || !IsWindowsName(name))
            return STATUS_OBJECT_NAME_INVALID;
        if (name.size() > kLongestName) return STATUS_NAME_TOO_LONG;
        // The root backslash already separates the first component.
        if (out.size() > 1) out.push_back(u'\\');
        out += name;
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    }
    return STATUS_SUCCESS;
}

bool LinuxName(const WIN32_FIND_DATAW& entry, std::string& out) {
    // Bounds the search to the array, so an unterminated name is detected rather than read past.
    std::u16string_view field(entry.cFileName, MAX_PATH);
    size_t end = field.find(u'\0');
    if (end == 0 || end == std::u16string_view::npos) return false;
    return Utf16ToUtf8(field.substr(0, end), out) && out.find('/') == std::string::npos;
}

}  // namespace dokan
