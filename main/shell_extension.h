// The file manager's context-menu extension: the main library as an
// in-process COM server whose one class adds a submenu (titled with the
// product name: encrypt, decrypt, sign, verify) for a single selected file,
// each item starting the administration program on that file; and its
// registration in the suite's registry.
#pragma once

#include <atomic>
#include <string>

#include "platform/com/com.h"
#include "platform/com/shell.h"

// The extension's class.
extern const com::CLSID CLSID_VrnShellExtension;

// Writes (install) or removes the handler key, the class key and the
// approval value. False when the handler or the class key cannot be
// written, or when the product name cannot name a handler key (empty or
// holding '\'): then nothing is written or removed.
bool ShellRegister(bool install);

class CShellExtensionFactory final : public com::IClassFactory {
 public:
  CShellExtensionFactory();
  ~CShellExtensionFactory();

  com::HRESULT QueryInterface(com::REFIID iid, void** object) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;
  com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID iid, void** object) override;
  com::HRESULT LockServer(int32_t lock) override;

 private:
  std::atomic<com::ULONG> references_{0};
};

// IShellExtInit is the object's primary interface; IContextMenu a second
// one on the same object, whose IUnknown calls act on the object.
class CShellExtension final : public com::IShellExtInit, public com::IContextMenu {
 public:
  CShellExtension();
  ~CShellExtension();

  com::HRESULT QueryInterface(com::REFIID iid, void** object) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;
  com::HRESULT Initialize(const void* folder, com::IDataObject* data, void* key) override;
  com::HRESULT QueryContextMenu(com::HMENU menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                uint32_t flags) override;
  com::HRESULT InvokeCommand(com::CMINVOKECOMMANDINFO* info) override;
  com::HRESULT GetCommandString(uintptr_t command, uint32_t type, uint32_t* reserved, char* name,
                                uint32_t size) override;
  // Starts the administration program with the item's option and the path
  // as two arguments of their own (no shell, no quoting to break out of).
  com::HRESULT DoMenu(uint32_t item);

 private:
  std::atomic<com::ULONG> references_{0};
  com::IDataObject* data_ = nullptr;
  std::string path_;
};

// The server's exports.
extern "C" com::HRESULT DllGetClassObject(const com::CLSID& clsid, com::REFIID iid, void** object);
extern "C" com::HRESULT DllCanUnloadNow();
