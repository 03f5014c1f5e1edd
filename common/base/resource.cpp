/*
 * Looks up, replaces and extracts the resources of an archive, and reads the version record kept
 * in one. Lookups go through Module and hand back spans into the archive's storage, so a result
 * lives no longer than the archive. Updates load a file's whole archive, set one entry and write
 * the archive back. Version queries load the file into a local archive, parse its record with
 * HelperReadVersion, pick string values out of the record's text on demand, and copy what they
 * return before that archive goes away.
 */
#include "common/base/resource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

const CResourceArchive& Module(const CResourceArchive* module) {
  return module != nullptr ? *module : platform::OwnResources();
}

// The span points into the archive's own vector, so the archive must stay alive and unchanged
// while it is used. A null data pointer makes the lookup a plain existence test.
bool ToSpan(const std::vector<uint8_t>* found, std::span<const uint8_t>* data) {
  if (found == nullptr) return false;
  if (data != nullptr) *data = std::span<const uint8_t>(found->data(), found->size());
  return true;
}

bool UpdateEntry(const char* file, platform::ResourceEntry entry, const std::string& what) {
  CResourceArchive archive;
  bool ok = file != nullptr && platform::ResourceArchiveRead(file, archive);
  if (ok) {
    archive.Set(std::move(entry));
    ok = platform::ResourceArchiveWrite(file, archive);
  }
  if (!ok) Trace("Helper - Failed to update '%s' for '%s'", file != nullptr ? file : "", what.c_str());
  return ok;
}

bool ReadFileBytes(const char* path, std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  // fread returns 0 both at the end and on an error; ferror tells them apart, so a half-read file
  // is not stored as a resource.
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool ParseFields(std::string_view text, char separator, int base, uint16_t* out, int count) {
  std::string copy(text);
  const char* p = copy.c_str();
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    // strtoul would skip leading blanks and take a sign; this test keeps both out. In base 10 a
    // letter passes it too and is then refused by end == p.
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long v = std::strtoul(p, &end, base);
    if (end == p || v > 0xFFFF) return false;
    out[i] = static_cast<uint16_t>(v);
    p = end;
    if (i + 1 < count) {
      if (*p != separator) return false;
      ++p;
    }
  }
  return *p == '\0';
}

// Hands visit the lines that are neither empty nor start with '#', without their line ends. A
// false from visit stops the walk and becomes the result; an empty text gives true.
template <typename Visit>
bool ForEachLine(std::span<const uint8_t> text, Visit visit) {
  std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
  while (!all.empty()) {
    size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (!visit(line)) return false;
  }
  return true;
}

// The string value of the record, or an empty view.
std::string_view VersionValue(const VersionRecord& record, std::string_view name) {
  std::string_view found;
  // The visitor returns false to stop at the first match, so the result of the walk does not tell
  // success and is ignored.
  ForEachLine(record.text, [&](std::string_view line) {
    constexpr std::string_view kValue = "VALUE ";
    if (line.substr(0, kValue.size()) != kValue) return true;
    line.remove_prefix(kValue.size());
    size_t equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == name) {
      found = line.substr(equals + 1);
      return false;
    }
    return true;
  });
  return found;
}

// After the read record->text points into holder, so the caller must keep holder as long as the
// record. With a null path holder stays unused and the record points into the own binary's
// resources.
bool ReadModuleVersion(const char* filePath, CResourceArchive& holder, VersionRecord* record) {
  if (filePath == nullptr) return HelperReadVersion(nullptr, record);
  return platform::ResourceArchiveRead(filePath, holder) && HelperReadVersion(&holder, record);
}

}  // namespace

bool HelperFindResource(const CResourceArchive* module, uint16_t type, uint32_t id,
                        std::span<const uint8_t>* data) {
  return ToSpan(Module(module).FindAny(type, id), data);
}

bool HelperFindResourceEx(const CResourceArchive* module, uint16_t type, uint32_t id, uint16_t language,
                          std::span<const uint8_t>* data) {
  return ToSpan(Module(module).Find(type, id, language), data);
}

bool HelperUpdateResource(const char* file, uint16_t type, uint32_t id, const void* data, size_t size,
                          uint16_t language) {
  platform::ResourceEntry entry{type, language, id, {}, {}};
  if (data != nullptr)
    entry.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return UpdateEntry(file, std::move(entry), std::to_string(id));
}

bool HelperSetResourceString(const char* file, uint32_t id, const char* text, uint16_t language) {
  if (text == nullptr) text = "";
  // The text is stored by its length, without the terminating NUL.
  return HelperUpdateResource(file, platform::kResourceString, id, text, StringLength(text), language);
}

bool HelperExtractResource(const CResourceArchive* module, const char* outputPath, uint32_t id) {
  if (outputPath == nullptr) return false;
  const CResourceArchive& archive = Module(module);
  const std::vector<uint8_t>* data =
      id != 0 ? archive.FindAny(platform::kResourceRcdata, id)
              : archive.FindName(platform::kResourceRcdata, std::string(platform::FileNameOf(outputPath)),
                                 platform::kLanguageNeutral);
  // The lookup comes before the unlink, so a missing resource leaves an existing output file in
  // place.
  if (data == nullptr) return false;
  // Replaced, never written through: an old file (or a link planted at the
  // path) is removed and a new private file created exclusively, so a
  // file that appears meanwhile makes the extraction fail.
  if (unlink(outputPath) != 0 && errno != ENOENT) return false;
  int fd = open(outputPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok =
      platform::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  // close comes first so that the descriptor is released after a failed write too; its own error
  // also fails the extraction.
  return close(fd) == 0 && ok;
}

bool HelperStoreFileResource(const char* programFile, const char* sourcePath, uint32_t id) {
  platform::ResourceEntry entry{platform::kResourceRcdata, platform::kLanguageNeutral, id, {}, {}};
  if (sourcePath == nullptr || !ReadFileBytes(sourcePath, entry.data)) {
    Trace("Helper - Failed to update '%s' for '%s'", programFile != nullptr ? programFile : "",
          sourcePath != nullptr ? sourcePath : "");
    return false;
  }
  // HelperExtractResource looks for the same file name and neutral language when its id is 0, so
  // both sides must keep building this key alike.
  if (id == 0) entry.name = std::string(platform::FileNameOf(sourcePath));
  return UpdateEntry(programFile, std::move(entry), sourcePath);
}

bool HelperReadVersion(const CResourceArchive* module, VersionRecord* record) {
  const std::vector<uint8_t>* data = Module(module).FindAny(platform::kResourceVersion, 1);
  if (data == nullptr || record == nullptr) return false;
  // Parsing fills a local record, so the caller's stays untouched when a line is refused. Items
  // the text leaves out stay 0.
  VersionRecord parsed;
  parsed.text = std::span<const uint8_t>(data->data(), data->size());
  bool ok = ForEachLine(parsed.text, [&](std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view word = line.substr(0, blank), rest = line.substr(blank + 1);
    if (word == "FILEVERSION") return ParseFields(rest, '.', 10, parsed.fileVersion, 4);
    if (word == "PRODUCTVERSION") return ParseFields(rest, '.', 10, parsed.productVersion, 4);
    if (word == "TRANSLATION") {
      uint16_t pair[2] = {};
      if (!ParseFields(rest, ' ', 16, pair, 2)) return false;
      parsed.language = pair[0];
      parsed.codePage = pair[1];
      return true;
    }
    return word == "VALUE" && rest.find('=') != std::string_view::npos;
  });
  if (!ok) return false;
  *record = parsed;
  return true;
}

bool HelperGetVersionString(const char* filePath, const char* valueName, char* buffer, size_t size) {
  CResourceArchive holder;
  VersionRecord record;
  if (valueName == nullptr || buffer == nullptr || !ReadModuleVersion(filePath, holder, &record))
    return false;
  std::string_view value = VersionValue(record, valueName);
  size_t withTerminator = value.size() + 1;
  // A missing value and an empty one both give 1 here and are refused. One byte beyond the
  // terminator must be left over: a value of 5 characters needs a size of at least 7.
  if (withTerminator < 2 || withTerminator >= size) return false;
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = '\0';
  return true;
}

bool HelperGetFileVersionFields(const char* filePath, bool product, uint16_t* fields,
                                std::string* specialBuild) {
  CResourceArchive holder;
  VersionRecord record;
  if (fields == nullptr || !ReadModuleVersion(filePath, holder, &record)) return false;
  std::memcpy(fields, product ? record.productVersion : record.fileVersion, sizeof record.fileVersion);
  if (specialBuild != nullptr) *specialBuild = VersionValue(record, "SpecialBuild");
  return true;
}

int HelperGetFileVersion(const char* filePath, int fields, bool product, bool text, bool specialBuild,
                         char* output, size_t size) {
  if (output == nullptr || size == 0) return 1;
  CResourceArchive holder;
  VersionRecord record;
  bool found = ReadModuleVersion(filePath, holder, &record);
  // A file without a version record has no version text.
  if (!found) {
    output[0] = '\0';
    return 1;
  }
  const uint16_t* version = product ? record.productVersion : record.fileVersion;
  if (fields < 1) fields = 1;
  if (fields > 4) fields = 4;
  std::string result;
  char part[16];
  for (int i = 0; i < fields; ++i) {
    int value = version[i] % 100;
    if (!text) {
      std::snprintf(part, sizeof part, "%.2d", value);
    } else {
      std::snprintf(part, sizeof part, i + 1 < fields ? "%d." : "%d", value);
    }
    result += part;
  }
  while (text && result.size() > 4 && result.ends_with(".0")) result.resize(result.size() - 2);
  // Comes after the trimming, which looks at the end of the text and would find only the ")"
  // there.
  if (specialBuild) {
    std::string_view special = VersionValue(record, "SpecialBuild");
    if (!special.empty()) result.append(" (").append(special).append(")");
  }
  // StringCopyN adds the terminator after up to size - 1 bytes, so a longer result is cut to fit.
  StringCopyN(output, result.c_str(), size - 1);
  return 1;
}
