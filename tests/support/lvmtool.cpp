// lvm2 in a private configuration for tests.
#include "support/lvmtool.h"

#include <sstream>

namespace support {

// Runs lvm2 commands against a configuration file of their own, so that they see only the given
// devices. The constructor writes lvm.conf into the folder, and Env points each command there. Run
// and MustRun pass that environment on, and Backup, Restore and Report are built on MustRun. The
// folder must exist beforehand and stay in place while the object is used.
LvmSandbox::LvmSandbox(const std::string& folder, const std::vector<std::string>& devices)
    : m_Folder(folder) {
    std::string accept;
    // Each path goes into the pattern as regular expression text, anchored at both ends so that
    // loop1 does not also accept loop10.
    for (const std::string& device : devices) accept += "\"a|^" + device + "$|\", ";
    // The first matching pattern decides, so the rule that rejects everything has to come last.
    std::string filter = "[ " + accept + "\"r|.*|\" ]";
    WriteFile(folder + "/lvm.conf",
              "devices {\n"
              "  filter = " + filter + "\n"
              "  global_filter = " + filter + "\n"
              "  obtain_device_list_from_udev = 0\n"
              "  external_device_info_source = \"none\"\n"
              "  use_devicesfile = 0\n"
              "  hints = \"none\"\n"
              "}\n"
              "activation {\n"
              "  udev_sync = 0\n"
              "  udev_rules = 0\n"
              "  monitoring = 0\n"
              "}\n"
              "global {\n"
              "  event_activation = 0\n"
              "}\n"
              "backup {\n"
              "  backup = 0\n"
              "  archive = 0\n"
              "}\n");
}

std::vector<std::string> LvmSandbox::Env() const {
    return {"LVM_SYSTEM_DIR=" + m_Folder, "LVM_SUPPRESS_FD_WARNINGS=1"};
}

RunResult LvmSandbox::Run(const std::vector<std::string>& argv) const {
    // The qualifier is needed: a plain Run would find the member function.
    return support::Run(argv, Env());
}

RunResult LvmSandbox::MustRun(const std::vector<std::string>& argv) const {
    return support::MustRun(argv, Env());
}

std::string LvmSandbox::Backup(const std::string& vg) const {
    std::string file = m_Folder + "/backup-" + vg;
    MustRun({"vgcfgbackup", "-f", file, vg});
    return ReadFile(file);
}

void LvmSandbox::Restore(const std::string& vg, const std::string& text) const {
    std::string file = m_Folder + "/restore-" + vg;
    WriteFile(file, text);
    MustRun({"vgcfgrestore", "-f", file, vg});
}

std::vector<std::vector<std::string>> LvmSandbox::Report(
    const std::string& command, const std::string& fields,
    const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {command, "--noheadings", "--separator", "|", "--units",
                                     "s",     "--nosuffix",   "-o",          fields};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = MustRun(argv);
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Report lines are indented, and blank ones give no row.
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        std::vector<std::string> row;
        std::string field;
        std::istringstream parts(line.substr(first));
        // An empty field between separators is kept as an empty string, so columns keep their
        // positions. One at the very end of a line adds no entry.
        while (std::getline(parts, field, '|')) {
            size_t a = field.find_first_not_of(' ');
            size_t b = field.find_last_not_of(' ');
            row.push_back(a == std::string::npos ? "" : field.substr(a, b - a + 1));
        }
        rows.push_back(row);
    }
    return rows;
}

// The addition goes before the last closing brace, inside the block that ends last. The search is
// plain text, so a brace in a trailing comment would count as well. Text without a brace comes
// back unchanged.
std::string LvmInsertIntoVg(const std::string& text, const std::string& more) {
    size_t end = text.rfind('}');
    if (end == std::string::npos) return text;
    return text.substr(0, end) + more + text.substr(end);
}

}  // namespace support
