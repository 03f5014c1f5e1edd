/*
 * Writes the brand and the configuration into program files as resources and extracts them again;
 * it also creates shortcuts, finds the menu folder and deletes temporary files. Branding works on
 * the running program's file: a copy is changed step by step and replaces the original only after
 * every step has succeeded. The configuration resource belongs to the host program, which
 * HelperHostProgramPath locates for both storing and extracting. The defaults, such as names and
 * folder prefixes, come from Brand().
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/shell.h"

namespace {

constexpr uint32_t kStringProduct = 100;
constexpr uint32_t kStringCompany = 102;
// Shared by HelperLoadBrand and HelperExtractBrand, which must use the same number for an
// extracted bitmap to be the one stored.
constexpr uint32_t kBitmapBrand = 133;
// Used for both storing and extracting the configuration; changing it hides the configuration in
// programs already written.
constexpr uint32_t kConfigResource = 123;
constexpr uint16_t kLanguageDefault = 1024;
constexpr const char* kBrandBitmapFile = "logo_bmp.bin";
// Created in the program's own folder, so the final move stays within one file system and can be a
// rename.
constexpr const char* kWorkingName = "tmp.exe";

// An option without a value counts as missing and takes the fallback. The result is true in either
// case and tells nothing about whether the option was found.
bool OptionOr(const char* commandLine, const char* option, const std::string& fallback, std::string* value) {
  char buffer[kHelperPathSize];
  *value =
      HelperGetOption(commandLine, option, buffer, sizeof buffer) && buffer[0] != '\0' ? buffer : fallback;
  return true;
}

// Deletes the matching files of one folder that belong to this user; links
// are removed themselves, their targets stay.
void DeleteTempFilesIn(const std::string& folder, const std::string& pattern) {
  if (folder.empty()) return;
  Trace("Helper - Delete temp files: '%s%s'", folder.c_str(), pattern.c_str());
  std::vector<std::string> names;
  if (!platform::FindNames(folder, pattern, names)) return;
  for (const std::string& name : names) {
    std::string path = folder + name;
    uid_t owner = 0;
    // A file whose owner cannot be determined is skipped as well. In a folder shared by several
    // users this leaves the files of the others alone.
    if (!platform::OwnerOf(path, &owner) || owner != geteuid()) continue;
    Trace("Helper - Delete temp file: '%s'", path.c_str());
    // The result is ignored so that one file that cannot be removed does not stop the rest.
    platform::RemoveFile(path);
  }
}

}  // namespace

std::string HelperHostProgramPath() {
  std::string own = platform::OwnFilePath();
  // The two paths differ when this code runs from a shared library inside another program; then
  // the host program is looked up as a sibling.
  if (own == platform::ProgramFilePath()) return own;
  return HelperSiblingPath(Brand().hostProgram.c_str());
}

bool HelperCreateShortcut(const char* target, const char* arguments, const char* iconPath, int /*iconIndex*/,
                          const char* linkPath) {
  if (target == nullptr || linkPath == nullptr) return false;
  std::string name(platform::FileNameOf(linkPath));
  size_t dot = name.rfind('.');
  // Drops the last extension only: Tool.lnk becomes Tool and a.b.lnk becomes a.b. A dot in first
  // place is kept, since cutting there would leave an empty name.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  platform::DesktopEntry entry;
  entry.name = name;
  entry.target = target;
  entry.arguments = platform::SplitCommandText(arguments != nullptr ? arguments : "");
  entry.icon = iconPath != nullptr ? iconPath : "";
  return platform::DesktopEntryWrite(linkPath, entry);
}

bool HelperGetProgramsFolder(char* buffer) {
  if (buffer == nullptr) return false;
  // The machine's menu folder only for who may write it.
  std::string folder = platform::ProgramsFolder(HelperIsAdministrator());
  // A path of exactly kHelperPathSize bytes is refused too, because the terminator needs one. The
  // caller's buffer must have that size.
  if (folder.size() >= kHelperPathSize) return false;
  StringCopy(buffer, folder.c_str());
  return true;
}

bool HelperLoadBrand(const char* commandLine) {
  BrandInfo brand = Brand();
  std::string name, company, bitmapFile;
  OptionOr(commandLine, "-name", brand.productName, &name);
  OptionOr(commandLine, "-copyright", brand.companyName, &company);
  OptionOr(commandLine, "-filebmp", kBrandBitmapFile, &bitmapFile);
  std::vector<uint8_t> bitmap;
  // The bitmap is read before any file is created, so a missing one ends the call with nothing to
  // clean up.
  if (!platform::ReadWholeFile(bitmapFile, bitmap)) return false;
  std::string program = platform::ProgramFilePath();
  if (program.empty()) return false;
  // The running program is rewritten as a copy, which then replaces it in
  // one rename: the running process keeps its own file.
  std::string working = platform::FolderOf(program) + kWorkingName;
  // The chain stops at the first failure. Since the edits go to the working copy and the move
  // comes last, a failed edit leaves the program as it was.
  bool ok = platform::CopyFile(program, working, true) &&
            HelperSetResourceString(working.c_str(), kStringProduct, name.c_str(), kLanguageDefault) &&
            HelperSetResourceString(working.c_str(), kStringCompany, company.c_str(), kLanguageDefault) &&
            HelperUpdateResource(working.c_str(), platform::kResourceBitmap, kBitmapBrand, bitmap.data(),
                                 bitmap.size(), kLanguageDefault) &&
            platform::MoveFile(working, program, true);
  // Removes a half-finished copy; after a successful move there is none left under that name.
  if (!ok) platform::RemoveFile(working);
  return ok;
}

bool HelperExtractBrand() {
  std::span<const uint8_t> data;
  // The bitmap stored under the default language, as HelperLoadBrand writes it, is preferred;
  // otherwise the lookup is repeated without a language.
  if (!HelperFindResourceEx(nullptr, platform::kResourceBitmap, kBitmapBrand, kLanguageDefault, &data) &&
      !HelperFindResource(nullptr, platform::kResourceBitmap, kBitmapBrand, &data))
    return false;
  return platform::WriteWholeFile(kBrandBitmapFile, data.data(), data.size());
}

bool HelperLoadConfigResource() {
  std::string host = HelperHostProgramPath();
  if (host.empty()) return false;
  // The archive is rewritten into a new file renamed over the program, so
  // a running host program is rewritten safely.
  return HelperStoreFileResource(host.c_str(), Brand().configFile.c_str(), kConfigResource);
}

bool HelperExtractConfigResource(const char* outputPath) {
  std::string host = HelperHostProgramPath();
  platform::CResourceArchive archive;
  // The archive is read before the target is chosen, so no folder is created when the host program
  // is missing or unreadable.
  if (host.empty() || !platform::ResourceArchiveRead(host, archive)) return false;
  std::string target;
  if (outputPath != nullptr && outputPath[0] != '\0') {
    target = outputPath;
  } else {
    char path[kHelperPathSize];
    // Without an output path the configuration goes to the machine's own location, and missing
    // folders are created on the way.
    if (ConfigGetPath(ConfigFile::Machine, path, sizeof path) != kConfigOk) return false;
    target = path;
    std::string folder = platform::FolderOf(target);
    if (!folder.empty() && !platform::PathExists(folder) && !platform::CreateFolders(folder, 0755))
      return false;
    // Extracted files are private; the machine file is read by every user.
    return HelperExtractResource(&archive, target.c_str(), kConfigResource) &&
           chmod(target.c_str(), platform::kMachineFileMode) == 0;
  }
  // A path named by the caller gets no change of mode after extraction, unlike the machine file
  // above.
  return HelperExtractResource(&archive, target.c_str(), kConfigResource);
}

void HelperDeleteTempFiles() {
  BrandInfo brand = Brand();
  // One pattern serves both folders, so only names that start with the brand's temporary prefix
  // are considered.
  std::string pattern = brand.tempPrefix + "*.*";
  DeleteTempFilesIn(platform::PrivateTempFolder(brand.prefix), pattern);
  DeleteTempFilesIn(platform::MachineConfigFolder(brand.prefix) + "Temp/", pattern);
}
