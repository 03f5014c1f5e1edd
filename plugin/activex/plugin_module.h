// The control's COM server: its class object, the module's unload answer
// and the self-registration of the class, its type library and
// its component categories in HKEY_CLASSES_ROOT.
#pragma once

#include <string>
#include <vector>

#include "platform/com/registrar.h"

// The registration script for the brand's prefix ("VRN.PluginCtl.1" ...);
// "%MODULE%" stands for the library's path.
std::vector<com::ScriptKey> PluginRegistrationScript(const std::string& prefix);

extern "C" {
com::HRESULT DllGetClassObject(const com::CLSID& clsid, com::REFIID iid, void** object);
com::HRESULT DllCanUnloadNow();
com::HRESULT DllRegisterServer();
com::HRESULT DllUnregisterServer();
}
