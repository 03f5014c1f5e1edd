/*
 * Puts the plug-in library and its scripting files into the folders of the browsers found, or
 * takes them out again, then starts the registration tool on the library. One install flag, read
 * from the command line, runs down through all steps, so both directions walk the same paths and
 * must build the same file names. A step that fails is traced and the next one still runs, and the
 * exit value stays 0.
 */
#include "plugin/plugin_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/base/brand.h"
#include "common/base/browser_folder.h"
#include "common/base/helper.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/resources.h"

namespace {

constexpr size_t kPathSize = 260;
// The scripting files the library carries, by resource name.
constexpr const char* kJavaClassResource = "np.class";
constexpr const char* kTypeLibraryResource = "nsI.xpt";
// Java requires a class file to carry the name of its class, so this name takes no brand prefix.
// It must match the class name bound by the scripting peer.
constexpr const char* kJavaClassName = "npvrnplg";

// The name is compared without regard to case and the first match wins. The pointer leads into the
// resource table and is not a copy.
const std::vector<uint8_t>* OwnRcdata(const char* name) {
  for (const platform::ResourceEntry& entry : platform::OwnResources().entries())
    if (entry.type == platform::kResourceRcdata && StringCompareNoCase(entry.name.c_str(), name) == 0)
      return &entry.data;
  return nullptr;
}

// Replaces the file with the bytes: the old file (or a link planted there)
// is removed and a new one made exclusively, readable by the browser's
// users.
bool WriteNew(const std::string& path, const std::vector<uint8_t>& data) {
  // unlink removes a link itself and not its target. A file that is not there is the normal case
  // of a first install, so ENOENT is no failure.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  // If something appears at the path after the unlink, O_EXCL makes the open fail instead of
  // writing into it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok =
      platform::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // close stands first so that it also runs after a failed write, and because it can itself report
  // a write error.
  return close(fd) == 0 && ok;
}

void Remove(const std::string& path) {
  if (!HelperFileExists(path.c_str())) return;
  bool deferred = false;
  // A file that cannot be deleted now is passed to HelperMoveFile with no target and the delay
  // flag.
  if (!HelperDeleteFile(path.c_str(), &deferred)) HelperMoveFile(path.c_str(), nullptr, kHelperMoveDelay);
  Trace("Plugin - Deleted '%s'", path.c_str());
}

void InstallOne(bool install, const std::string& source, const std::string& target) {
  if (install) {
    const bool copied = platform::CopyFile(source, target, true);
    Trace("Plugin - Copy '%s' -> '%s' %s", source.c_str(), target.c_str(), copied ? "OK" : "FAILED");
  } else {
    Remove(target);
  }
}

void WriteResource(bool install, const char* resource, const std::string& target) {
  if (!install) {
    Remove(target);
    return;
  }
  const std::vector<uint8_t>* data = OwnRcdata(resource);
  // A missing resource is traced as FAILED before the target is touched, so a file already there
  // stays.
  const bool written = data != nullptr && WriteNew(target, *data);
  Trace("Plugin - Write '%s' %s", target.c_str(), written ? "OK" : "FAILED");
}

// Tells whether the option is present; its value is read into the buffer and dropped.
bool HasWord(const char* commandLine, const char* option) {
  char value[kPathSize];
  return HelperGetOption(commandLine, option, value, sizeof value);
}

// The -path value when it names a folder by an absolute path, else the
// install folder; ending with '/'.
std::string SourceFolder(const char* commandLine) {
  char value[kPathSize] = {};
  std::string folder;
  if (HelperGetOption(commandLine, "-path", value, sizeof value) && value[0] != '\0') {
    folder = value;
    // A relative path would depend on the current folder of the calling process. So "-path
    // plugins" falls back to the install folder, while "-path /opt/x" gives "/opt/x/".
    if (folder[0] != '/') {
      Trace("Plugin - Path '%s' is not absolute: the install folder is used", value);
      folder.clear();
    }
  }
  if (folder.empty()) {
    char install[kPathSize] = {};
    OSGetInstallDirectory(install, sizeof install);
    folder = install;
  }
  return platform::WithSeparator(folder);
}

// The registration tool, started by its absolute path beside this library
// (else in the install folder) with an argument vector; not waited for.
void StartRegistration(bool install, const std::string& library) {
  const std::string tool = HelperSiblingPath(PluginRegistrationToolName().c_str());
  if (tool.empty()) {
    Trace("Plugin - No registration tool '%s'", PluginRegistrationToolName().c_str());
    return;
  }
  // /s keeps the tool from printing its outcome. An uninstall passes "/s", "/u" and then the
  // library path, which the tool accepts as an absolute path alone.
  std::vector<std::string> arguments = {"/s"};
  if (!install) arguments.push_back("/u");
  arguments.push_back(library);
  platform::CProcess process;
  const bool started = process.Start(tool, arguments);
  Trace("Plugin - Registration '%s %s' %s", tool.c_str(), platform::JoinCommandText(arguments).c_str(),
        started ? "started" : "FAILED");
  // Lets go of the process without waiting, so "started" in the trace says nothing about whether
  // the registration succeeded.
  process.Release();
}

}  // namespace

// With the prefix "abc" this gives "npabcplg.so", and the type library becomes "nsIabcplg.xpt".
std::string PluginNetscapeFileName() { return "np" + Brand().prefix + "plg.so"; }
std::string PluginJavaClassFileName() { return std::string(kJavaClassName) + ".class"; }
std::string PluginTypeLibraryFileName() { return "nsI" + Brand().prefix + "plg.xpt"; }
std::string PluginRegistrationToolName() { return Brand().prefix + "xregsvr"; }

void InstallBrowserPlugins(bool install, const std::string& sourceFolder) {
  const std::string library = sourceFolder + Brand().pluginLibrary;
  for (int kind = 0; kind < kBrowserKindCount; ++kind) {
    char folder[kBrowserFolderSize];
    // A browser without an install folder is skipped and the loop goes on with the next kind.
    if (!GetBrowserInstallDir(kind, folder)) continue;
    const std::string plugins =
        std::string(folder) +
        (kind == static_cast<int>(BrowserRegistryKind::kNetscapeNavigator) ? "Program/Plugins/" : "Plugins/");
    // The folder is joined without a separator, so it must end with '/': "/opt/b/" leads to
    // "/opt/b/Plugins/".
    InstallOne(install, library, plugins + PluginNetscapeFileName());
    // Navigator is scripted through the Java class, which lies beside the plug-in; the other kinds
    // get the XPCOM type library in their components folder.
    if (kind == static_cast<int>(BrowserRegistryKind::kNetscapeNavigator))
      WriteResource(install, kJavaClassResource, plugins + PluginJavaClassFileName());
    else
      WriteResource(install, kTypeLibraryResource,
                    std::string(folder) + "components/" + PluginTypeLibraryFileName());
  }
}

// A line without "-install" means uninstall, whether or not it says "-uninstall".
int PluginInstall(const char* commandLine) {
  const char* line = commandLine != nullptr ? commandLine : "";
  const bool install = HasWord(line, "-install");
  const std::string folder = SourceFolder(line);
  Trace("Plugin - %s from '%s'", install ? "Install" : "Uninstall", folder.c_str());
  InstallBrowserPlugins(install, folder);
  // The tool gets the library in the source folder under this module's own file name, not one of
  // the browser copies, so the file work above does not remove what it has to load.
  StartRegistration(install, folder + std::string(platform::FileNameOf(platform::OwnFilePath())));
  return 0;
}

// The direction still comes from the line, so it must not contain "-install".
int PluginUninstall(const char* commandLine) { return PluginInstall(commandLine); }

// If both words are given, "-install" wins. A null command line counts as an empty one and nothing
// is done.
extern "C" __attribute__((visibility("default"))) int EntryAdmin(void*, void*, const char* commandLine, int) {
  const char* line = commandLine != nullptr ? commandLine : "";
  if (HasWord(line, "-install"))
    PluginInstall(line);
  else if (HasWord(line, "-uninstall"))
    PluginUninstall(line);
  return 0;
}
