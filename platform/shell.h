// The desktop's shell services: opening a document with its associated
// program (xdg-open) and shortcuts as freedesktop .desktop entries.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program that opens documents; started with the path as its one
// argument, never through a shell.
inline constexpr const char* kDocumentOpener = "/usr/bin/xdg-open";

// Starts the opener on the file; true when it could be started.
bool DocumentOpen(const std::string& path);

// Writes a desktop entry that starts the target with the arguments (each
// quoted as the entry format asks). False for values with line breaks. An
// entry that already reads so is left as it is; another is replaced whole.
bool DesktopEntryWrite(const std::string& entryPath, const std::string& name, const std::string& target,
                       const std::vector<std::string>& arguments, const std::string& icon);

// The value of the entry's Exec key for the target and arguments.
std::string DesktopExecValue(const std::string& target, const std::vector<std::string>& arguments);

// The entry text DesktopEntryWrite writes; empty for values with line breaks.
std::string DesktopEntryText(const std::string& name, const std::string& target,
                             const std::vector<std::string>& arguments, const std::string& icon);

// The words of an Exec value, its quoting and escapes undone ("%%" is '%',
// other field codes are dropped); false for a value the format refuses (a
// quote not closed, a reserved character outside quotes).
bool DesktopExecSplit(const std::string& exec, std::vector<std::string>* words);

// The Exec words of the entry file's [Desktop Entry] group; false when the
// file cannot be read or holds no usable Exec key.
bool DesktopEntryExec(const std::string& entryPath, std::vector<std::string>* words);

// Where menu entries go: the machine's folder (/usr/share/applications,
// under the test root) or the user's ($XDG_DATA_HOME/applications, default
// ~/.local/share/applications).
std::string ProgramsFolder(bool allUsers);

}  // namespace platform
