/*
 * Writes and removes COM registration entries below one registry root, from scripts, category ids
 * and type library descriptions. Matching register and unregister functions build the same key
 * paths from the same GUIDs, which is how removal finds what was written. Writes pass through
 * SetText or CreateKey and removals through DeleteTreeIfThere, which counts a missing key as
 * success, so unregistering twice does not fail for that reason. A sequence stops at its first
 * failure and leaves the earlier steps in place.
 */
#include "platform/com/registrar.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace com {
namespace {

constexpr platform::RegistryRoot kRoot = platform::RegistryRoot::ClassesRoot;
constexpr size_t kMaxCategoryDescription = 127;

// Packs the low 16 bits of a registry error into the Win32 facility of an HRESULT: 5 becomes
// 0x80070005.
HRESULT FromRegistry(int32_t result) {
  if (result == platform::kRegistryOk) return S_OK;
  return static_cast<HRESULT>(0x80070000u | static_cast<uint32_t>(result & 0xFFFF));
}

HRESULT SetText(const platform::CRegistry& registry, std::string_view path, std::string_view name,
                std::string_view text) {
  // A string_view need not end in a zero, but the stored text includes one, so the data is copied
  // to a string first: "abc" is written as 4 bytes.
  const std::string data(text);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.c_str()), data.size() + 1);
  return FromRegistry(registry.SetValue(kRoot, path, name, platform::kRegSz, bytes));
}

std::string Replace(std::string text, std::string_view modulePath) {
  static constexpr std::string_view kModule = "%MODULE%";
  // The search resumes after the inserted path. A module path that itself contained the marker
  // would otherwise be expanded again without end.
  for (size_t at = text.find(kModule); at != std::string::npos;
       at = text.find(kModule, at + modulePath.size()))
    text.replace(at, kModule.size(), modulePath);
  return text;
}

// Folds ASCII letters alone; other bytes, such as those of UTF-8 sequences, must match exactly.
bool SameText(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Strictly below: "CLSID\X" is below "CLSID", but "CLSIDX" and "CLSID" itself are not. The size
// test comes first because it keeps the index in range.
bool Below(std::string_view path, std::string_view above) {
  return path.size() > above.size() && path[above.size()] == '\\' &&
         SameText(path.substr(0, above.size()), above);
}

HRESULT DeleteTreeIfThere(const platform::CRegistry& registry, std::string_view path) {
  const int32_t result = registry.DeleteTree(kRoot, path);
  return result == platform::kRegistryNotFound ? S_OK : FromRegistry(result);
}

std::string TypeLibKey(const TypeLibDescription& library) {
  return "TypeLib\\" + GuidToString(library.libid);
}

// "1.0": the numbers in hexadecimal, as the registry keeps them.
std::string Version(const TypeLibDescription& library) {
  char text[16];
  // Major 10, minor 0 gives "a.0". Registering and unregistering must both use this text or the
  // version key is not found again.
  std::snprintf(text, sizeof text, "%x.%x", library.major, library.minor);
  return text;
}

std::string Utf8(const char16_t* text) { return text != nullptr ? Utf16ToUtf8(text) : std::string(); }

// Either flag is enough. Registering and unregistering both choose their interfaces by this test,
// so they agree on the set.
bool Dual(const TypeDescription& type) {
  return type.kind == TKIND_DISPATCH && (type.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
}

}  // namespace

HRESULT ScriptRegister(const platform::CRegistry& registry, const std::vector<ScriptKey>& script,
                       std::string_view modulePath) {
  for (const ScriptKey& key : script) {
    // The deletion happens when the key's turn comes, so a script must list such a key before the
    // keys below it, or it wipes out what they wrote.
    if (key.rule == ScriptRule::kForceRemove) {
      const HRESULT hr = DeleteTreeIfThere(registry, key.path);
      if (Failed(hr)) return hr;
    }
    // Creating the key first makes it exist even when it lists no values.
    HRESULT hr = FromRegistry(registry.CreateKey(kRoot, key.path));
    if (Failed(hr)) return hr;
    for (const ScriptValue& value : key.values) {
      hr = SetText(registry, key.path, value.name, Replace(value.value, modulePath));
      if (Failed(hr)) return hr;
    }
  }
  return S_OK;
}

HRESULT ScriptUnregister(const platform::CRegistry& registry, const std::vector<ScriptKey>& script) {
  for (const ScriptKey& key : script) {
    if (key.rule == ScriptRule::kNoRemove) continue;
    bool covered = false;
    // Of "CLSID" (kNoRemove), "CLSID\X" (kForceRemove) and "CLSID\X\Y" (kCreate), just the middle
    // one is deleted here: the first is passed over and the last goes with its parent. A path
    // listed twice does not cover itself; its second deletion finds nothing and succeeds.
    for (const ScriptKey& other : script)
      if (other.rule != ScriptRule::kNoRemove && Below(key.path, other.path)) covered = true;
    if (covered) continue;
    const HRESULT hr = DeleteTreeIfThere(registry, key.path);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT CategoryRegister(const platform::CRegistry& registry, const CATID& category, uint32_t locale,
                         std::string_view description) {
  char name[16];
  // Locale 1033 is 0x409 and gives "409".
  std::snprintf(name, sizeof name, "%x", locale);
  // Cut on a character boundary of the UTF-8 text.
  size_t length = std::min(description.size(), kMaxCategoryDescription);
  // The limit counts bytes. If a two-byte character occupies bytes 126 and 127, byte 127 is a
  // continuation byte, so the length drops from 127 to 126 and the whole character is left out.
  while (length > 0 && length < description.size() &&
         (static_cast<uint8_t>(description[length]) & 0xC0) == 0x80)
    --length;
  return SetText(registry, "Component Categories\\" + GuidToString(category), name,
                 description.substr(0, length));
}

HRESULT CategoryRegisterClass(const platform::CRegistry& registry, const CLSID& clsid,
                              const CATID& category) {
  // The key's existence marks the class as a member of the category; no value is written.
  return FromRegistry(registry.CreateKey(
      kRoot, "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories\\" + GuidToString(category)));
}

HRESULT CategoryUnregisterClass(const platform::CRegistry& registry, const CLSID& clsid,
                                const CATID& category) {
  return DeleteTreeIfThere(
      registry, "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories\\" + GuidToString(category));
}

HRESULT TypeLibRegister(const platform::CRegistry& registry, const TypeLibDescription& library,
                        std::string_view path) {
  const std::string key = TypeLibKey(library) + "\\" + Version(library);
  // No CreateKey comes before these writes, so they depend on SetValue to make the keys on the
  // path. From here hr carries the first failure past the remaining steps.
  HRESULT hr = SetText(registry, key, "", Utf8(library.help));
  if (Succeeded(hr)) hr = SetText(registry, key + "\\FLAGS", "", "0");
  if (Succeeded(hr)) hr = SetText(registry, key + "\\0\\" + kTypeLibPlatform, "", path);
  if (Succeeded(hr)) {
    // The directory keeps its final slash: "/lib/a.tlb" gives "/lib/", and a path without a slash
    // gives an empty text.
    const size_t slash = path.rfind('/');
    hr = SetText(registry, key + "\\HELPDIR", "",
                 slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
  }
  // The automation marshaller of dual interfaces.
  static const std::string kMarshaller = "{00020424-0000-0000-C000-000000000046}";
  for (const TypeDescription& type : library.types) {
    // Also catches a failure from the library's own keys above, so no interface is written after
    // one.
    if (Failed(hr)) break;
    if (!Dual(type)) continue;
    const std::string interfaceKey = "Interface\\" + GuidToString(type.guid);
    hr = SetText(registry, interfaceKey, "", Utf8(type.name));
    if (Succeeded(hr)) hr = SetText(registry, interfaceKey + "\\ProxyStubClsid", "", kMarshaller);
    if (Succeeded(hr)) hr = SetText(registry, interfaceKey + "\\ProxyStubClsid32", "", kMarshaller);
    // Links the interface back to its library; the Version value beside it selects which
    // registered version describes it.
    if (Succeeded(hr)) hr = SetText(registry, interfaceKey + "\\TypeLib", "", GuidToString(library.libid));
    if (Succeeded(hr)) hr = SetText(registry, interfaceKey + "\\TypeLib", "Version", Version(library));
  }
  return hr;
}

HRESULT TypeLibUnregister(const platform::CRegistry& registry, const TypeLibDescription& library) {
  const std::string lib = TypeLibKey(library);
  HRESULT hr = DeleteTreeIfThere(registry, lib + "\\" + Version(library));
  // The library's key goes with its last version.
  std::vector<std::string> versions;
  // A remaining version keeps the library's key, and so does a failed enumeration, which is not
  // reported as an error.
  if (Succeeded(hr) && registry.EnumSubkeys(kRoot, lib, &versions) == platform::kRegistryOk &&
      versions.empty())
    hr = DeleteTreeIfThere(registry, lib);
  for (const TypeDescription& type : library.types) {
    if (Failed(hr)) break;
    if (Dual(type)) hr = DeleteTreeIfThere(registry, "Interface\\" + GuidToString(type.guid));
  }
  return hr;
}

}  // namespace com
