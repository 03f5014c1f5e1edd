#include "common/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/brand.h"
#include "common/strings.h"
#include "common/trace.h"

namespace {

constexpr size_t kMaxDeletePath = 255;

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
