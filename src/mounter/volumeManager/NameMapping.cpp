// The character mapping between ext names and Windows names.
#include "mounter/volumeManager/NameMapping.h"

namespace {

// The Windows units of the characters Windows refuses in names, from U+F020 on; ":" has
// U+F02B (U+F028 and U+F029 stand for a last space or ".").
constexpr char16_t kRefused[] = {u'"', u'*', u'/', u'<', u'>', u'?', u'\\', u'|'};
constexpr char16_t kColonUnit = 0xF02B;
constexpr char16_t kLastSpaceUnit = 0xF028;
constexpr char16_t kLastDotUnit = 0xF029;
// An ext name may hold the units of the mapping themselves: each of U+F001..U+F02C
// travels behind this escape unit, so that every name maps back to itself.
constexpr char16_t kEscapeUnit = 0xF02C;

bool needsEscape(char16_t unit) { return unit >= 0xF001 && unit <= kEscapeUnit; }

}  // namespace

char16_t nameToWindows(char16_t unit) {
    if (unit >= 0x01 && unit <= 0x1F) return static_cast<char16_t>(unit + 0xF000);
    for (unsigned i = 0; i < sizeof kRefused / sizeof kRefused[0]; ++i) {
        if (unit == kRefused[i]) return static_cast<char16_t>(0xF020 + i);
    }
    if (unit == u':') return kColonUnit;
    return unit;
}

char16_t nameFromWindows(char16_t unit) {
    if (unit >= 0xF001 && unit <= 0xF01F) return static_cast<char16_t>(unit - 0xF000);
    if (unit >= 0xF020 && unit <= 0xF027) return kRefused[unit - 0xF020];
    if (unit == kColonUnit) return u':';
    if (unit == u':') return u'/';
    return unit;
}

std::u16string nameToWindows(std::u16string_view name) {
    std::u16string out;
    out.reserve(name.size());
    for (char16_t unit : name) {
        if (needsEscape(unit)) {
            out.push_back(kEscapeUnit);
            out.push_back(unit);
        } else {
            out.push_back(nameToWindows(unit));
        }
    }
    bool dots = name == u"." || name == u"..";
    if (!out.empty() && !dots) {
        if (name.back() == u' ') out.back() = kLastSpaceUnit;
        else if (name.back() == u'.') out.back() = kLastDotUnit;
    }
    return out;
}

std::u16string nameFromWindows(std::u16string_view name) {
    std::u16string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t unit = name[i];
        if (unit == kEscapeUnit && i + 1 < name.size()) {
            out.push_back(name[++i]);
        } else if (i + 1 == name.size() && unit == kLastSpaceUnit) {
            out.push_back(u' ');
        } else if (i + 1 == name.size() && unit == kLastDotUnit) {
            out.push_back(u'.');
        } else {
            out.push_back(nameFromWindows(unit));
        }
    }
    return out;
}
