// ledra-img's commands. Each command lives in a file of its own and is listed here.
#include "ledra-img/command.h"

namespace ledraimg {

// Builds the table that ties each command word to its usage text and handler. The handlers are
// declared here with the one signature that Handler demands, so that the rows can hold them as
// plain function pointers. Commands() joins the common rows with those of PlatformCommands() and
// hands out the same vector on each call.
int PartsCommand(const Options& options, const std::vector<std::string>& args);
int ProbeCommand(const Options& options, const std::vector<std::string>& args);
int LabelCommand(const Options& options, const std::vector<std::string>& args);
int LsCommand(const Options& options, const std::vector<std::string>& args);
int StatCommand(const Options& options, const std::vector<std::string>& args);
int CatCommand(const Options& options, const std::vector<std::string>& args);
int PutCommand(const Options& options, const std::vector<std::string>& args);
int MkdirCommand(const Options& options, const std::vector<std::string>& args);
int RmCommand(const Options& options, const std::vector<std::string>& args);
int RmdirCommand(const Options& options, const std::vector<std::string>& args);
int MvCommand(const Options& options, const std::vector<std::string>& args);
int LnCommand(const Options& options, const std::vector<std::string>& args);
int SymlinkCommand(const Options& options, const std::vector<std::string>& args);
int TruncateCommand(const Options& options, const std::vector<std::string>& args);
int ResizeCommand(const Options& options, const std::vector<std::string>& args);
int ResizeMinCommand(const Options& options, const std::vector<std::string>& args);

const std::vector<Command>& Commands() {
    // A new common command needs a declaration above and a row here. The padding in a usage text
    // depends on the length of the name, so that the descriptions line up: "ls" has 28 characters
    // before its description and "probe" has 25, which makes 31 for both with the name and one
    // space.
    static const std::vector<Command> commands = {
        {"parts", "IMAGE...                 the partition items of the images", PartsCommand},
        {"probe", "VOL                      what the engine finds on the volume", ProbeCommand},
        {"label", "VOL [TEXT]               the volume's label; with -w TEXT sets it", LabelCommand},
        {"ls", "[-l] VOL PATH               the entries of a directory", LsCommand},
        {"stat", "VOL PATH                  the information of an entry", StatCommand},
        {"cat", "VOL PATH                   a file's bytes on stdout", CatCommand},
        {"put", "[-r] VOL LOCAL PATH        (-w) copies a local file, or with -r a folder", PutCommand},
        {"mkdir", "VOL PATH                 (-w) a new directory", MkdirCommand},
        {"rm", "VOL PATH                    (-w) removes a file, link or node", RmCommand},
        {"rmdir", "VOL PATH                 (-w) removes an empty directory", RmdirCommand},
        {"mv", "VOL FROM TO                 (-w) renames or moves an entry", MvCommand},
        {"ln", "VOL TARGET LINK             (-w) a hard link", LnCommand},
        {"symlink", "VOL TARGET LINK        (-w) a symbolic link", SymlinkCommand},
        {"truncate", "VOL PATH SIZE         (-w) sets a file's size (K, M, G, T suffixes)", TruncateCommand},
        {"resize", "VOL SIZE                (-w) grows or shrinks the file system (K, M, G, T)", ResizeCommand},
        {"resize-min", "VOL                 the smallest size the file system can shrink to", ResizeMinCommand},
    };
    // Built once, on the first call, so the returned reference stays valid afterwards.
    // PlatformCommands() must not call Commands(), because that would enter this initialisation
    // again while it runs.
    static const std::vector<Command> all = [] {
        std::vector<Command> list = commands;
        // Platform rows go after the common ones, so a search from the front meets the common row
        // first if a name occurs in both. Copying a row copies its pointers, not the text behind
        // them.
        for (const Command& command : PlatformCommands()) list.push_back(command);
        return list;
    }();
    return all;
}

}  // namespace ledraimg
