// Self-registration of in-process servers into the suite's registry
// (HKEY_CLASSES_ROOT): a registration script as data, component
// categories, and the registration of a type library from its description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/typeinfo.h"
#include "platform/registry.h"

namespace com {

enum class ScriptRule {
  kCreate,       // written, and removed with everything below it on unregistration
  kNoRemove,     // written; unregistration leaves the key itself
  kForceRemove,  // deleted with everything below it before it is written
};

struct ScriptValue {
  std::string name;  // "" is the key's default value
  std::string value;
};

struct ScriptKey {
  std::string path;  // below HKEY_CLASSES_ROOT, '\'-separated
  ScriptRule rule = ScriptRule::kCreate;
  std::vector<ScriptValue> values;
};

// Writes the keys in order; values are texts (REG_SZ) in which "%MODULE%"
// stands for the module's path. The first failing write is returned.
HRESULT ScriptRegister(const platform::CRegistry& registry, const std::vector<ScriptKey>& script,
                       std::string_view modulePath);
// Removes every key the script created, outermost first: each kCreate or
// kForceRemove key with everything below it, unless a key above it in the
// script goes already. kNoRemove keys stay (what is below them and listed
// goes). Keys that are missing are no failure.
HRESULT ScriptUnregister(const platform::CRegistry& registry, const std::vector<ScriptKey>& script);

// The category with its description for the locale (as the registry
// stores it: a value named by the locale in hexadecimal, "409"), cut to
// 127 characters.
HRESULT CategoryRegister(const platform::CRegistry& registry, const CATID& category, uint32_t locale,
                         std::string_view description);
HRESULT CategoryRegisterClass(const platform::CRegistry& registry, const CLSID& clsid, const CATID& category);
HRESULT CategoryUnregisterClass(const platform::CRegistry& registry, const CLSID& clsid,
                                const CATID& category);

// The type library's registration (TypeLib\{LIBID}\<major.minor>: its help
// string, FLAGS 0, the file in 0\<platform> and HELPDIR) and its dual
// interfaces under Interface\{IID}, marshalled by the automation
// marshaller. The library's file gives the description itself.
HRESULT TypeLibRegister(const platform::CRegistry& registry, const TypeLibDescription& library,
                        std::string_view path);
HRESULT TypeLibUnregister(const platform::CRegistry& registry, const TypeLibDescription& library);

}  // namespace com
