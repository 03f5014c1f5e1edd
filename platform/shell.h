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

// A desktop entry that starts a program: the keys it is written with
// (Comment, Icon and Categories only when given; categories as the format
// lists them, each followed by ';').
// A value of one locale (Name[fr]=...).
struct LocalizedValue {
  std::string locale;
  std::string text;
};

struct DesktopEntry {
  std::string name;
  std::string comment;
  std::string target;
  std::vector<std::string> arguments;
  std::string icon;  // a theme's icon name or an absolute path
  std::string categories;
  // The name and comment in other languages, so that each user's desktop
  // shows the one of the user's locale.
  std::vector<LocalizedValue> names;
  std::vector<LocalizedValue> comments;
};

// Writes a desktop entry that starts the target with the arguments (each
// quoted as the entry format asks). False for values with line breaks (or
// a locale that is no plain locale name). An
// entry that already reads so is left as it is; another is replaced whole.
bool DesktopEntryWrite(const std::string& entryPath, const DesktopEntry& entry);

// The value of the entry's Exec key for the target and arguments.
std::string DesktopExecValue(const std::string& target, const std::vector<std::string>& arguments);

// The entry text DesktopEntryWrite writes; empty for values with line breaks.
std::string DesktopEntryText(const DesktopEntry& entry);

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

// The hicolor icon theme's folder beside it: /usr/share/icons/hicolor/
// (under the test root) or $XDG_DATA_HOME/icons/hicolor/ (default
// ~/.local/share/icons/hicolor/).
std::string IconThemeFolder(bool allUsers);

}  // namespace platform
