/*
 * Reads command-line options, finds files and libraries beside the own module or in the install
 * folder, starts the suite's programs and reaches the taskbar process. A start request for a new
 * process picks a program file, splits the command into arguments and lets the child run on its
 * own. HelperStartAdmin builds on this and falls back to viewing a configured link when the
 * administration program is not found. The taskbar functions derive the channel path from the
 * brand, then share one sender under one lock.
 */
#include "common/base/helper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/host_services.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/taskbar_channel.h"

namespace {

constexpr int kReportedMajor = 5, kReportedMinor = 1;

// The commands that belong to the administration program.
constexpr const char* kAdminCommands[] = {"-admin", "-encrypt", "-decrypt", "-sign", "-verify"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first place where the option stands as a word outside quotes.
const char* FindOptionWord(const char* line, const char* option) {
  size_t length = StringLength(option);
  if (length == 0) return nullptr;
  bool quoted = false;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    // The test against line keeps p[-1] from reading before the start of the text. An option
    // directly after a closing quote is not found either, since a quote is no blank.
    if (quoted || (p != line && !IsBlank(p[-1]))) continue;
    if (StringCompareN(p, option, length) == 0) return p;
  }
  return nullptr;
}

// Decides by file name: names such as libx.so and libx.so.2 mean this code runs from a shared
// library, and then the own file cannot be started.
bool OwnFileIsProgram() {
  std::string own = platform::OwnFilePath();
  std::string_view name = platform::FileNameOf(own);
  return !name.ends_with(".so") && name.find(".so.") == std::string_view::npos;
}

// Compares only the leading characters, ignoring case, so a command that carries arguments, such
// as "-SIGN file", is recognised too.
bool IsAdminCommand(const char* command) {
  for (const char* c : kAdminCommands)
    if (StringCompareNoCaseN(command, c, StringLength(c)) == 0) return true;
  return false;
}

// The lock guards the sender; both users take it before they touch the sender.
struct TaskbarLink {
  std::mutex lock;
  platform::CTaskbarSender sender;
};

// Created at first use, and the language makes that creation safe when several threads arrive at
// once.
TaskbarLink& TheTaskbarLink() {
  static TaskbarLink link;
  return link;
}

std::string TaskbarChannel() {
  char name[64];
  ServiceGetName(name);
  return platform::TaskbarChannelPath(Brand().prefix, name);
}

}  // namespace

bool HelperGetOption(const char* commandLine, const char* option, char* value, size_t size) {
  // Emptied before any early return, so a caller that ignores the result does not read old
  // contents.
  if (value != nullptr && size > 0) value[0] = '\0';
  if (commandLine == nullptr || option == nullptr) return false;
  const char* found = FindOptionWord(commandLine, option);
  if (found == nullptr) return false;
  // Without a buffer the call is a plain test for the option's presence.
  if (value == nullptr || size == 0) return true;
  // The value may also touch the option: for -o, the text -oout.txt yields out.txt.
  const char* p = found + StringLength(option);
  while (IsBlank(*p)) ++p;
  const char* end;
  if (*p == '"') {
    ++p;
    end = StringFindChar(p, '"');
    // When the closing quote is missing, the value runs to the end of the line.
    if (end == nullptr) end = p + StringLength(p);
  } else {
    end = p;
    while (*end != '\0' && !IsBlank(*end)) ++end;
  }
  size_t n = static_cast<size_t>(end - p);
  // One byte is kept for the terminator. A value that is too long is shortened through
  // Utf8CutLength, not at a fixed byte.
  if (n > size - 1) n = Utf8CutLength(p, size - 1);
  std::memcpy(value, p, n);
  value[n] = '\0';
  return true;
}

std::vector<std::string> HelperSiblingPaths(const char* fileName) {
  std::vector<std::string> paths;
  // Slashes and the dot names are refused so that the joined path stays directly inside the
  // searched folder.
  if (fileName == nullptr || fileName[0] == '\0' || StringFindChar(fileName, '/') != nullptr ||
      StringCompare(fileName, "..") == 0 || StringCompare(fileName, ".") == 0)
    return paths;
  char folder[kOSPathSize];
  const auto add = [&](bool found) {
    // Relative folders are ignored. The name is appended without a separator, so the folder text
    // has to end with a slash.
    if (!found || folder[0] != '/') return;
    std::string path = std::string(folder) + fileName;
    if (platform::PathExists(path) && std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(std::move(path));
  };
  // The order matters: HelperSiblingPath takes the first entry, so the own folder wins. If both
  // folders are the same, the path is listed once.
  add(OSGetModuleDirectory(folder, sizeof folder) == 1);
  add(OSGetInstallDirectory(folder, sizeof folder) == 1);
  return paths;
}

std::string HelperSiblingPath(const char* fileName) {
  std::vector<std::string> paths = HelperSiblingPaths(fileName);
  return paths.empty() ? std::string() : std::move(paths.front());
}

bool HelperSiblingExists(const char* fileName) { return !HelperSiblingPath(fileName).empty(); }

void* HelperLoadLibrary(const char* fileName, char* path) {
  if (fileName == nullptr || StringFindChar(fileName, '/') != nullptr) return nullptr;
  char folder[kOSPathSize];
  for (int i = 0; i < 2; ++i) {
    int32_t got =
        i == 0 ? OSGetModuleDirectory(folder, sizeof folder) : OSGetInstallDirectory(folder, sizeof folder);
    if (got != 1 || folder[0] != '/') continue;
    std::string full = std::string(folder) + fileName;
    void* library = platform::LibraryLoad(full);
    // A copy that exists but cannot be loaded does not end the search; the install folder is still
    // tried. An existence check in its place would stop at the first copy.
    if (library == nullptr) continue;
    if (path != nullptr) StringCopyN(path, full.c_str(), kOSPathSize - 1);
    return library;
  }
  return nullptr;
}

bool HelperStartMyself(const char* command, bool newProcess) {
  if (command == nullptr) command = "";
  if (!newProcess) return HostEntryAdmin(command, nullptr);
  BrandInfo brand = Brand();
  std::string program;
  if (OwnFileIsProgram()) {
    program = platform::OwnFilePath();
  } else {
    // If the administration program is missing, its commands go to the host program through the
    // next line.
    if (IsAdminCommand(command)) program = HelperSiblingPath(brand.adminProgram.c_str());
    if (program.empty()) program = HelperSiblingPath(brand.hostProgram.c_str());
  }
  std::vector<std::string> arguments = platform::SplitCommandText(command);
  Trace("Helper - Create process: '%s %s'", program.c_str(), command);
  platform::CProcess process;
  if (program.empty() || !process.Start(program, arguments)) {
    Trace("Admin - Failed to start myself");
    return false;
  }
  // Nothing here waits for the child, so true means that it was started, not that its command
  // succeeded.
  process.Release();
  return true;
}

bool HelperStartAdmin(const char* command) {
  // The command is used just in this case; the fallback below starts with the configured link
  // instead.
  if (HelperSiblingExists(Brand().adminProgram.c_str())) return HelperStartMyself(command, true);
  char link[kOSPathSize] = {};
  if (ConfigGetString("Links", "Admin", link, sizeof link) != kConfigOk || link[0] == '\0') return false;
  std::string view = "-view ";
  // The value is one argument whatever blanks it holds.
  view += "\"" + std::string(link) + "\"";
  return HelperStartMyself(view.c_str(), true);
}

bool HelperOpenDocument(const char* path, bool wait) {
  if (path == nullptr || path[0] == '\0') return false;
  platform::CProcess opener;
  if (!opener.Start(platform::kDocumentOpener, {path})) return false;
  if (wait) opener.Wait(-1);
  return true;
}

bool FindTaskbarWindow(std::string* channel) {
  std::string path = TaskbarChannel();
  // Filled in before connecting, so the caller gets the path even when the result is false.
  if (channel != nullptr) *channel = path;
  if (path.empty()) return false;
  TaskbarLink& link = TheTaskbarLink();
  std::lock_guard<std::mutex> guard(link.lock);
  return link.sender.Connect(path);
}

bool HelperPostTaskbarCommand(uint32_t code, uint32_t parameter) {
  if (code == 0) code = kTaskbarRefresh;
  std::string path = TaskbarChannel();
  if (path.empty()) return false;
  TaskbarLink& link = TheTaskbarLink();
  // Held during the whole send, so a second thread that posts or connects waits until this one is
  // done.
  std::lock_guard<std::mutex> guard(link.lock);
  const platform::TaskbarPostResult result = link.sender.Send(path, code, parameter);
  if (result == platform::TaskbarPostResult::kFull)
    Trace("Taskbar - Command 0x%.8x dropped: the taskbar takes no more", code);
  return result == platform::TaskbarPostResult::kPosted;
}

void ServiceGetName(char* buffer) {
  if (buffer == nullptr) return;
  StringCopyN(buffer, Brand().productName.c_str(), 63);
}

bool HelperIsAdministrator() {
  // Root passes at once. Others must be able to write the machine's configuration folder.
  if (geteuid() == 0) return true;
  // A user's own stand-in for the machine's folder makes nobody an
  // administrator.
  if (platform::MachineFolderIsUsers(Brand().prefix)) return false;
  char folder[kOSPathSize];
  return OSGetConfigDirectory(false, folder, sizeof folder) && access(folder, W_OK) == 0;
}

bool HelperIsWinNtAtLeast(int major, int minor) {
  // With 5.1 reported, a question for 4.9 or 5.1 is answered true, one for 5.2 or 6.0 false.
  return kReportedMajor > major || (kReportedMajor == major && kReportedMinor >= minor);
}

const char* HelperGetLastErrorText(bool noError) {
  thread_local char text[128];
  // Saved first, because later library calls may change errno.
  int error = errno;
  if (noError) {
    StringCopy(text, "OK");
  } else if (error == 0) {
    std::snprintf(text, sizeof text, "0x%.8X, %d", error, error);
  } else {
    char system[128];
    // This form of strerror_r returns the message and may leave the given buffer unused, so the
    // returned pointer is what gets copied.
    const char* message = strerror_r(error, system, sizeof system);
    StringCopyN(text, message, sizeof text - 1);
  }
  return text;
}
