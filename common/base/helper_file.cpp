/*
 * Wraps file, list, text-field and memory chores for callers that work with C strings and their
 * own buffers, passing most disk work to the platform layer. Null arguments are turned away up
 * front, and failure mostly shows as false, 0, null or an empty result. Functions that hand back a
 * path overwrite the caller's buffer, which must hold kHelperPathSize bytes. No state is kept here
 * between calls.
 */
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

// Counts the numbered names only; the plain name goes first, so a copy gets up to 17 attempts.
constexpr int kCopyNameTries = 16;

bool SetPath(char* path, const std::string& value) {
  // The size leaves out the terminator, so a text of exactly kHelperPathSize bytes is already too
  // long. The path then keeps its old content.
  if (value.size() >= kHelperPathSize) return false;
  std::memcpy(path, value.c_str(), value.size() + 1);
  return true;
}

// The first free name path.0, path.1, ...
std::string FreeName(const std::string& path) {
  for (unsigned n = 0;; ++n) {
    std::string candidate = path + "." + std::to_string(n);
    struct stat st {};
    // lstat looks at a link itself, so a dangling link still counts as a taken name.
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

}  // namespace

size_t HelperReadFile(std::vector<uint8_t>* buffer, const char* path) {
  if (buffer == nullptr) return 0;
  buffer->clear();
  // Clearing again after a failed read keeps partial content from the caller. A result of 0 stands
  // for an empty file as well as for a failure.
  if (path == nullptr || !platform::ReadWholeFile(path, *buffer)) buffer->clear();
  return buffer->size();
}

bool HelperWriteFile(const void* data, size_t length, const char* path) {
  return path != nullptr && (data != nullptr || length == 0) && platform::WriteWholeFile(path, data, length);
}

void HelperCreateEmptyFile(const char* path) {
  if (path != nullptr) platform::WriteWholeFile(path, nullptr, 0);
}

bool HelperFileExists(const char* path) {
  return path != nullptr && path[0] != '\0' && platform::PathExists(path);
}

uint64_t HelperGetFileSize(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int HelperFindFiles(const char* folder, const char* pattern, HelperList* list) {
  if (folder == nullptr || pattern == nullptr || list == nullptr) return 0;
  std::string base = platform::WithSeparator(folder);
  Trace("Helper - Find files: '%s%s'", base.c_str(), pattern);
  std::vector<std::string> names;
  if (!platform::FindNames(base, pattern, names)) return 0;
  int found = 0;
  for (const std::string& name : names) {
    std::string full = base + name;
    Trace("Helper - Found file: '%s'", full.c_str());
    // New names go behind what the list already holds, and the result counts only those added by
    // this call.
    if (HelperListAdd(list, full.c_str()) == nullptr) break;
    ++found;
  }
  return found;
}

const char* HelperListAdd(HelperList* list, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  list->emplace_back(text);
  return list->back().c_str();
}

size_t HelperListCount(const HelperList* list) { return list != nullptr ? list->size() : 0; }

void HelperListFree(HelperList* list) {
  // The swap hands the old content to a temporary that dies at the end of the statement. The list
  // object itself stays usable.
  if (list != nullptr) HelperList().swap(*list);
}

void HelperGetField(const char* text, char separator, int index, char* output, size_t size) {
  if (output == nullptr || size == 0) return;
  output[0] = '\0';
  if (text == nullptr || index < 0) return;
  const char* p = text;
  for (int i = 0; i < index; ++i) {
    // Each round steps past one separator, so index counts from 0: in "a;b;c" with index 1, p
    // stops at "b" and the next separator ends the field. With too few separators the output stays
    // empty.
    p = StringFindChar(p, separator);
    if (p == nullptr) return;
    ++p;
  }
  const char* end = StringFindChar(p, separator);
  size_t n = end != nullptr ? static_cast<size_t>(end - p) : StringLength(p);
  if (n > size - 1) n = Utf8CutLength(p, size - 1);
  std::memcpy(output, p, n);
  output[n] = '\0';
}

bool HelperRemoveCarriageReturns(const char* path) {
  std::vector<uint8_t> data;
  if (path == nullptr || !platform::ReadWholeFile(path, data)) return false;
  std::erase(data, static_cast<uint8_t>('\r'));
  return platform::ReplaceFile(path,
                               std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                               platform::StatFile(path));
}

bool HelperCreatePath(const char* path) {
  if (path == nullptr) return false;
  Trace("Helper - Create path: '%s'", path);
  const char* last = StringFindLastChar(path, '/');
  if (last == nullptr) return true;
  // Only the part up to the last slash is created: "/a/b/c.txt" gives "/a/b/". A folder meant as a
  // whole must therefore end with a slash.
  std::string folders(path, static_cast<size_t>(last - path) + 1);
  return platform::PathExists(folders) || HostCreateFolder(folders.c_str());
}

bool HelperDeletePath(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return false;
  Trace("Helper - Delete path: '%s'", folder);
  return platform::RemoveTree(folder);
}

bool HelperDeleteFile(const char* path, bool* deferred) {
  if (deferred != nullptr) *deferred = false;
  if (path == nullptr) return false;
  Trace("Helper - Delete file: '%s'", path);
  bool ok = platform::RemoveFile(path);
  Trace("Helper - Delete file %s", ok ? "OK" : "FAILED");
  return ok;
}

bool HelperMoveFile(const char* source, const char* destination, uint32_t flags) {
  if (source == nullptr) return false;
  // Without a destination a delayed move is a delete, done at once; without the delay flag it is
  // refused.
  if (destination == nullptr) return (flags & kHelperMoveDelay) != 0 && platform::RemoveFile(source);
  // A delayed move replaces, as it always did.
  bool replace = (flags & (kHelperMoveReplace | kHelperMoveDelay)) != 0;
  return platform::MoveFile(source, destination, replace);
}

bool HelperCopyToTemp(char* path) {
  if (path == nullptr) return false;
  std::string refused;
  std::string folder = platform::PrivateTempFolder(Brand().prefix, &refused);
  if (folder.empty()) {
    Trace("Helper - Private temporary folder '%s' refused", refused.c_str());
    return false;
  }
  if (!refused.empty())
    Trace("Helper - Private temporary folder '%s' refused, '%s' used", refused.c_str(), folder.c_str());
  std::string name(platform::FileNameOf(path));
  // The number goes before the last dot: "a.tar.gz" becomes "a.tar1.gz", and "data" becomes
  // "data1".
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 0; n <= kCopyNameTries; ++n) {
    std::string target = folder + (n == 0 ? name : stem + std::to_string(n) + extension);
    // Any failed copy moves on to the next name, so a missing source fails only after the last
    // attempt.
    if (platform::CopyFile(path, target, false)) {
      if (SetPath(path, target)) return true;
      // The caller could not learn a name that does not fit, so the copy is removed again.
      platform::RemoveFile(target);
      return false;
    }
  }
  return false;
}

bool HelperMakeFreeName(char* path) { return path != nullptr && SetPath(path, FreeName(path)); }

void HelperWipe(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  // Writes through volatile must be carried out, even when the buffer is not read again
  // afterwards.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) p[i] = 0xFF;
  for (size_t i = 0; i < length; ++i) p[i] = 0x00;
}

void HelperReverseBytes(void* buffer, size_t length) {
  // A length of 0 must stop here, since length - 1 would wrap round to a huge index.
  if (buffer == nullptr || length < 2) return;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0, j = length - 1; i < j; ++i, --j) std::swap(p[i], p[j]);
}

char* TimeFormatUtc(char* output, size_t size, const char* format, time_t time) {
  if (output == nullptr || size == 0) return output;
  output[0] = '\0';
  if (format == nullptr) return output;
  // Zero means now, so the first second of 1970 cannot be asked for.
  if (time == 0) time = std::time(nullptr);
  struct tm utc {};
  if (gmtime_r(&time, &utc) == nullptr) return output;
  // The format is given six ints from year to second and may use fewer: "%04d-%02d-%02d" with time
  // 86400 gives 1970-01-02, as tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(output, size, format, utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return output;
}
