// An in-process server's module: the count of its live objects and of the
// locks its hosts hold (DllCanUnloadNow answers from it), and a class
// factory for a class with a creation function.
#pragma once

#include <atomic>

#include "platform/com/com.h"

namespace com {

void ModuleLock();
void ModuleUnlock();
// S_OK when no object and no lock is alive, else S_FALSE.
HRESULT ModuleCanUnloadNow();
long ModuleLockCount();

// Makes one object, aggregated when outer is given, and queries it for the
// interface; the object counts itself in the module while it lives.
using CreateInstanceProc = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

class CClassFactory final : public IClassFactory {
 public:
  explicit CClassFactory(CreateInstanceProc create) : create_(create) {}

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(int32_t lock) override;

 private:
  CreateInstanceProc create_;
  std::atomic<ULONG> references_{0};
};

// One factory per class lives as long as the module; its references lock
// the module, so a host that holds it keeps the library loaded.
HRESULT ClassFactoryGet(CClassFactory& factory, REFIID iid, void** object);

}  // namespace com
