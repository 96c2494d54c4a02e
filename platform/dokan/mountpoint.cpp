// Mount points as folders of the machine: drive letter X is <root>/drives/X, and a folder
// mount point below it the folder of the same path there. Only the text is mapped here;
// whether the folder exists and may be mounted on is the caller's check.
#include "names.h"

namespace dokan {

int MountPointPath(std::u16string_view mountPoint, std::string_view machineRoot,
                   std::string& path) {
    path.clear();
    if (!mountPoint.empty() && mountPoint.front() == u'/') {
        return Utf16ToUtf8(mountPoint, path) ? DOKAN_SUCCESS : DOKAN_MOUNT_POINT_ERROR;
    }
    if (mountPoint.size() < 2 || mountPoint[1] != u':') return DOKAN_MOUNT_POINT_ERROR;
    char16_t letter = mountPoint[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') return DOKAN_DRIVE_LETTER_ERROR;
    if (machineRoot.empty()) return DOKAN_MOUNT_POINT_ERROR;
    path.assign(machineRoot);
    path += "/drives/";
    path.push_back(static_cast<char>(letter));
    std::u16string_view rest = mountPoint.substr(2);
    if (rest.empty()) return DOKAN_SUCCESS;
    if (rest.front() != u'\\') {
        path.clear();
        return DOKAN_MOUNT_POINT_ERROR;
    }
    rest.remove_prefix(1);
    // One trailing backslash names the same folder.
    if (rest.size() > 1 && rest.back() == u'\\') rest.remove_suffix(1);
    std::string name;
    while (!rest.empty()) {
        size_t end = rest.find(u'\\');
        std::u16string_view component = rest.substr(0, end);
        if (!IsWindowsName(component) || !Utf16ToUtf8(component, name)) {
            path.clear();
            return DOKAN_MOUNT_POINT_ERROR;
        }
        path += "/" + name;
        rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
        if (end != std::u16string_view::npos && rest.empty()) {
            path.clear();
            return DOKAN_MOUNT_POINT_ERROR;
        }
    }
    return DOKAN_SUCCESS;
}

}  // namespace dokan
