// lvm2 as a test oracle, kept apart from the machine's own LVM: a private configuration
// (LVM_SYSTEM_DIR) whose filters accept only the test's loop devices, no udev, no device
// list file, no hints, no metadata backups. Logical volumes are described through
// vgcfgbackup, an edit of the text and vgcfgrestore, so nothing needs device-mapper.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace support {

class LvmSandbox {
public:
    // The configuration lives in folder; devices are the only block devices lvm2 sees.
    LvmSandbox(const std::string& folder, const std::vector<std::string>& devices);

    RunResult Run(const std::vector<std::string>& argv) const;
    RunResult MustRun(const std::vector<std::string>& argv) const;
    // The VG's metadata text as vgcfgbackup writes it.
    std::string Backup(const std::string& vg) const;
    // vgcfgrestore of the text.
    void Restore(const std::string& vg, const std::string& text) const;
    // A report command (vgs, pvs, lvs) with the given fields: one row per line, fields
    // split at "|", sizes in sectors without suffix.
    std::vector<std::vector<std::string>> Report(const std::string& command,
                                                 const std::string& fields,
                                                 const std::vector<std::string>& extra = {}) const;

private:
    std::vector<std::string> Env() const;
    std::string m_Folder;
};

// The text with its last "}" (the VG section's end, as vgcfgbackup writes it before the
// trailing keys) preceded by more.
std::string LvmInsertIntoVg(const std::string& text, const std::string& more);

}  // namespace support
