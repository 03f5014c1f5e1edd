/*
 * Keeps sessions and objects in a fixed array of entries, where a handle's place follows from
 * arithmetic and the handle stored in the entry tells whether it is still current. Get and Release
 * count the calls using an element, and removal only marks an entry until that count is zero. The
 * object and session stores add typed access, and their DestroyElement decides how an element is
 * deleted. The protected helpers take no lock and rely on their callers holding lock_. The list at
 * the end is separate: it remembers for each value how to delete it.
 */
#include "p11/handlestore.h"

#include <algorithm>
#include <new>

#include "p11/object.h"
#include "p11/session.h"

CHandleStore::~CHandleStore() {
  // Derived stores clear themselves first, while their DestroyElement exists.
  CCriticalGuard guard(lock_);
  // Frees the entry array but not the elements: from a base destructor a virtual call would reach
  // only the empty DestroyElement below.
  entries_.reset();
}

// Elements must be cleared before a second Init, since reset frees the entries and not what they
// point to.
CK_RV CHandleStore::Init(CK_ULONG first, CK_ULONG last, size_t capacity) {
  CCriticalGuard guard(lock_);
  entries_.reset();
  // Zeroed before the checks, so a failed Init leaves a store without entries, in which lookups
  // find nothing and Add fails.
  first_ = last_ = cursor_ = 0;
  count_ = occupied_ = 0;
  if (last < first) return CKR_ARGUMENTS_BAD;
  // One less than the number of handles, because the full count would wrap to 0 for a range
  // covering the whole of CK_ULONG.
  const CK_ULONG span = last - first;  // handles less one
  // More entries than handles would be useless. For handles 1 to 10, span is 9, so a capacity of 0
  // or 50 becomes 10, while 10 or less stays.
  if (capacity == 0 || capacity - 1 > span) {
    // Keeps span + 1 from wrapping and the array's size in bytes within CK_ULONG.
    if (span >= CK_ULONG(-1) / sizeof(Entry)) return CKR_HOST_MEMORY;
    capacity = static_cast<size_t>(span) + 1;
  }
  entries_.reset(new (std::nothrow) Entry[capacity]);
  if (!entries_) return CKR_HOST_MEMORY;
  first_ = first;
  last_ = last;
  cursor_ = first;
  count_ = capacity;
  return CKR_OK;
}

// With handles 1 to 100 and 10 entries, handle 23 maps to entry (23 - 1) % 10 = 2, as do 3 and 13.
// Callers must therefore compare entry->handle before they take the element as theirs.
CHandleStore::Entry* CHandleStore::EntryOf(CK_ULONG handle) {
  if (count_ == 0 || handle < first_ || handle > last_) return nullptr;
  return &entries_[static_cast<size_t>((handle - first_) % count_)];
}

bool CHandleStore::HandleToIndex(CK_ULONG handle, size_t* index) {
  const Entry* entry = EntryOf(handle);
  if (entry == nullptr) return false;
  *index = static_cast<size_t>(entry - entries_.get());
  // The index is already written here, so only the result tells whether it counts. A stale handle
  // fails the comparison once its entry holds another one, and an entry marked deleted fails
  // IsLive.
  return IsLive(*entry) && entry->handle == handle;
}

// Consecutive handles map to consecutive entries, so with a free entry the
// search meets it within two rounds of the entries (one may be cut short
// where the range wraps).
bool CHandleStore::NextFreeHandle(CK_ULONG* handle) {
  // Entries marked deleted but still referenced count as occupied, so they use up capacity until
  // their last Release.
  if (count_ == 0 || occupied_ >= count_) return false;
  CK_ULONG candidate = cursor_;
  // With handles 1 to 10, 4 entries and only entry 3 free, a search from 9 visits entries 0, 1, 0,
  // 1, 2, 3. That is six steps, more than count_ but within twice count_.
  for (size_t tried = 0; tried < 2 * count_; ++tried) {
    if (EntryOf(candidate)->element == nullptr) {
      *handle = candidate;
      // Moving past the handle just given delays its reuse. The test against last_ comes before
      // the addition, which could overflow at the largest CK_ULONG.
      cursor_ = candidate == last_ ? first_ : candidate + 1;
      return true;
    }
    candidate = candidate == last_ ? first_ : candidate + 1;
  }
  return false;
}

CK_ULONG CHandleStore::NextHandle() {
  CCriticalGuard guard(lock_);
  return cursor_;
}

void CHandleStore::ContinueFrom(CK_ULONG handle) {
  CCriticalGuard guard(lock_);
  // A handle outside the range is ignored, because NextFreeHandle uses EntryOf(cursor_) without a
  // null test.
  if (count_ > 0 && handle >= first_ && handle <= last_) cursor_ = handle;
}

// The store takes over the element only on success; after an error it still belongs to the caller.
// Adding takes no reference, so a removal may destroy the element at once.
CK_RV CHandleStore::Add(void* element, CK_ULONG* handle) {
  if (element == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  CK_ULONG found = 0;
  if (!NextFreeHandle(&found)) return CKR_HOST_MEMORY;
  Entry& entry = *EntryOf(found);
  entry.element = element;
  entry.handle = found;
  entry.references = 0;
  entry.deleted = false;
  ++occupied_;
  if (handle != nullptr) *handle = found;
  return CKR_OK;
}

void CHandleStore::DestroyElement(void*) {}

void CHandleStore::RemoveEntry(Entry& entry, bool force) {
  entry.deleted = true;
  // With force the element goes even while calls hold it, so the caller must know that none still
  // uses it. Their later Release finds the entry empty and does nothing.
  if (entry.references == 0 || force) {
    void* element = entry.element;
    // The entry is emptied before the element is destroyed, so it never points to a deleted
    // element.
    entry = Entry{};
    --occupied_;
    DestroyElement(element);
  }
}

CK_RV CHandleStore::RemoveElement(void* element) {
  CCriticalGuard guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    // Free entries hold null, so a null argument would otherwise match one of them. Skipping
    // deleted entries makes a second removal of the same element report an invalid handle.
    if (element != nullptr && entries_[i].element == element && !entries_[i].deleted) {
      RemoveEntry(entries_[i], false);
      return CKR_OK;
    }
  }
  return CKR_OBJECT_HANDLE_INVALID;
}

void CHandleStore::RemoveHandle(CK_ULONG handle) {
  CCriticalGuard guard(lock_);
  size_t index = 0;
  if (HandleToIndex(handle, &index)) RemoveEntry(entries_[index], false);
}

void CHandleStore::Clear(bool force) {
  CCriticalGuard guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    // Tests the element and not IsLive, so that force also destroys entries already marked deleted
    // and waiting for a Release.
    if (entries_[i].element != nullptr) RemoveEntry(entries_[i], force);
  }
}

bool CHandleStore::Get(CK_ULONG handle, void** element) {
  CCriticalGuard guard(lock_);
  size_t index = 0;
  if (!HandleToIndex(handle, &index)) {
    if (element != nullptr) *element = nullptr;
    return false;
  }
  // Counted under the same lock as the lookup, so no removal can come between them. Each
  // successful Get needs one Release, even when element is null.
  ++entries_[index].references;
  if (element != nullptr) *element = entries_[index].element;
  return true;
}

void CHandleStore::Release(CK_ULONG handle) {
  CCriticalGuard guard(lock_);
  Entry* entry = EntryOf(handle);
  // HandleToIndex would refuse a deleted entry, yet that is the one whose last Release must still
  // arrive here to destroy it.
  if (entry == nullptr || entry->element == nullptr || entry->handle != handle) return;
  if (entry->references > 0) --entry->references;
  if (entry->deleted && entry->references == 0) RemoveEntry(*entry, false);
}

bool CHandleStore::IsValid(CK_ULONG handle) {
  CCriticalGuard guard(lock_);
  size_t index = 0;
  return HandleToIndex(handle, &index);
}

void* CHandleStore::Next(CK_ULONG* cursor) {
  CCriticalGuard guard(lock_);
  if (cursor == nullptr) return nullptr;
  const Entry* next = nullptr;
  // The handles of the next count_ map to distinct entries: the first of
  // them that an entry holds is the next one, found in a few steps when the
  // handles lie close together, as they mostly do. Beyond them, a scan.
  if (count_ > 0) {
    // Starts just after the cursor, which need not be a live handle itself: a loop may go on after
    // removing the element it was given.
    const CK_ULONG from = *cursor < first_ ? first_ : *cursor + 1;
    // The test handle >= from ends the loop if ++handle wraps around at the largest CK_ULONG.
    for (CK_ULONG handle = from, k = 0; k < count_ && handle >= from && handle <= last_; ++handle, ++k) {
      const Entry* entry = EntryOf(handle);
      if (entry == nullptr) break;
      if (IsLive(*entry) && entry->handle == handle) {
        *cursor = handle;
        return entry->element;
      }
    }
  }
  // Takes the smallest live handle above the cursor. With 10 entries and cursor 5, the loop above
  // tried 6 to 15; a live handle 40 is found only here.
  for (size_t i = 0; i < count_; ++i) {
    const Entry& entry = entries_[i];
    if (IsLive(entry) && (*cursor < first_ || entry.handle > *cursor) &&
        (next == nullptr || entry.handle < next->handle)) {
      next = &entry;
    }
  }
  *cursor = next != nullptr ? next->handle : 0;
  return next != nullptr ? next->element : nullptr;
}

std::vector<size_t> CHandleStore::LiveInHandleOrder() const {
  std::vector<size_t> live;
  live.reserve(occupied_);
  for (size_t i = 0; i < count_; ++i) {
    if (IsLive(entries_[i])) live.push_back(i);
  }
  // Entry order is not handle order: with 10 entries for handles from 1, handle 11 sits in entry
  // 0, before handle 2 in entry 1.
  std::sort(live.begin(), live.end(),
            [this](size_t a, size_t b) { return entries_[a].handle < entries_[b].handle; });
  return live;
}

// ---- object store ------------------------------------------------------------

CObjectStore::~CObjectStore() { RemoveUnused(); }

void CObjectStore::DestroyElement(void* element) { delete static_cast<CObject*>(element); }

// Taking a CObject* hides the void* version, so the casts back from void* in this class get the
// type they expect.
CK_RV CObjectStore::Add(CObject* object, CK_ULONG* handle) { return CHandleStore::Add(object, handle); }

CK_RV CObjectStore::RemoveWhere(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) {
  CCriticalGuard guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    if (!IsLive(entries_[i])) continue;
    auto* object = static_cast<CObject*>(entries_[i].element);
    CK_BBOOL stored = 0;
    // Objects without the attribute make GetBool fail and stay. Objects in use are only marked and
    // go with their last Release.
    if (object->GetBool(type, &stored) == CKR_OK && stored == value) RemoveEntry(entries_[i], false);
  }
  return CKR_OK;
}

CK_RV CObjectStore::Find(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count,
                         unsigned char pinMask, bool internal) {
  if (count == nullptr || (*count > 0 && handles == nullptr)) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  CK_ULONG found = 0;
  for (size_t i : LiveInHandleOrder()) {
    // On entry *count is the room in handles, and the search stops when it is full, so a full
    // result may not be complete.
    if (found >= *count) break;
    auto* object = static_cast<CObject*>(entries_[i].element);
    if (object->Matches(search) && object->MayRead(pinMask, internal)) handles[found++] = entries_[i].handle;
  }
  *count = found;
  return CKR_OK;
}

CK_RV CObjectStore::FindExactly(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG count,
                                unsigned char pinMask, bool internal) {
  // Find overwrites its count with the number found, so a copy goes in and count stays for the
  // comparison.
  CK_ULONG found = count;
  CK_RV rv = Find(search, handles, &found, pinMask, internal);
  if (rv != CKR_OK) return rv;
  return found < count ? CKR_DEVICE_ERROR : CKR_OK;
}

bool CObjectStore::FindOne(const CAttributes& search, CK_OBJECT_HANDLE* handle) {
  // The mask 0xFF with internal set passes CObject::MayRead whatever the access word, so only the
  // template decides. The lowest matching handle wins.
  return FindExactly(search, handle, 1, 0xFF, true) == CKR_OK;
}

// ---- session store -------------------------------------------------------------

CSessionStore::~CSessionStore() { Clear(true); }

void CSessionStore::DestroyElement(void* element) { delete static_cast<CSession*>(element); }

CK_RV CSessionStore::RemoveSlotSessions(CK_SLOT_ID slot) {
  CCriticalGuard guard(lock_);
  for (size_t i = 0; i < count_; ++i) {
    if (IsLive(entries_[i]) && static_cast<CSession*>(entries_[i].element)->GetSlotId() == slot) {
      // A session in use by a call, perhaps the one closing the slot, survives until that call
      // releases it.
      RemoveEntry(entries_[i], false);
    }
  }
  return CKR_OK;
}

bool CSessionStore::Next(CK_ULONG* cursor, CSession** session) {
  void* element = CHandleStore::Next(cursor);
  if (session != nullptr) *session = static_cast<CSession*>(element);
  return element != nullptr;
}

// ---- list ------------------------------------------------------------------------

CList::~CList() { RemoveAll(); }

CK_RV CList::AppendNode(void* value, void (*release)(void*)) {
  auto* node = new (std::nothrow) Node{value, release, nullptr};
  if (node == nullptr) return CKR_HOST_MEMORY;
  // Following the links instead of the nodes makes an empty list no special case, as tail then is
  // &head_ itself.
  Node** tail = &head_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return CKR_OK;
}

CK_RV CList::AppendRecord(CK_ULONG a, CK_ULONG b, CK_ULONG c, CK_ULONG d) {
  auto* record = new (std::nothrow) Record{a, b, c, d};
  if (record == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = Append(record);
  // A failed Append has not taken over the record, so it is freed here.
  if (rv != CKR_OK) delete record;
  return rv;
}

CK_RV CList::Remove(void* value) {
  for (Node** link = &head_; *link != nullptr; link = &(*link)->next) {
    if ((*link)->value == value) {
      Node* node = *link;
      // Keeps the cursor off the node about to be deleted.
      if (cursor_ == node) cursor_ = node->next;
      *link = node->next;
      delete node;
      // The next call of Next starts again at the head, so a loop that removes values meets the
      // remaining earlier ones again. The value itself is not freed.
      restart_ = true;
      return CKR_OK;
    }
  }
  return CKR_DEVICE_ERROR;
}

void CList::Reset() {
  cursor_ = head_;
  restart_ = false;
}

// Appending does not set the cursor, so a new list needs Reset before its first Next. A stored
// null value looks like the end.
void* CList::Next() {
  if (restart_) Reset();
  if (cursor_ == nullptr) return nullptr;
  void* value = cursor_->value;
  cursor_ = cursor_->next;
  return value;
}

// Frees only the nodes; the values stay with whoever owns them.
void CList::RemoveAll() {
  while (head_ != nullptr) {
    Node* next = head_->next;
    delete head_;
    head_ = next;
  }
  cursor_ = nullptr;
  restart_ = false;
}

void CList::DeleteAll() {
  // The values go first, while the nodes still hold their release functions. A value must not be
  // in the list twice, or it would be freed twice.
  for (Node* node = head_; node != nullptr; node = node->next) node->release(node->value);
  RemoveAll();
}
