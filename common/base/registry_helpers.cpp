#include "common/base/registry_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/config_store.h"
#include "common/base/strings.h"
#include "common/base/trace.h"

namespace {

constexpr size_t kMaxDeletePath = 255;
constexpr size_t kMaxLine = 164095;
constexpr size_t kMaxSectionName = 255;
constexpr size_t kMaxValueName = 63;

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

// False for what the engine could not read whole: a line longer than it
// reads, or a header without its ']'.
bool ImportLines(std::string_view text, std::vector<ImportLine>* lines) {
  std::optional<std::string> section;
  size_t position = 0;
  for (;;) {
    position = text.find_first_not_of(" \r\n", position);
    if (position == std::string_view::npos) break;
    size_t end = text.find_first_of("\r\n", position);
    std::string_view line = text.substr(position, std::min(end, text.size()) - position);
    position = end;
    if (line.size() > kMaxLine) return false;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return false;
      section = std::string(line.substr(1, close - 1));
      lines->push_back(ImportLine{true, *section, {}, false});
    } else if (section && line[0] != ';' && line[0] != '#') {
      size_t equals = line.find('=');
      lines->push_back(ImportLine{false, *section, std::string(line.substr(0, equals)), equals != line.npos});
    }
    if (end == std::string_view::npos) break;
  }
  return true;
}

// Where a section points: root, key path, and whether it deletes the key
// ("[-HKEY_...\key]"). A section without '\' points nowhere.
struct ImportTarget {
  RegistryRoot root;
  std::string path;
  bool remove;
};

std::optional<ImportTarget> TargetOf(std::string_view section) {
  if (section.size() > kMaxSectionName) return std::nullopt;
  bool remove = section.starts_with('-');
  if (remove) section.remove_prefix(1);
  size_t cut = section.find('\\');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string root(section.substr(0, cut));
  return ImportTarget{RegistryRootFromName(root.c_str()), std::string(section.substr(cut + 1)), remove};
}

// Surrounding double quotes removed, then each escaping backslash; nothing
// for a quote that is opened and not closed.
std::optional<std::string> Unquote(std::string_view text) {
  if (text.starts_with('"')) {
    if (text.size() < 2 || !text.ends_with('"')) return std::nullopt;
    text = text.substr(1, text.size() - 2);
    size_t escapes = 0;
    while (escapes < text.size() && text[text.size() - 1 - escapes] == '\\') ++escapes;
    if (escapes % 2 == 1) return std::nullopt;  // the closing quote was escaped
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

// A header adds nothing by itself; [-key] deletes the key with its
// subkeys (never a top-level key).
bool ImportHeader(const std::string& section, std::vector<platform::RegistryChange>* changes) {
  std::optional<ImportTarget> target = TargetOf(section);
  if (!target) return false;
  if (!target->remove) return true;
  if (target->path.size() > kMaxDeletePath || target->path.find('\\') == std::string::npos) return false;
  changes->push_back({platform::RegistryChange::Kind::DeleteTree, target->root, target->path, {}, 0, {}});
  return true;
}

// "name"="text" sets a text, "name"=- deletes the value; @ names the
// default value. Values below a deleting header are ignored.
bool ImportEntry(const std::string& section, const std::string& key, const std::string& value,
                 std::vector<platform::RegistryChange>* changes) {
  std::optional<ImportTarget> target = TargetOf(section);
  if (!target || key.size() > kMaxValueName) return false;
  if (target->remove) return true;
  std::optional<std::string> name = key == "@" ? std::string() : Unquote(key);
  if (!name) return false;
  if (value == "-") {
    changes->push_back(
        {platform::RegistryChange::Kind::DeleteValue, target->root, target->path, *name, 0, {}});
    return true;
  }
  std::optional<std::string> text = Unquote(value);
  if (!text) return false;
  Trace("Registry - Set '%s\\%s'=%s", target->path.c_str(), name->c_str(), text->c_str());
  std::vector<uint8_t> data(text->begin(), text->end());
  data.push_back(0);
  changes->push_back(
      {platform::RegistryChange::Kind::SetValue, target->root, target->path, *name, platform::kRegSz, data});
  return true;
}

// The headers that stand before the next key line.
bool ImportHeaders(const std::vector<ImportLine>& lines, size_t* next,
                   std::vector<platform::RegistryChange>* changes) {
  for (; *next < lines.size() && lines[*next].header; ++*next) {
    if (!ImportHeader(lines[*next].section, changes)) return false;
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
  // delete keys) come from the same text read here.
  std::string bytes;
  platform::FileState state;
  if (!configstore::ReadWhole(path, false, &bytes, &state)) return 0;
  std::vector<ImportLine> lines;
  if (!ImportLines(configstore::DecodeText(bytes), &lines)) return 0;
  // Every entry is checked before any is written, and each hive is then
  // written once.
  std::vector<platform::RegistryChange> changes;
  size_t next = 0;
  std::string section, key, value;
  for (int32_t index = 0; config.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;) {
    if (!ImportHeaders(lines, &next, &changes)) return 0;
    // Each value is the one of its own line, also where a section repeats.
    if (next == lines.size() || lines[next].section != section || lines[next].key != key ||
        !lines[next].hasValue) {
      return 0;
    }
    ++next;
    if (!ImportEntry(section, key, value, &changes)) return 0;
  }
  if (!ImportHeaders(lines, &next, &changes) || next != lines.size()) return 0;
  return Registry().Apply(changes) == platform::kRegistryOk ? 1 : 0;
}
