/*
 * Keeps one atomic count that decides whether the module may unload, and implements the class
 * factory on top of it. Factory references and LockServer calls both feed that count.
 */
#include "platform/com/module.h"

namespace com {
namespace {

std::atomic<long> g_locks{0};

}  // namespace

void ModuleLock() { ++g_locks; }
void ModuleUnlock() { --g_locks; }
HRESULT ModuleCanUnloadNow() { return g_locks.load() == 0 ? S_OK : S_FALSE; }
long ModuleLockCount() { return g_locks.load(); }

HRESULT CClassFactory::QueryInterface(REFIID iid, void** object) {
  return QueryOneInterface<IClassFactory>(this, iid, IID_IClassFactory, object);
}

ULONG CClassFactory::AddRef() {
  // The module is locked before the reference is counted, and Release undoes this in reverse, so a
  // counted reference always has its lock.
  ModuleLock();
  return ++references_;
}

ULONG CClassFactory::Release() {
  const ULONG left = --references_;
  ModuleUnlock();
  // Nothing is deleted at zero, as the factory lives as long as the module.
  return left;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // An aggregated object hands its outer object only its own IUnknown.
  if (outer != nullptr && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return create_(outer, iid, object);
}

HRESULT CClassFactory::LockServer(int32_t lock) {
  if (lock != 0)
    ModuleLock();
  else
    ModuleUnlock();
  return S_OK;
}

HRESULT ClassFactoryGet(CClassFactory& factory, REFIID iid, void** object) {
  return factory.QueryInterface(iid, object);
}

}  // namespace com
