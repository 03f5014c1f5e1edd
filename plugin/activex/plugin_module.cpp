#include "plugin/activex/plugin_module.h"

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "platform/com/module.h"
#include "platform/com/ole.h"
#include "platform/module.h"
#include "plugin/activex/plugin_ctl.h"

using namespace com;

namespace {

constexpr const char* kClassName = "PluginCtl Class";
constexpr uint32_t kLocaleEnglish = 1033;

CClassFactory& Factory() {
  static CClassFactory factory(CPluginCtl::Create);
  return factory;
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

std::string Capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

platform::CRegistry Registry() { return platform::CRegistry(Brand().prefix); }

}  // namespace

std::vector<ScriptKey> PluginRegistrationScript(const std::string& prefix) {
  const std::string brand = Upper(prefix);
  const std::string versioned = brand + ".PluginCtl.1";
  const std::string independent = brand + ".PluginCtl";
  const std::string second = brand + "." + Capitalised(prefix) + "Ctl";
  const std::string clsid = GuidToString(CLSID_PluginCtl);
  const std::string classKey = "CLSID\\" + clsid;
  return {
      {versioned, ScriptRule::kCreate, {{"", kClassName}}},
      {versioned + "\\CLSID", ScriptRule::kCreate, {{"", clsid}}},
      {independent, ScriptRule::kCreate, {{"", kClassName}}},
      {independent + "\\CLSID", ScriptRule::kCreate, {{"", clsid}}},
      {independent + "\\CurVer", ScriptRule::kCreate, {{"", versioned}}},
      {second, ScriptRule::kCreate, {{"", kClassName}}},
      {second + "\\CLSID", ScriptRule::kCreate, {{"", clsid}}},
      {second + "\\CurVer", ScriptRule::kCreate, {{"", versioned}}},
      {"CLSID", ScriptRule::kNoRemove, {}},
      {classKey, ScriptRule::kForceRemove, {{"", kClassName}}},
      {classKey + "\\ProgID", ScriptRule::kCreate, {{"", versioned}}},
      {classKey + "\\VersionIndependentProgID", ScriptRule::kCreate, {{"", independent}}},
      {classKey + "\\Programmable", ScriptRule::kForceRemove, {}},
      {classKey + "\\InprocServer32",
       ScriptRule::kCreate,
       {{"", "%MODULE%"}, {"ThreadingModel", "Apartment"}}},
      {classKey + "\\MiscStatus", ScriptRule::kCreate, {{"", "0"}}},
      {classKey + "\\MiscStatus\\1", ScriptRule::kCreate, {{"", "131473"}}},
      {classKey + "\\TypeLib", ScriptRule::kCreate, {{"", GuidToString(LIBID_PLUGINLib)}}},
  };
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid, REFIID iid,
                                                                            void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!(clsid == CLSID_PluginCtl)) return CLASS_E_CLASSNOTAVAILABLE;
  return ClassFactoryGet(Factory(), iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const platform::CRegistry registry = Registry();
  const std::string path = platform::OwnFilePath();
  HRESULT hr = ScriptRegister(registry, PluginRegistrationScript(Brand().prefix), path);
  if (Succeeded(hr)) hr = TypeLibRegister(registry, PluginTypeLib(), path);
  if (Failed(hr)) {
    Trace("Plugin - Registration failed (0x%08X)", static_cast<unsigned>(hr));
    return hr;
  }
  // The class's membership is registered when its category could be made;
  // the answer is the second category's.
  hr = CategoryRegister(registry, CATID_SafeForScripting, kLocaleEnglish,
                        "Controls that are safely scriptable");
  if (Succeeded(hr)) CategoryRegisterClass(registry, CLSID_PluginCtl, CATID_SafeForScripting);
  hr = CategoryRegister(registry, CATID_SafeForInitializing, kLocaleEnglish,
                        "Controls safely initializable from persistent data");
  if (Succeeded(hr)) CategoryRegisterClass(registry, CLSID_PluginCtl, CATID_SafeForInitializing);
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  const platform::CRegistry registry = Registry();
  HRESULT hr = ScriptUnregister(registry, PluginRegistrationScript(Brand().prefix));
  const HRESULT lib = TypeLibUnregister(registry, PluginTypeLib());
  return Failed(hr) ? hr : lib;
}
