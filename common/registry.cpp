#include "common/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/brand.h"
#include "common/config.h"
#include "common/config_store.h"
#include "common/strings.h"
#include "common/trace.h"

namespace {

constexpr size_t kMaxDeletePath = 255;
constexpr size_t kMaxLine = 164095;

platform::CRegistry Registry() { return platform::CRegistry(Brand().prefix); }

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::span<const uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// %NAME% replaced by the environment variable's value; unknown names and
// single '%'s stay as they are.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out.append(value);
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  return out;
}

// A registry text file line by line as the configuration engine reads it:
// its section headers, and its key lines with the section they stand in.
struct ImportLine {
  bool header = false;
  std::string section;
  std::string key;
  bool hasValue = false;  // the line holds a '='
};

std::vector<ImportLine> ImportLines(std::string_view text) {
  std::vector<ImportLine> lines;
  std::optional<std::string> section;
  size_t position = 0;
  for (;;) {
    position = text.find_first_not_of(" \t\r\n", position);
    if (position == std::string_view::npos) break;
    size_t end = text.find_first_of("\r\n", position);
    std::string_view line = text.substr(position, std::min(end, text.size()) - position);
    position = end;
    line = line.substr(0, kMaxLine);
    if (line[0] == '[') {
      section = std::string(line.substr(1, line.find(']') - 1));
      lines.push_back(ImportLine{true, *section, {}, false});
    } else if (section && line[0] != ';' && line[0] != '#') {
      size_t equals = line.find('=');
      lines.push_back(ImportLine{false, *section, std::string(line.substr(0, equals)), equals != line.npos});
    }
    if (end == std::string_view::npos) break;
  }
  return lines;
}

// Where a section points: root, key path, and whether it deletes the key
// ("[-HKEY_...\key]"). A section without '\' points nowhere.
struct ImportTarget {
  RegistryRoot root;
  std::string path;
  bool remove;
};

std::optional<ImportTarget> TargetOf(std::string_view section) {
  bool remove = section.starts_with('-');
  if (remove) section.remove_prefix(1);
  size_t cut = section.find('\\');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string root(section.substr(0, cut));
  return ImportTarget{RegistryRootFromName(root.c_str()), std::string(section.substr(cut + 1)), remove};
}

// Surrounding double quotes removed, then each escaping backslash.
std::string Unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

bool Deleted(int32_t result) {
  return result == platform::kRegistryOk || result == platform::kRegistryNotFound;
}

// A header creates its key, or deletes it with its subkeys.
bool ImportHeader(const std::string& section) {
  std::optional<ImportTarget> target = TargetOf(section);
  if (!target) return false;
  if (target->remove) return Deleted(RegistryDelete(target->root, target->path.c_str(), nullptr));
  return Registry().CreateKey(target->root, target->path) == platform::kRegistryOk;
}

// "name"="text" sets a text, "name"=- deletes the value; @ names the
// default value. Values below a deleting header are ignored.
bool ImportEntry(const std::string& section, const std::string& key, const std::string& value) {
  std::optional<ImportTarget> target = TargetOf(section);
  if (!target) return false;
  if (target->remove) return true;
  std::string name = key == "@" ? std::string() : Unquote(key);
  if (value == "-") return Deleted(RegistryDelete(target->root, target->path.c_str(), name.c_str()));
  return RegistrySetString(target->root, target->path.c_str(), name.c_str(), Unquote(value).c_str()) ==
         platform::kRegistryOk;
}

// Applies the headers that stand before the next key line.
bool ImportHeaders(const std::vector<ImportLine>& lines, size_t* next) {
  for (; *next < lines.size() && lines[*next].header; ++*next) {
    if (!ImportHeader(lines[*next].section)) return false;
  }
  return true;
}

bool IsText(uint32_t type) { return type == platform::kRegSz || type == platform::kRegExpandSz; }

}  // namespace

int32_t RegistrySetDword(RegistryRoot root, const char* keyPath, const char* valueName, uint32_t number) {
  if (keyPath == nullptr) return platform::kRegistryInvalidParameter;
  Trace("Registry - Set '%s\\%s'=%d", keyPath, OrEmpty(valueName), static_cast<int>(number));
  const uint8_t data[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                           static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  return Registry().SetValue(root, keyPath, OrEmpty(valueName), platform::kRegDword, data);
}

int32_t RegistrySetString(RegistryRoot root, const char* keyPath, const char* valueName, const char* text) {
  if (keyPath == nullptr) return platform::kRegistryInvalidParameter;
  Trace("Registry - Set '%s\\%s'=%s", keyPath, OrEmpty(valueName), OrEmpty(text));
  std::string_view withNul(OrEmpty(text), std::strlen(OrEmpty(text)) + 1);
  return Registry().SetValue(root, keyPath, OrEmpty(valueName), platform::kRegSz, BytesOf(withNul));
}

int32_t RegistryQueryValue(RegistryRoot root, const char* keyPath, const char* valueName, void* buffer,
                           size_t* size) {
  if (keyPath == nullptr || size == nullptr) return platform::kRegistryInvalidParameter;
  uint32_t type = platform::kRegNone;
  std::vector<uint8_t> data;
  int32_t result = Registry().QueryValue(root, keyPath, OrEmpty(valueName), &type, &data);
  if (result != platform::kRegistryOk) return result;
  if (IsText(type) && (data.empty() || data.back() != 0)) data.push_back(0);
  size_t needed = data.size();
  std::string expanded;
  if (type == platform::kRegExpandSz) {
    expanded = ExpandEnvironment(reinterpret_cast<const char*>(data.data()));
    needed = std::max(needed, expanded.size() + 1);
  }
  if (buffer == nullptr) {
    *size = needed;
    return platform::kRegistryOk;
  }
  if (*size < data.size()) {
    *size = needed;
    return platform::kRegistryMoreData;
  }
  // The expansion is dropped when it does not fit: the caller gets the
  // stored text instead.
  if (type == platform::kRegExpandSz && expanded.size() + 1 <= *size) {
    std::memcpy(buffer, expanded.c_str(), expanded.size() + 1);
    *size = expanded.size() + 1;
  } else {
    std::memcpy(buffer, data.data(), data.size());
    *size = data.size();
  }
  return platform::kRegistryOk;
}

int32_t RegistryDelete(RegistryRoot root, const char* keyPath, const char* valueName) {
  if (keyPath == nullptr || std::strlen(keyPath) > kMaxDeletePath) return platform::kRegistryInvalidParameter;
  if (valueName != nullptr) return Registry().DeleteValue(root, keyPath, valueName);
  // A top-level key is never deleted: the path must name a parent.
  if (StringFindChar(keyPath, '\\') == nullptr) return platform::kRegistryInvalidParameter;
  return Registry().DeleteKey(root, keyPath);
}

RegistryRoot RegistryRootFromName(const char* name) {
  static constexpr struct {
    const char* name;
    RegistryRoot root;
  } kRoots[] = {{"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {"HKEY_USERS", HKEY_USERS}};
  size_t length = StringLength(OrEmpty(name));
  if (length == 0) return HKEY_LOCAL_MACHINE;
  for (const auto& entry : kRoots) {
    if (StringCompareNoCaseN(name, entry.name, std::min(length, StringLength(entry.name))) == 0) {
      return entry.root;
    }
  }
  return HKEY_LOCAL_MACHINE;
}

int RegistryImportFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  CConfig config;
  config.Open(false, path);
  // The engine enumerates key lines only; the headers between them (which
  // create and delete keys) come from the same text read here.
  std::string bytes;
  platform::FileState state;
  if (!configstore::ReadWhole(path, false, &bytes, &state)) return 0;
  std::vector<ImportLine> lines = ImportLines(configstore::DecodeText(bytes));
  size_t next = 0;
  std::string section, key, value;
  for (int32_t index = 0; config.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;) {
    if (!ImportHeaders(lines, &next)) return 0;
    // Each value is the one of its own line, also where a section repeats.
    if (next == lines.size() || lines[next].section != section || lines[next].key != key ||
        !lines[next].hasValue) {
      return 0;
    }
    ++next;
    if (!ImportEntry(section, key, value)) return 0;
  }
  return ImportHeaders(lines, &next) && next == lines.size() ? 1 : 0;
}
