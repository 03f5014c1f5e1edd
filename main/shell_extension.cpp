/*
 * Adds a submenu with encrypt, decrypt, sign and verify to the shell's context menu for a single
 * file, and starts the product's program for the chosen item. ShellRegister writes the registry
 * keys by which the shell finds the library; DllGetClassObject then gives out the factory, which
 * creates the extension object. On that object Initialize keeps the selection, QueryContextMenu
 * reads the file's path from it and adds the items, and InvokeCommand passes the choice to DoMenu.
 * The calls need this order, as each uses what the one before has stored. Factories and extension
 * objects each hold a module lock, which DllCanUnloadNow relies on.
 */
#include "main/shell_extension.h"

#include <sys/stat.h>

#include <memory>
#include <new>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/os.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "main/res/text_ids.h"
#include "platform/com/module.h"
#include "platform/process.h"

// ShellRegister writes this id to the registry and DllGetClassObject compares against it. After a
// change, existing registrations would ask for a class that the library no longer knows.
const com::CLSID CLSID_VrnShellExtension = com::GuidOf("{C71F5E08-2B9D-4C36-A4E1-90D7B3F62C58}");

namespace {

constexpr const char* kApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr uint32_t kItemTexts[] = {MainText::kMenuEncrypt, MainText::kMenuDecrypt, MainText::kMenuSign,
                                   MainText::kMenuVerify};
// Parallel to kItemTexts: the item's offset in the menu indexes both, so they need the same length
// and order.
constexpr const char* kCommandWords[] = {"encrypt", "decrypt", "sign", "verify"};
constexpr size_t kItemCount = std::size(kItemTexts);
// The interface's name for the trace lines of QueryInterface.
const char* InterfaceName(com::REFIID iid) {
  if (iid == com::IID_IUnknown) return "IUnknown";
  if (iid == com::IID_IShellExtInit) return "IShellExtInit";
  if (iid == com::IID_IContextMenu) return "IContextMenu";
  if (iid == com::IID_IContextMenu2) return "IContextMenu2";
  if (iid == com::IID_IContextMenu3) return "IContextMenu3";
  // QueryInterface takes nullptr as an unknown interface, so a name added above also changes what
  // it accepts.
  return nullptr;
}

// The one selected file of the data object; empty for none, several, or a
// data object without a file list.
std::string SelectedFile(com::IDataObject* data) {
  // Asks for the file list in global memory; the index -1 stands for the whole content.
  com::FORMATETC format{com::CF_HDROP, nullptr, com::DVASPECT_CONTENT, -1, com::TYMED_HGLOBAL};
  com::STGMEDIUM medium{com::TYMED_HGLOBAL, nullptr, nullptr};
  // After a failed GetData there is no medium to release.
  if (com::Failed(data->GetData(&format, &medium))) return {};
  std::string path;
  const auto* block = static_cast<const uint8_t*>(com::GlobalLock(medium.hGlobal));
  const size_t size = com::GlobalSize(medium.hGlobal);
  // With two files selected the count is 2, path stays empty and the menu gets no items.
  if (com::DropFilesCount(block, size) == 1) com::DropFilesPath(block, size, 0, &path);
  // Only after the path has been read: block points into the memory that this call gives up.
  com::ReleaseStgMedium(&medium);
  return path;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  // A path that stat cannot read counts as no folder, so its file still gets the menu.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// ---- registration ----

bool ShellRegister(bool install) {
  const std::string clsid = com::GuidToString(CLSID_VrnShellExtension);
  const std::string product = Brand().productName;
  // The handler key goes with everything below it on removal: a name that
  // is no single key would take the other extensions' handlers with it.
  if (product.empty() || product.find('\\') != std::string::npos) {
    Trace("Shell - No handler key for the product name '%s'", product.c_str());
    return false;
  }
  // The "*" key applies to files of every type. For a product called Name, the handler key is
  // *\shellex\ContextMenuHandlers\Name.
  const std::string handler = "*\\shellex\\ContextMenuHandlers\\" + product;
  const std::string classKey = "CLSID\\" + clsid;
  const std::string server = classKey + "\\InprocServer32";
  bool ok = true;
  if (install) {
    char folder[kOSPathSize] = {};
    OSGetInstallDirectory(folder, sizeof folder);
    // Joined as they are, so the separator has to come from one of the two texts.
    const std::string library = std::string(folder) + Brand().mainLibrary;
    ok = RegistrySetString(HKEY_CLASSES_ROOT, handler.c_str(), "", clsid.c_str()) == 0;
    if (ok)
      ok = RegistrySetString(HKEY_CLASSES_ROOT, server.c_str(), "", library.c_str()) == 0 &&
           RegistrySetString(HKEY_CLASSES_ROOT, server.c_str(), "ThreadingModel", "Apartment") == 0;
  } else {
    // A key with subkeys is not deleted: the server's key goes first.
    RegistryDelete(HKEY_CLASSES_ROOT, handler.c_str(), nullptr);
    // The results of the deletions are not looked at, so keys that are already gone do not make a
    // removal fail.
    RegistryDelete(HKEY_CLASSES_ROOT, server.c_str(), nullptr);
    RegistryDelete(HKEY_CLASSES_ROOT, classKey.c_str(), nullptr);
  }
  // Windows NT keeps a list of approved shell extensions, with the class id as the value's name.
  // The outcome here does not change ok.
  if (HelperIsWinNtAtLeast(4, 0)) {
    if (install)
      RegistrySetString(HKEY_LOCAL_MACHINE, kApprovedKey, clsid.c_str(), product.c_str());
    else
      RegistryDelete(HKEY_LOCAL_MACHINE, kApprovedKey, clsid.c_str());
  }
  Trace("Shell - Register %s %s", install ? "install" : "remove", ok ? "OK" : "FAILED");
  return ok;
}

// ---- the class factory ----

CShellExtensionFactory::CShellExtensionFactory() {
  Trace("ShellExtensionFactory - Constructor");
  // Keeps the library loaded as long as this factory lives.
  com::ModuleLock();
}

CShellExtensionFactory::~CShellExtensionFactory() {
  Trace("ShellExtensionFactory - Destructor");
  com::ModuleUnlock();
}

com::HRESULT CShellExtensionFactory::QueryInterface(com::REFIID iid, void** object) {
  Trace("ShellExtensionFactory - QueryInterface ...");
  if (object == nullptr) return com::E_POINTER;
  if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
    *object = static_cast<com::IClassFactory*>(this);
    // The caller gets a reference of its own and has to release it.
    AddRef();
    Trace("ShellExtensionFactory - QueryInterface .. found");
    return com::S_OK;
  }
  *object = nullptr;
  Trace("ShellExtensionFactory - QueryInterface .. failed");
  return com::E_NOINTERFACE;
}

com::ULONG CShellExtensionFactory::AddRef() { return ++references_; }

com::ULONG CShellExtensionFactory::Release() {
  // Kept in a local, because no member may be read after delete this.
  const com::ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

com::HRESULT CShellExtensionFactory::CreateInstance(com::IUnknown* outer, com::REFIID iid, void** object) {
  Trace("ShellExtensionFactory - CreateInstance ...");
  com::HRESULT result;
  if (object == nullptr) {
    result = com::E_POINTER;
  } else if (*object = nullptr; outer != nullptr) {
    // The extension cannot be made part of another COM object.
    result = com::CLASS_E_NOAGGREGATION;
  } else if (auto* extension = new (std::nothrow) CShellExtension; extension == nullptr) {
    result = com::E_OUTOFMEMORY;
  } else {
    // An object nobody takes goes at once.
    extension->AddRef();
    // The reference taken above keeps the object alive during this call. On success the caller's
    // reference outlasts the Release below; on failure that Release deletes the object.
    result = extension->QueryInterface(iid, object);
    extension->Release();
  }
  Trace("ShellExtensionFactory - CreateInstance ... (0x%.8X)", static_cast<uint32_t>(result));
  return result;
}

com::HRESULT CShellExtensionFactory::LockServer(int32_t) { return com::S_OK; }

// ---- the extension object ----

CShellExtension::CShellExtension() {
  Trace("ShellExtension - Constructor");
  com::ModuleLock();
}

CShellExtension::~CShellExtension() {
  Trace("ShellExtension - Destructor ...");
  if (data_ != nullptr) data_->Release();
  data_ = nullptr;
  path_.clear();
  Trace("ShellExtension - Destructor ... done");
  // Last, because once the count is down the library may be unloaded.
  com::ModuleUnlock();
}

com::HRESULT CShellExtension::QueryInterface(com::REFIID iid, void** object) {
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  const char* name = InterfaceName(iid);
  if (name == nullptr) {
    Trace("ShellExtension - Query interface failed: %s", com::GuidToString(iid).c_str());
    return com::E_NOINTERFACE;
  }
  // Named only for the trace and then refused; the shell can still use plain IContextMenu.
  if (iid == com::IID_IContextMenu2 || iid == com::IID_IContextMenu3) {
    Trace("ShellExtension - QueryInterface %s (not implemented)", name);
    return com::E_NOINTERFACE;
  }
  Trace("ShellExtension - QueryInterface %s", name);
  // The two interfaces are separate bases with their own pointers, so each needs its cast.
  // IUnknown takes the second branch and so gives the same pointer each time, as COM's identity
  // rule demands.
  if (iid == com::IID_IContextMenu)
    *object = static_cast<com::IContextMenu*>(this);
  else
    *object = static_cast<com::IShellExtInit*>(this);
  AddRef();
  return com::S_OK;
}

com::ULONG CShellExtension::AddRef() { return ++references_; }

com::ULONG CShellExtension::Release() {
  const com::ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

com::HRESULT CShellExtension::Initialize(const void*, com::IDataObject* data, void*) {
  Trace("ShellExtension - Initialize context menu ...");
  // The new reference comes before the old one is released, so passing the same object again
  // cannot destroy it in between. A null data object just clears the selection.
  if (data != nullptr) data->AddRef();
  if (data_ != nullptr) data_->Release();
  data_ = data;
  Trace("ShellExtension - Initialize context menu ... done");
  return com::S_OK;
}

com::HRESULT CShellExtension::QueryContextMenu(com::HMENU menu, uint32_t index, uint32_t firstId, uint32_t,
                                               uint32_t flags) {
  Trace("ShellExtension - QueryContextMenu ...");
  Trace("ShellExtension - Flags 0x%.8X", flags);
  uint32_t used = 0;
  // With CMF_DEFAULTONLY the shell wants nothing but the default item, and this menu offers none.
  if ((flags & com::CMF_DEFAULTONLY) == 0 && menu != nullptr && data_ != nullptr) {
    // Before the first separator from the index on, else at the end.
    size_t position = index;
    while (position < menu->Count() && menu->Item(position)->type != com::MFT_SEPARATOR) ++position;
    std::string path = SelectedFile(data_);
    if (!path.empty() && !IsFolder(path)) {
      path_ = std::move(path);
      auto popup = std::make_unique<com::CMenu>();
      // With firstId 100 the items get the ids 100 to 103, in the order of kItemTexts.
      for (uint32_t item = 0; item < kItemCount; ++item)
        popup->InsertString(item, firstId + item, LanguageText(kItemTexts[item]));
      menu->InsertPopup(position, Brand().productName, std::move(popup));
      used = kItemCount;
    }
  }
  Trace("ShellExtension - QueryContextMenu ... done");
  // The shell expects the highest id offset used plus one: 4 with the items added, 0 when nothing
  // was.
  return static_cast<com::HRESULT>(used);
}

com::HRESULT CShellExtension::InvokeCommand(com::CMINVOKECOMMANDINFO* info) {
  Trace("ShellExtension - InvokeCommand ...");
  // lpVerb holds either a pointer to a verb's name or a small number; only the number is taken.
  if (info == nullptr || !com::IsIntResource(info->lpVerb)) {
    Trace("ShellExtension - InvokeCommand ... done");
    return com::E_INVALIDARG;
  }
  // The number is the offset from firstId, not the menu id: 2 is sign, whatever firstId was.
  DoMenu(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->lpVerb)));
  Trace("ShellExtension - InvokeCommand ... done");
  return com::S_OK;
}

com::HRESULT CShellExtension::GetCommandString(uintptr_t, uint32_t, uint32_t*, char*, uint32_t) {
  Trace("ShellExtension - GetCommandString");
  return com::S_OK;
}

com::HRESULT CShellExtension::DoMenu(uint32_t item) {
  Trace("ShellExtension - DoMenu ...");
  Trace("ShellExtension - Command %u (%s)", item, path_.c_str());
  // Offsets from 4 up, or a call before QueryContextMenu has stored a path, start nothing and
  // still return S_OK.
  if (item < kItemCount && !path_.empty()) {
    // Offset 1 with C:\a.txt gives the two arguments "-decrypt" and "C:\a.txt".
    const std::vector<std::string> arguments = {std::string("-") + kCommandWords[item], path_};
    Trace("ShellExtension - DoMenu command: %s", platform::JoinCommandText(arguments).c_str());
    const BrandInfo brand = Brand();
    std::string program = HelperSiblingPath(brand.adminProgram.c_str());
    // The host program steps in when no path was found for the admin program.
    if (program.empty()) program = HelperSiblingPath(brand.hostProgram.c_str());
    platform::CProcess process;
    // A failed start shows only in the trace; the shell still gets S_OK.
    if (program.empty() || !process.Start(program, arguments))
      Trace("ShellExtension - Failed to start '%s'", program.c_str());
    process.Release();
  }
  Trace("ShellExtension - DoMenu ... done");
  return com::S_OK;
}

// ---- the exports ----

extern "C" com::HRESULT DllGetClassObject(const com::CLSID& clsid, com::REFIID iid, void** object) {
  Trace("Shell - DllGetClassObject ...");
  Trace("Shell - CLSID: %s", com::GuidToString(clsid).c_str());
  com::HRESULT result;
  if (object == nullptr) {
    result = com::E_POINTER;
  } else if (*object = nullptr; !(clsid == CLSID_VrnShellExtension)) {
    result = com::CLASS_E_CLASSNOTAVAILABLE;
  } else if (auto* factory = new (std::nothrow) CShellExtensionFactory; factory == nullptr) {
    result = com::E_OUTOFMEMORY;
  } else {
    factory->AddRef();
    // Same pattern as in CreateInstance: if the interface is refused, the Release below deletes
    // the factory.
    result = factory->QueryInterface(iid, object);
    factory->Release();
  }
  Trace("Shell - DllGetClassObject ... (%d)", result);
  return result;
}

extern "C" com::HRESULT DllCanUnloadNow() {
  Trace("Shell - DllCanUnloadNow ...");
  Trace("Shell - Count: %ld", com::ModuleLockCount());
  // Each living factory and extension object counts as one lock, so the library stays loaded while
  // the shell still holds one of them.
  const com::HRESULT result = com::ModuleCanUnloadNow();
  Trace("Shell - DllCanUnloadNow ... (%d)", result);
  return result;
}
