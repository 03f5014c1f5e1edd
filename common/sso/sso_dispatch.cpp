/*
 * Serves single-sign-on commands by unpacking a payload, calling the PKCS #11 module and writing
 * the results back into the same payload. SsoDispatch finds the command's row in kCommands and
 * gives its handler a CArgs, whose cursor hands out the fields in order. A handler first takes its
 * input and the places for its output, then checks ok() once, and only then calls the module. The
 * order of the reads is therefore the wire format, and a changed order breaks the clients.
 * Handlers for entries of the same shape are templates over the member of the function list.
 */
#include "common/sso/sso_dispatch.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/base/helper.h"
#include "common/sso/sso_codec.h"

namespace {

constexpr size_t kLabelLength = 32;

// Reads the payload's fields in order; the first field that does not fit
// fails the command.
class CArgs {
 public:
  // Keeps a reference to the server and pointers into the payload, so both must outlive the
  // handler's call.
  CArgs(const SsoServer& server, uint8_t* payload, size_t size) : server_(server), cursor_(payload, size) {}

  const SsoServer& server() const { return server_; }
  CK_FUNCTION_LIST_PTR f() const { return server_.functions; }
  // A failed read keeps the cursor failed, so one check after the last field covers the fields
  // before it as well.
  bool ok() const { return cursor_.ok(); }

  // Gives 0 when the field is missing, which is also a valid value; only ok() tells the two apart.
  CK_ULONG Word() {
    uint32_t v = 0;
    cursor_.U32(&v);
    return v;
  }
  CK_BBOOL Byte() {
    uint8_t v = 0;
    cursor_.U8(&v);
    return v;
  }
  // A field the server fills in.
  uint8_t* Out(size_t length) { return cursor_.Field(length); }
  // A length, then that many bytes.
  uint8_t* Counted(CK_ULONG* length) {
    *length = Word();
    // When the bytes do not fit, the result is null while *length keeps the number the client
    // sent, so the pair must not be used before ok() is checked.
    return cursor_.Field(*length);
  }
  // The 12-byte mechanism record; its parameter never travels, so one with a
  // parameter length is refused (a pointer of the client's is nothing here).
  bool Mechanism(CK_MECHANISM* m, bool withParameter) {
    // The record is three words: type, the place of the client's pointer, which is read and
    // dropped, and the parameter length. With withParameter the parameter bytes follow the record
    // directly.
    m->mechanism = Word();
    Word();
    m->ulParameterLen = Word();
    m->pParameter = withParameter ? cursor_.Field(m->ulParameterLen) : nullptr;
    // An empty field still yields a pointer into the payload; a mechanism without a parameter is
    // given null instead.
    if (withParameter && m->ulParameterLen == 0) m->pParameter = nullptr;
    // False only where no parameter may come but a length was given. The handler answers that
    // after its ok() check, so a short payload is reported first.
    return withParameter || m->ulParameterLen == 0;
  }
  // An output length word and its room; a length with its top bits set asks
  // for the size only.
  struct Output {
    uint8_t* lengthField = nullptr;
    CK_BYTE_PTR buffer = nullptr;
    CK_ULONG length = 0;
  };
  Output Room() {
    Output o;
    // The place of the length word is kept, as the length the module reports goes back into it.
    o.lengthField = cursor_.Field(4);
    if (o.lengthField == nullptr) return o;
    uint32_t length = SsoLoad32(o.lengthField);
    // With 0x100 the next 256 bytes become the buffer. With 0xF0000000 the buffer stays null and
    // the length 0, which PKCS #11 takes as a question for the size.
    if ((length & kSsoNoValue) == 0) {
      o.buffer = cursor_.Field(length);
      o.length = length;
    }
    return o;
  }
  // A template: its size, then the flat bytes.
  struct Template {
    uint8_t* sizeField = nullptr;
    uint8_t* flat = nullptr;
    size_t size = 0;
    CK_ATTRIBUTE attributes[kSsoTemplateLimit] = {};
    CK_ULONG count = 0;
  };
  // The attributes end up pointing into the payload, so what the module writes to a value lands
  // there. GetAttributeValue relies on this and on the kept size field.
  CK_RV ReadTemplate(Template* t) {
    t->sizeField = cursor_.Field(4);
    if (t->sizeField == nullptr) return CKR_ARGUMENTS_BAD;
    t->size = SsoLoad32(t->sizeField);
    t->flat = cursor_.Field(t->size);
    if (t->flat == nullptr) return CKR_ARGUMENTS_BAD;
    // Goes in as the room of the array and comes back as the number found; a 33rd attribute is
    // refused with CKR_ARGUMENTS_BAD.
    t->count = kSsoTemplateLimit;
    return WrapperConvertToTemplate(t->flat, t->size, t->attributes, &t->count);
  }

 private:
  const SsoServer& server_;
  CSsoCursor cursor_;
};

// A value wider than 32 bits goes out as 0xFFFFFFFF, not cut to its low half.
void PutWord(uint8_t* field, CK_ULONG value) { SsoStore32(field, SsoWireUlong(value)); }

// A PIN leaves the block as soon as the module has it.
class CWipeAfter {
 public:
  // A PIN that did not fit comes as null with the client's length still set; the length is dropped
  // so that the destructor does not wipe from null.
  CWipeAfter(uint8_t* at, CK_ULONG length) : at_(at), length_(at != nullptr ? length : 0) {}
  ~CWipeAfter() { HelperWipe(at_, length_); }
  CWipeAfter(const CWipeAfter&) = delete;
  CWipeAfter& operator=(const CWipeAfter&) = delete;

 private:
  uint8_t* at_;
  CK_ULONG length_;
};

// For handlers whose parameter is called a. It comes before the fields are read, so a missing
// module or entry answers CKR_GENERAL_ERROR even for a malformed payload.
#define VRN_SSO_NEED(name) \
  if (a.f() == nullptr || a.f()->C_##name == nullptr) return CKR_GENERAL_ERROR

// ---- the handlers ----

using Handler = CK_RV (*)(CArgs& a);

CK_RV Attach(CArgs& a) {
  CK_ULONG pid = a.Word();
  // A short payload answers CKR_ARGUMENTS_BAD, a server without this callback CKR_GENERAL_ERROR.
  if (!a.ok() || a.server().attach == nullptr) return a.ok() ? CKR_GENERAL_ERROR : CKR_ARGUMENTS_BAD;
  return a.server().attach(a.server().context, static_cast<uint32_t>(pid));
}

CK_RV Detach(CArgs& a) {
  CK_ULONG pid = a.Word();
  if (!a.ok() || a.server().detach == nullptr) return a.ok() ? CKR_GENERAL_ERROR : CKR_ARGUMENTS_BAD;
  return a.server().detach(a.server().context, static_cast<uint32_t>(pid));
}

CK_RV Reinitialize(CArgs& a) {
  return a.server().reinitialize != nullptr ? a.server().reinitialize(a.server().context) : CKR_GENERAL_ERROR;
}

CK_RV GetInfo(CArgs& a) {
  VRN_SSO_NEED(GetInfo);
  uint8_t* out = a.Out(kSsoInfoSize);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_INFO info{};
  CK_RV rv = a.f()->C_GetInfo(&info);
  // The structure is filled locally and encoded only on success, so the module's own layout never
  // reaches the payload and a failure leaves the field as it came.
  if (rv == CKR_OK) SsoEncodeInfo(info, out);
  return rv;
}

CK_RV GetSlotList(CArgs& a) {
  VRN_SSO_NEED(GetSlotList);
  CK_BBOOL present = a.Byte();
  uint8_t* countField = a.Out(4);
  // The room for the ids has a fixed size whatever count the client sends, so the payload must
  // hold it in full.
  uint8_t* ids = a.Out(4 * kSsoSlotListCapacity);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // Caps the client's count at the local array, since the module trusts the number as the size of
  // its buffer.
  CK_ULONG count = std::min<CK_ULONG>(SsoLoad32(countField), kSsoSlotListCapacity);
  CK_SLOT_ID slots[kSsoSlotListCapacity] = {};
  CK_RV rv = a.f()->C_GetSlotList(present, slots, &count);
  if (rv == CKR_OK)
    for (CK_ULONG i = 0; i < count && i < kSsoSlotListCapacity; ++i) PutWord(ids + 4 * i, slots[i]);
  // The count also goes back when the room was too small, so that the client learns how much to
  // ask for.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) PutWord(countField, count);
  return rv;
}

// A handle, then the structure the module fills in.
template <typename Info, CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_ULONG, Info*), size_t kSize,
          void (*Encode)(const Info&, uint8_t*)>
CK_RV HandleInfo(CArgs& a) {
  // The entry is a template argument, tested here at run time because a module may leave members
  // of its list null.
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_ULONG handle = a.Word();
  uint8_t* out = a.Out(kSize);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // Zeroed first, so fields the module does not set are encoded as zeros and not as leftover stack
  // bytes.
  Info info{};
  CK_RV rv = (a.f()->*Entry)(handle, &info);
  if (rv == CKR_OK) Encode(info, out);
  return rv;
}

// Slot, count (in: the types the room holds, or top bits set for the count
// only; out: the count), the room.
CK_RV GetMechanismList(CArgs& a) {
  VRN_SSO_NEED(GetMechanismList);
  CK_SLOT_ID slot = a.Word();
  uint8_t* countField = a.Out(4);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  uint32_t capacity = SsoLoad32(countField);
  bool sizeOnly = (capacity & kSsoNoValue) != 0;
  // For a size query no room follows the count and none is read. Otherwise the capacity is below
  // 0x10000000 and four bytes per type must lie in the payload.
  uint8_t* types = sizeOnly ? nullptr : a.Out(4 * static_cast<size_t>(capacity));
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_ULONG count = sizeOnly ? 0 : capacity;
  std::vector<CK_MECHANISM_TYPE> list;
  try {
    // Sized only after the room was found in the payload, so a made-up count cannot cause a huge
    // allocation. At least one element keeps data() from being null, which would turn a capacity
    // of 0 into a size query.
    list.resize(std::max<CK_ULONG>(count, 1));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  CK_RV rv = a.f()->C_GetMechanismList(slot, sizeOnly ? nullptr : list.data(), &count);
  if (rv == CKR_OK && !sizeOnly)
    for (CK_ULONG i = 0; i < count && i < capacity; ++i) PutWord(types + 4 * i, list[i]);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) PutWord(countField, count);
  return rv;
}

CK_RV GetMechanismInfo(CArgs& a) {
  VRN_SSO_NEED(GetMechanismInfo);
  CK_SLOT_ID slot = a.Word();
  CK_MECHANISM_TYPE type = a.Word();
  uint8_t* out = a.Out(kSsoMechanismInfoSize);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM_INFO info{};
  CK_RV rv = a.f()->C_GetMechanismInfo(slot, type, &info);
  if (rv == CKR_OK) SsoEncodeMechanismInfo(info, out);
  return rv;
}

CK_RV InitToken(CArgs& a) {
  VRN_SSO_NEED(InitToken);
  CK_SLOT_ID slot = a.Word();
  CK_ULONG pinLength = 0;
  uint8_t* pin = a.Counted(&pinLength);
  // Set up before the ok() check, so the PIN is also wiped when a later field is missing.
  CWipeAfter wipe(pin, pinLength);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // The label runs to its NUL, which must come within the payload.
  CK_UTF8CHAR padded[kLabelLength];
  // PKCS #11 wants the label padded with blanks and without a NUL: "Card" becomes four letters and
  // 28 blanks.
  std::memset(padded, ' ', sizeof padded);
  size_t length = 0;
  // Reads on to the NUL even past 32 characters and drops the surplus. Running out of payload
  // first fails the cursor, which the check below catches.
  for (uint8_t* c = a.Out(1); c != nullptr && *c != 0; c = a.Out(1))
    if (length < kLabelLength) padded[length++] = *c;
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return a.f()->C_InitToken(slot, pin, pinLength, padded);
}

CK_RV InitPIN(CArgs& a) {
  VRN_SSO_NEED(InitPIN);
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG length = 0;
  uint8_t* pin = a.Counted(&length);
  CWipeAfter wipe(pin, length);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return a.f()->C_InitPIN(session, pin, length);
}

// Two PINs: C_SetPIN, or the vendor unlock through its own entry.
CK_RV TwoPins(CArgs& a, CK_C_SetPIN call) {
  if (call == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG firstLength = 0, secondLength = 0;
  uint8_t* first = a.Counted(&firstLength);
  // In place before the second PIN is read, so the first is wiped even if the second does not fit.
  CWipeAfter wipeFirst(first, firstLength);
  uint8_t* second = a.Counted(&secondLength);
  CWipeAfter wipeSecond(second, secondLength);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return call(session, first, firstLength, second, secondLength);
}

// The missing function list is turned into a null call here, which TwoPins answers with
// CKR_GENERAL_ERROR.
CK_RV SetPIN(CArgs& a) { return TwoPins(a, a.f() != nullptr ? a.f()->C_SetPIN : nullptr); }
CK_RV UnlockPIN(CArgs& a) { return TwoPins(a, a.server().unlockPin); }

CK_RV OpenSession(CArgs& a) {
  VRN_SSO_NEED(OpenSession);
  CK_SLOT_ID slot = a.Word();
  CK_FLAGS flags = a.Word();
  uint8_t* out = a.Out(4);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_SESSION_HANDLE session = 0;
  // No callback or application pointer is passed: a client's pointers mean nothing in this
  // process.
  CK_RV rv = a.f()->C_OpenSession(slot, flags, nullptr, nullptr, &session);
  if (rv == CKR_OK) PutWord(out, session);
  return rv;
}

// One handle: a session or a slot.
template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_ULONG)>
CK_RV OneHandle(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_ULONG handle = a.Word();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // The number goes to the module as it came; whether it names a slot or a session depends on the
  // entry, C_CloseAllSessions taking a slot.
  return (a.f()->*Entry)(handle);
}

template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_ULONG, CK_ULONG)>
CK_RV TwoHandles(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_ULONG first = a.Word();
  CK_ULONG second = a.Word();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return (a.f()->*Entry)(first, second);
}

CK_RV Login(CArgs& a) {
  VRN_SSO_NEED(Login);
  CK_SESSION_HANDLE session = a.Word();
  CK_USER_TYPE user = a.Word();
  CK_ULONG length = 0;
  uint8_t* pin = a.Counted(&length);
  CWipeAfter wipe(pin, length);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return a.f()->C_Login(session, user, pin, length);
}

CK_RV CreateObject(CArgs& a) {
  VRN_SSO_NEED(CreateObject);
  CK_SESSION_HANDLE session = a.Word();
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  uint8_t* out = a.Out(4);
  // The template's own error goes before the general one, so the client can tell a bad attribute
  // from a short payload.
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE object = 0;
  rv = a.f()->C_CreateObject(session, t.attributes, t.count, &object);
  // The handle's field is written on success only.
  if (rv == CKR_OK) PutWord(out, object);
  return rv;
}

CK_RV CopyObject(CArgs& a) {
  VRN_SSO_NEED(CopyObject);
  CK_SESSION_HANDLE session = a.Word();
  CK_OBJECT_HANDLE object = a.Word();
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  uint8_t* out = a.Out(4);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE copy = 0;
  rv = a.f()->C_CopyObject(session, object, t.attributes, t.count, &copy);
  if (rv == CKR_OK) PutWord(out, copy);
  return rv;
}

CK_RV GetObjectSize(CArgs& a) {
  VRN_SSO_NEED(GetObjectSize);
  CK_SESSION_HANDLE session = a.Word();
  CK_OBJECT_HANDLE object = a.Word();
  uint8_t* out = a.Out(4);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_ULONG size = 0;
  CK_RV rv = a.f()->C_GetObjectSize(session, object, &size);
  if (rv == CKR_OK) PutWord(out, size);
  return rv;
}

// The template goes back flattened in its own place with the lengths the
// module set, also for the answers that report per attribute.
CK_RV GetAttributeValue(CArgs& a) {
  VRN_SSO_NEED(GetAttributeValue);
  CK_SESSION_HANDLE session = a.Word();
  CK_OBJECT_HANDLE object = a.Word();
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  CK_ULONG rooms[kSsoTemplateLimit];
  // Keeps the room of each value, because the module overwrites ulValueLen. If it reports 32 for a
  // room of 16, the pointer is cleared below and the entry goes back as 0xF0000020 without a
  // value. An unavailable length is larger than any room and goes back as 0xFFFFFFFF.
  for (CK_ULONG i = 0; i < t.count; ++i) rooms[i] = t.attributes[i].ulValueLen;
  rv = a.f()->C_GetAttributeValue(session, object, t.attributes, t.count);
  // These answers still carry a usable length per attribute, so the template goes back with them;
  // any other error returns with the template not rewritten.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
      rv != CKR_BUFFER_TOO_SMALL)
    return rv;
  // A value that is not there, or not in its room, goes back as its length.
  for (CK_ULONG i = 0; i < t.count; ++i)
    if (t.attributes[i].pValue != nullptr && t.attributes[i].ulValueLen > rooms[i]) t.attributes[i].pValue = nullptr;
  std::vector<uint8_t> flat;
  try {
    // Flattened in a separate buffer, as the attribute values still lie in t.flat. The client's
    // size is enough, since an entry either fits its old room or shrinks to its header.
    flat.resize(t.size);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  size_t room = flat.size();
  CK_RV converted = WrapperConvertFromTemplate(t.attributes, t.count, flat.data(), &room);
  if (converted != CKR_OK) {
    HelperWipe(flat.data(), flat.size());
    return converted;
  }
  if (room > 0) std::memcpy(t.flat, flat.data(), room);
  // A shorter reply leaves a tail of old bytes, which is cleared: one entry with room for 16 took
  // 24 bytes, and with a 5-byte value it takes 13, so 11 are zeroed.
  if (t.size > room) std::memset(t.flat + room, 0, t.size - room);
  // The scratch copy may hold attribute values, so it is wiped before the vector frees it.
  HelperWipe(flat.data(), flat.size());
  SsoStore32(t.sizeField, static_cast<uint32_t>(room));
  // Returns the module's answer and not plain success, so the client still sees, for example,
  // CKR_ATTRIBUTE_SENSITIVE along with the lengths.
  return rv;
}

template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)>
CK_RV SetAttributes(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  CK_OBJECT_HANDLE object = a.Word();
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  // The values are passed straight from the payload without a copy.
  return (a.f()->*Entry)(session, object, t.attributes, t.count);
}

CK_RV FindObjectsInit(CArgs& a) {
  VRN_SSO_NEED(FindObjectsInit);
  CK_SESSION_HANDLE session = a.Word();
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  // An empty template matches every object; it is passed as null with a count of 0.
  return a.f()->C_FindObjectsInit(session, t.count > 0 ? t.attributes : nullptr, t.count);
}

CK_RV FindObjects(CArgs& a) {
  VRN_SSO_NEED(FindObjects);
  CK_SESSION_HANDLE session = a.Word();
  uint8_t* countField = a.Out(4);
  // A missing count field reads as 0 here, so nothing is loaded through null; the ok() check then
  // refuses the command.
  CK_ULONG maximum = countField != nullptr ? SsoLoad32(countField) : 0;
  uint8_t* handles = a.Out(4 * static_cast<size_t>(maximum));
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  std::vector<CK_OBJECT_HANDLE> found;
  try {
    // The room was already found in the payload, which bounds this allocation. One element is the
    // least, so the module gets a real pointer even for a maximum of 0.
    found.resize(std::max<CK_ULONG>(maximum, 1));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  CK_ULONG count = 0;
  CK_RV rv = a.f()->C_FindObjects(session, found.data(), maximum, &count);
  if (rv != CKR_OK) return rv;
  // Held to the room, so a module reporting too many handles cannot make the loop leave the array
  // or the payload.
  count = std::min(count, maximum);
  for (CK_ULONG i = 0; i < count; ++i) PutWord(handles + 4 * i, found[i]);
  PutWord(countField, count);
  return rv;
}

// Session, mechanism record (with its parameter bytes or none), key.
template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), bool kParameter>
CK_RV MechanismInit(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  // kParameter is true for the encrypt and decrypt rows, whose parameter bytes follow the record,
  // and false for the sign and verify rows, which take none.
  bool carried = a.Mechanism(&mechanism, kParameter);
  CK_OBJECT_HANDLE key = a.Word();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  if (!carried) return CKR_MECHANISM_PARAM_INVALID;
  return (a.f()->*Entry)(session, &mechanism, key);
}

CK_RV DigestInit(CArgs& a) {
  VRN_SSO_NEED(DigestInit);
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  // Takes no key, which is why MechanismInit does not serve this command.
  bool carried = a.Mechanism(&mechanism, false);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  if (!carried) return CKR_MECHANISM_PARAM_INVALID;
  return a.f()->C_DigestInit(session, &mechanism);
}

using IoEntry = CK_RV (*CK_FUNCTION_LIST::*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// Session, input, output length and room.
template <IoEntry Entry>
CK_RV InOut(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG inLength = 0;
  uint8_t* in = a.Counted(&inLength);
  CArgs::Output o = a.Room();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // A copy, because the module uses it both as the room and as the result.
  CK_ULONG length = o.length;
  // The module writes directly into the output room of the payload, so only the length has to be
  // put back afterwards.
  CK_RV rv = (a.f()->*Entry)(session, in, inLength, o.buffer, &length);
  // On CKR_BUFFER_TOO_SMALL this is the length needed; with other errors the client's own length
  // stays in place.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) PutWord(o.lengthField, length);
  return rv;
}

template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)>
CK_RV Final(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  // Like InOut but without input: the output length and its room follow the session at once.
  CArgs::Output o = a.Room();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_ULONG length = o.length;
  CK_RV rv = (a.f()->*Entry)(session, o.buffer, &length);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) PutWord(o.lengthField, length);
  return rv;
}

template <CK_RV (*CK_FUNCTION_LIST::*Entry)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)>
CK_RV Bytes(CArgs& a) {
  if (a.f() == nullptr || a.f()->*Entry == nullptr) return CKR_GENERAL_ERROR;
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG length = 0;
  uint8_t* bytes = a.Counted(&length);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // Input only: the return code is the whole answer.
  return (a.f()->*Entry)(session, bytes, length);
}

CK_RV Verify(CArgs& a) {
  VRN_SSO_NEED(Verify);
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG dataLength = 0, signatureLength = 0;
  // The data comes before the signature, each behind its own length; both are read only.
  uint8_t* data = a.Counted(&dataLength);
  uint8_t* signature = a.Counted(&signatureLength);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  return a.f()->C_Verify(session, data, dataLength, signature, signatureLength);
}

CK_RV GenerateKey(CArgs& a) {
  VRN_SSO_NEED(GenerateKey);
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  bool carried = a.Mechanism(&mechanism, false);
  CArgs::Template t;
  CK_RV rv = a.ReadTemplate(&t);
  uint8_t* out = a.Out(4);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  // Checked only after the template and the key field were read, so a payload that is malformed as
  // well reports that first.
  if (!carried) return CKR_MECHANISM_PARAM_INVALID;
  CK_OBJECT_HANDLE key = 0;
  rv = a.f()->C_GenerateKey(session, &mechanism, t.attributes, t.count, &key);
  if (rv == CKR_OK) PutWord(out, key);
  return rv;
}

CK_RV GenerateKeyPair(CArgs& a) {
  VRN_SSO_NEED(GenerateKeyPair);
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  bool carried = a.Mechanism(&mechanism, false);
  CArgs::Template pub, priv;
  CK_RV rv = a.ReadTemplate(&pub);
  // The private template starts where the public one ends, so it is read only when the first was
  // taken apart without error.
  if (rv == CKR_OK) rv = a.ReadTemplate(&priv);
  uint8_t* pubOut = a.Out(4);
  uint8_t* privOut = a.Out(4);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  if (!carried) return CKR_MECHANISM_PARAM_INVALID;
  CK_OBJECT_HANDLE pubKey = 0, privKey = 0;
  rv = a.f()->C_GenerateKeyPair(session, &mechanism, pub.attributes, pub.count, priv.attributes, priv.count, &pubKey,
                                &privKey);
  // Both handles are written or neither, the public key's first.
  if (rv == CKR_OK) {
    PutWord(pubOut, pubKey);
    PutWord(privOut, privKey);
  }
  return rv;
}

CK_RV WrapKey(CArgs& a) {
  VRN_SSO_NEED(WrapKey);
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  // The result can be ignored: with parameters allowed it is true, and a parameter that does not
  // fit shows in ok().
  a.Mechanism(&mechanism, true);
  CK_OBJECT_HANDLE wrapping = a.Word();
  CK_OBJECT_HANDLE key = a.Word();
  CArgs::Output o = a.Room();
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  CK_ULONG length = o.length;
  CK_RV rv = a.f()->C_WrapKey(session, &mechanism, wrapping, key, o.buffer, &length);
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) PutWord(o.lengthField, length);
  return rv;
}

CK_RV UnwrapKey(CArgs& a) {
  VRN_SSO_NEED(UnwrapKey);
  CK_SESSION_HANDLE session = a.Word();
  CK_MECHANISM mechanism{};
  a.Mechanism(&mechanism, true);
  CK_OBJECT_HANDLE unwrapping = a.Word();
  CK_ULONG wrappedLength = 0;
  uint8_t* wrapped = a.Counted(&wrappedLength);
  CArgs::Template t;
  // Skips the template once an earlier field has failed and sets the error that the check below
  // returns.
  CK_RV rv = a.ok() ? a.ReadTemplate(&t) : CKR_ARGUMENTS_BAD;
  uint8_t* out = a.Out(4);
  if (rv != CKR_OK || !a.ok()) return rv != CKR_OK ? rv : CKR_ARGUMENTS_BAD;
  CK_OBJECT_HANDLE key = 0;
  rv = a.f()->C_UnwrapKey(session, &mechanism, unwrapping, wrapped, wrappedLength, t.attributes, t.count, &key);
  if (rv == CKR_OK) PutWord(out, key);
  return rv;
}

CK_RV GenerateRandom(CArgs& a) {
  VRN_SSO_NEED(GenerateRandom);
  CK_SESSION_HANDLE session = a.Word();
  CK_ULONG length = 0;
  uint8_t* bytes = a.Counted(&length);
  if (!a.ok()) return CKR_ARGUMENTS_BAD;
  // The counted bytes are the room and not input: the module overwrites them in place, and the
  // length needs no answer.
  return a.f()->C_GenerateRandom(session, bytes, length);
}

// Ties a wire number to its handler. A template handler is instantiated in the row itself, so its
// entry, sizes and encoder are fixed at compile time.
struct Command {
  uint32_t number;
  Handler handler;
};

using F = CK_FUNCTION_LIST;

// The served commands; every number not here answers
// CKR_FUNCTION_NOT_SUPPORTED. Further commands take their row here.
constexpr Command kCommands[] = {
    {kSsoAttach, Attach},
    {kSsoDetach, Detach},
    {kSsoReinitialize, Reinitialize},
    {kSsoGetInfo, GetInfo},
    {kSsoGetSlotList, GetSlotList},
    {kSsoGetSlotInfo, HandleInfo<CK_SLOT_INFO, &F::C_GetSlotInfo, kSsoSlotInfoSize, SsoEncodeSlotInfo>},
    {kSsoGetTokenInfo, HandleInfo<CK_TOKEN_INFO, &F::C_GetTokenInfo, kSsoTokenInfoSize, SsoEncodeTokenInfo>},
    {kSsoGetMechanismList, GetMechanismList},
    {kSsoGetMechanismInfo, GetMechanismInfo},
    {kSsoInitToken, InitToken},
    {kSsoInitPIN, InitPIN},
    {kSsoSetPIN, SetPIN},
    {kSsoUnlockPIN, UnlockPIN},
    {kSsoOpenSession, OpenSession},
    {kSsoCloseSession, OneHandle<&F::C_CloseSession>},
    {kSsoCloseAllSessions, OneHandle<&F::C_CloseAllSessions>},
    {kSsoGetSessionInfo, HandleInfo<CK_SESSION_INFO, &F::C_GetSessionInfo, kSsoSessionInfoSize, SsoEncodeSessionInfo>},
    {kSsoLogin, Login},
    {kSsoLogout, OneHandle<&F::C_Logout>},
    {kSsoCreateObject, CreateObject},
    {kSsoCopyObject, CopyObject},
    {kSsoDestroyObject, TwoHandles<&F::C_DestroyObject>},
    {kSsoGetObjectSize, GetObjectSize},
    {kSsoGetAttributeValue, GetAttributeValue},
    {kSsoSetAttributeValue, SetAttributes<&F::C_SetAttributeValue>},
    {kSsoFindObjectsInit, FindObjectsInit},
    {kSsoFindObjects, FindObjects},
    {kSsoFindObjectsFinal, OneHandle<&F::C_FindObjectsFinal>},
    {kSsoEncryptInit, MechanismInit<&F::C_EncryptInit, true>},
    {kSsoEncrypt, InOut<&F::C_Encrypt>},
    {kSsoEncryptUpdate, InOut<&F::C_EncryptUpdate>},
    {kSsoEncryptFinal, Final<&F::C_EncryptFinal>},
    {kSsoDecryptInit, MechanismInit<&F::C_DecryptInit, true>},
    {kSsoDecrypt, InOut<&F::C_Decrypt>},
    {kSsoDecryptUpdate, InOut<&F::C_DecryptUpdate>},
    {kSsoDecryptFinal, Final<&F::C_DecryptFinal>},
    {kSsoDigestInit, DigestInit},
    {kSsoDigest, InOut<&F::C_Digest>},
    {kSsoDigestUpdate, Bytes<&F::C_DigestUpdate>},
    {kSsoDigestKey, TwoHandles<&F::C_DigestKey>},
    {kSsoDigestFinal, Final<&F::C_DigestFinal>},
    {kSsoSignInit, MechanismInit<&F::C_SignInit, false>},
    {kSsoSign, InOut<&F::C_Sign>},
    {kSsoSignRecoverInit, MechanismInit<&F::C_SignRecoverInit, false>},
    {kSsoSignRecover, InOut<&F::C_SignRecover>},
    {kSsoVerifyInit, MechanismInit<&F::C_VerifyInit, false>},
    {kSsoVerify, Verify},
    {kSsoVerifyRecoverInit, MechanismInit<&F::C_VerifyRecoverInit, false>},
    {kSsoVerifyRecover, InOut<&F::C_VerifyRecover>},
    {kSsoGenerateKey, GenerateKey},
    {kSsoGenerateKeyPair, GenerateKeyPair},
    {kSsoWrapKey, WrapKey},
    {kSsoUnwrapKey, UnwrapKey},
    {kSsoSeedRandom, Bytes<&F::C_SeedRandom>},
    {kSsoGenerateRandom, GenerateRandom},
};

}  // namespace

CK_RV SsoDispatch(const SsoServer& server, uint32_t command, uint8_t* payload, size_t size) {
  for (const Command& c : kCommands) {
    if (c.number != command) continue;
    // A fresh cursor at the start of the payload for each command. The payload is both input and
    // reply, so the caller must keep it writable until this returns.
    CArgs args(server, payload, size);
    return c.handler(args);
  }
  // Reached without the payload having been read or changed.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
