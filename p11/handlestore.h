// Numeric PKCS #11 handles for sessions and objects. An element removed while
// a call still holds it stays alive (and keeps its handle) until that call
// releases it.
//
// The handles of a store may be many more than the elements it holds at
// once: the cursor hands them out in turn over the whole range, so a handle
// comes back only after every other one of the range was given out, and a
// stale handle answers "invalid" until then instead of naming another
// element.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"

class CHandleStore {
 public:
  CHandleStore() = default;
  virtual ~CHandleStore();
  CHandleStore(const CHandleStore&) = delete;
  CHandleStore& operator=(const CHandleStore&) = delete;

  // Handles first to last for at most capacity elements at a time (0: as
  // many as the range has handles).
  virtual CK_RV Init(CK_ULONG first, CK_ULONG last, size_t capacity = 0);
  virtual CK_RV Add(void* element, CK_ULONG* handle);
  virtual CK_RV RemoveElement(void* element);
  virtual void RemoveHandle(CK_ULONG handle);
  virtual void Clear(bool force);
  // A found element carries one more reference until Release.
  virtual bool Get(CK_ULONG handle, void** element);
  virtual void Release(CK_ULONG handle);
  virtual bool IsValid(CK_ULONG handle);
  // Live elements in handle order; a cursor below the first handle starts at
  // the beginning, the end gives null and a cursor of 0.
  virtual void* Next(CK_ULONG* cursor);
  // Where the search for the next free handle starts; a store that takes
  // over from another one continues from its cursor.
  CK_ULONG NextHandle();
  void ContinueFrom(CK_ULONG handle);

 protected:
  struct Entry {
    void* element = nullptr;
    CK_ULONG handle = 0;  // while it holds an element
    CK_ULONG references = 0;
    bool deleted = false;
  };

  virtual bool HandleToIndex(CK_ULONG handle, size_t* index);
  virtual bool NextFreeHandle(CK_ULONG* handle);
  virtual void DestroyElement(void* element);

  // Marks the entry deleted and destroys it when no call holds it.
  void RemoveEntry(Entry& entry, bool force);
  bool IsLive(const Entry& entry) const { return entry.element != nullptr && !entry.deleted; }
  // The entry a handle of the range maps to (whether it holds that handle
  // or not); null outside the range.
  Entry* EntryOf(CK_ULONG handle);
  // The indices of the live entries in handle order.
  std::vector<size_t> LiveInHandleOrder() const;

  CK_ULONG first_ = 0;
  CK_ULONG last_ = 0;
  CK_ULONG cursor_ = 0;
  size_t count_ = 0;     // entries
  size_t occupied_ = 0;  // entries holding an element
  std::unique_ptr<Entry[]> entries_;
  CCritical lock_;
};

class CAttributes;
class CObject;

class CObjectStore : public CHandleStore {
 public:
  ~CObjectStore() override;

  CK_RV Add(CObject* object, CK_ULONG* handle);
  void RemoveUnused() { Clear(false); }
  // Removes every live object whose one-byte attribute equals value.
  CK_RV RemoveWhere(CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
  // Handles of live objects that match the template and may be read.
  CK_RV Find(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count, unsigned char pinMask,
             bool internal);
  CK_RV FindExactly(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG count,
                    unsigned char pinMask, bool internal);
  bool FindOne(const CAttributes& search, CK_OBJECT_HANDLE* handle);
  // Calls call(const CObject&) on the live object of a handle, which keeps
  // a reference meanwhile; false when there is none.
  template <class Call>
  bool Visit(CK_OBJECT_HANDLE handle, Call&& call) {
    void* element = nullptr;
    if (!Get(handle, &element)) return false;
    call(*static_cast<const CObject*>(element));
    Release(handle);
    return true;
  }

 protected:
  void DestroyElement(void* element) override;
};

class CSession;

class CSessionStore : public CHandleStore {
 public:
  ~CSessionStore() override;

  CK_RV Add(CSession* session, CK_ULONG* handle) { return CHandleStore::Add(session, handle); }
  CK_RV RemoveSlotSessions(CK_SLOT_ID slot);
  bool Next(CK_ULONG* cursor, CSession** session);

 protected:
  void DestroyElement(void* element) override;
};

// A small singly linked list of pointer values; its owner's lock covers it.
class CList {
 public:
  CList() = default;
  ~CList();
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  // The four values of a mechanism record.
  struct Record {
    CK_ULONG a, b, c, d;
  };

  // Appends the value; DeleteAll frees it as the type it was given as.
  template <class T>
  CK_RV Append(T* value) {
    return AppendNode(value, [](void* p) { delete static_cast<T*>(p); });
  }
  CK_RV AppendRecord(CK_ULONG a, CK_ULONG b, CK_ULONG c, CK_ULONG d);
  CK_RV Remove(void* value);
  void Reset();
  void* Next();
  void RemoveAll();
  // Frees the values too, each as the type it was appended as.
  void DeleteAll();

 private:
  struct Node {
    void* value;
    void (*release)(void*);
    Node* next;
  };
  CK_RV AppendNode(void* value, void (*release)(void*));
  Node* head_ = nullptr;
  Node* cursor_ = nullptr;
  bool restart_ = false;
};
