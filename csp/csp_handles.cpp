/*
 * Keeps the contexts, keys and hashes in one locked set per kind and resolves a handle only by
 * finding it there. Removal makes a handle dead at once, while shares already handed out keep the
 * record's memory. Keys and hashes refer to their context weakly, so they do not keep it alive. A
 * context lookup also takes the context's own lock, if it has one, and checks its session;
 * CspReleaseContextHandle must give that lock back.
 */
#include "csp/csp_handles.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

// The live records of one kind by handle. Lookups hand out a share of the
// record, so a record released on one thread while another still works on
// it goes only when that work ends.
template <typename Record>
class CLiveSet {
 public:
  // prepare fills the record before it is live.
  template <typename Prepare>
  std::shared_ptr<Record> Add(uintptr_t* handle, Prepare prepare) {
    std::shared_ptr<Record> record(new (std::nothrow) Record());
    if (!record) return nullptr;
    // Must come before the record is live: RemoveOwnedBy() on another thread drops records without
    // an owner, so a key given its owner later could vanish in between.
    prepare(*record);
    try {
      std::lock_guard<std::mutex> guard(lock_);
      // The address serves as the handle. It cannot be reused while the set holds the record, so
      // two live records never share one.
      live_.emplace(reinterpret_cast<uintptr_t>(record.get()), record);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    *handle = reinterpret_cast<uintptr_t>(record.get());
    return record;
  }
  std::shared_ptr<Record> Find(uintptr_t handle) {
    if (handle == 0) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = live_.find(handle);
    return it != live_.end() ? it->second : nullptr;
  }
  void Remove(const Record* record) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    live_.erase(reinterpret_cast<uintptr_t>(record));
  }
  // Every record of the context's, and those whose context is gone.
  void RemoveOwnedBy(const CspContext* context) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(live_, [context](const auto& entry) {
      // Empty once the context is gone. OwnedBy() would refuse such a record for every context, so
      // it is swept out here too.
      const std::shared_ptr<CspContext> owner = entry.second->owner.lock();
      return !owner || owner.get() == context;
    });
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.size();
  }

 private:
  std::mutex lock_;
  std::unordered_map<uintptr_t, std::shared_ptr<Record>> live_;
};

// Never destroyed: a host may release a context from its own exit handlers.
CLiveSet<CspContext>& Contexts() {
  static auto* set = new CLiveSet<CspContext>();
  return *set;
}
CLiveSet<CspKey>& Keys() {
  static auto* set = new CLiveSet<CspKey>();
  return *set;
}
CLiveSet<CspHash>& Hashes() {
  static auto* set = new CLiveSet<CspHash>();
  return *set;
}

unsigned long HandleText(const void* record) { return reinterpret_cast<uintptr_t>(record); }

template <typename Record>
std::shared_ptr<Record> OwnedBy(std::shared_ptr<Record> record, const CspContext& context) {
  // An owner that is gone gives null, which never equals the address of a context.
  if (!record || record->owner.lock().get() != &context) return nullptr;
  return record;
}

}  // namespace

bool CCspPin::Set(const char* pin) {
  // The old PIN is wiped even if the copy then fails. pin must not be the text get() gave from
  // this object, since that is freed here.
  Clear();
  if (pin == nullptr) return true;
  // The terminator counts too: "1234" takes 5 bytes, and Clear() wipes all 5.
  const size_t size = std::strlen(pin) + 1;
  text_.reset(new (std::nothrow) char[size]);
  if (!text_) return false;
  std::memcpy(text_.get(), pin, size);
  size_ = size;
  return true;
}

void CCspPin::Clear() {
  if (text_) HelperWipe(text_.get(), size_);
  text_.reset();
  size_ = 0;
}

CspContextRef CspNewContextHandle(HCRYPTPROV* handle, bool withLock) {
  HCRYPTPROV made = 0;
  CspContextRef context = Contexts().Add(&made, [](CspContext&) {});
  if (!context) return nullptr;
  // The record is live already, but its handle is given out only once the lock is in place.
  // Without memory for the lock the record is taken out again and *handle stays as it was.
  if (withLock) {
    context->lock.reset(new (std::nothrow) CCritical());
    if (!context->lock) {
      Contexts().Remove(context.get());
      return nullptr;
    }
  }
  *handle = made;
  Trace("CSP - New context handle 0x%.8lx", HandleText(context.get()));
  return context;
}

void CspDeleteContextHandle(const CspContextRef& context) {
  if (!context) return;
  Trace("CSP - Context handle 0x%.8lx deleted", HandleText(context.get()));
  // Wiped now, because a call holding a share can keep the record for longer. The PINs are wiped
  // when the record itself goes.
  HelperWipe(context->heldPlainText.data(), context->heldPlainText.size());
  context->heldPlainText.clear();
  Keys().RemoveOwnedBy(context.get());
  Hashes().RemoveOwnedBy(context.get());
  Contexts().Remove(context.get());
}

CspContextRef CspGetContextHandle(HCRYPTPROV handle) {
  Trace("CSP - Get context handle 0x%.8lx", static_cast<unsigned long>(handle));
  CspContextRef context = Contexts().Find(handle);
  if (!context) return nullptr;
  // Taken after Find() has let go of the set's lock, so waiting for one busy context does not hold
  // up lookups of the others.
  if (context->lock) context->lock->Lock();
  if (context->slot != 0) {
    CK_SESSION_INFO info{};
    // A session can end behind the context's back, for instance when the token is pulled out. The
    // new one is writable only for a context acquired to create or delete a key set. If opening
    // fails, the context is still returned and no error is set here.
    if (WrapperPkcs11().GetSessionInfo(context->session, &info) != CKR_OK) {
      CK_FLAGS flags = CKF_SERIAL_SESSION;
      if ((context->flags & (capi::CRYPT_NEWKEYSET | capi::CRYPT_DELETEKEYSET)) != 0) flags |= CKF_RW_SESSION;
      CK_SESSION_HANDLE session = 0;
      (void)WrapperPkcs11().OpenSession(context->slot, flags, nullptr, nullptr, &session);
      context->session = session;
    }
  }
  return context;
}

void CspReleaseContextHandle(const CspContextRef& context) {
  if (context && context->lock) context->lock->Unlock();
}

CspKeyRef CspNewKeyHandle(HCRYPTKEY* handle, const CspContextRef& owner) {
  return Keys().Add(handle, [&owner](CspKey& key) { key.owner = owner; });
}

void CspDeleteKeyHandle(const CspKeyRef& key) { Keys().Remove(key.get()); }

CspKeyRef CspGetKeyHandle(HCRYPTKEY handle) { return Keys().Find(handle); }

CspKeyRef CspGetKeyHandleOf(HCRYPTKEY handle, const CspContext& context) {
  return OwnedBy(Keys().Find(handle), context);
}

CspHashRef CspNewHashHandle(HCRYPTHASH* handle, const CspContextRef& owner) {
  CspHashRef hash = Hashes().Add(handle, [&owner](CspHash& made) { made.owner = owner; });
  if (!hash) return nullptr;
  Trace("CSP - New hash handle 0x%.8lx", static_cast<unsigned long>(*handle));
  return hash;
}

void CspDeleteHashHandle(const CspHashRef& hash) {
  if (!hash) return;
  Trace("CSP - Hash handle 0x%.8lx deleted", HandleText(hash.get()));
  Hashes().Remove(hash.get());
}

CspHashRef CspGetHashHandle(HCRYPTHASH handle) {
  Trace("CSP - Get hash handle 0x%.8lx", static_cast<unsigned long>(handle));
  return Hashes().Find(handle);
}

CspHashRef CspGetHashHandleOf(HCRYPTHASH handle, const CspContext& context) {
  // Uses CspGetHashHandle() rather than the set, so this lookup is traced as well.
  return OwnedBy(CspGetHashHandle(handle), context);
}

size_t CspLiveContexts() { return Contexts().size(); }
size_t CspLiveKeys() { return Keys().size(); }
size_t CspLiveHashes() { return Hashes().size(); }
