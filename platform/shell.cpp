#include "platform/shell.h"

#include <cstdlib>

#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace platform {
namespace {

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// One Exec argument: quoted when it holds a reserved character, with the
// characters the format escapes inside quotes escaped; '%' doubled.
std::string ExecArgument(const std::string& argument) {
  bool quote = argument.empty() || argument.find_first_of(" \t\"'\\><~|&;$*?#()`=") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The string-value escape of the desktop entry format itself.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

bool DocumentOpen(const std::string& path) {
  if (path.empty()) return false;
  CProcess process;
  if (!process.Start(kDocumentOpener, {path})) return false;
  process.Release();
  return true;
}

std::string DesktopExecValue(const std::string& target, const std::vector<std::string>& arguments) {
  std::string exec = ExecArgument(target);
  for (const std::string& a : arguments) exec += " " + ExecArgument(a);
  return exec;
}

bool DesktopEntryWrite(const std::string& entryPath, const std::string& name, const std::string& target,
                       const std::vector<std::string>& arguments, const std::string& icon) {
  if (HasLineBreak(name) || HasLineBreak(target) || HasLineBreak(icon)) return false;
  for (const std::string& a : arguments)
    if (HasLineBreak(a)) return false;
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + EntryValue(name) +
                     "\nExec=" + EntryValue(DesktopExecValue(target, arguments)) + "\n";
  if (!icon.empty()) text += "Icon=" + EntryValue(icon) + "\n";
  return WriteWholeFile(entryPath, text.data(), text.size());
}

std::string ProgramsFolder(bool allUsers) {
  if (allUsers) return MachinePath("/usr/share/applications/");
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return WithSeparator(data) + "applications/";
  return WithSeparator(UserHomeFolder()) + ".local/share/applications/";
}

}  // namespace platform
