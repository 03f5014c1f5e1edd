// The client's marshallers: one per command it sends. Each builds the
// command's payload field by field, sends it, and on success copies the
// outputs back to the caller.
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <cstring>
#include <new>

#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/sso/sso_codec.h"
#include "common/sso/sso_dispatch.h"
#include "platform/sso_transport.h"

namespace {

// Turns the wrapper's PKCS#11 calls into commands for the server. A typical method checks its
// output pointers, then inside Marshal appends its fields to a CSsoPayload and hands that buffer
// to SendCommand. The answer comes back in the same buffer, so room for outputs is appended before
// sending, and the offsets returned by U32 and Zeros are kept to find them afterwards. Field order
// and width are the contract with the receiver: a field moved here has to move there too. Static
// helpers hold the shapes that several commands share.
constexpr size_t kPayloadRoom = platform::kSsoBlockSize - 4;

// A failed allocation while a payload is built answers CKR_HOST_MEMORY.
template <typename Body>
CK_RV Marshal(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
}

// Appends a template: its size, then the flat bytes. trailing: the bytes the
// payload still needs after it.
CK_RV AppendTemplate(CSsoPayload& p, const CK_ATTRIBUTE* attributes, CK_ULONG count, size_t trailing,
                     bool valueRoomOnly, size_t* sizeAt = nullptr, size_t* flatAt = nullptr) {
  // A null template is accepted only with a count of zero, which sends an empty one.
  if (count > 0 && attributes == nullptr) return CKR_ARGUMENTS_BAD;
  size_t size = WrapperFlatSize(attributes, count);
  // The 4 is the template's own size word, written just before the flat bytes.
  size_t used = p.size() + 4 + trailing;
  // The first test has to come first: it keeps kPayloadRoom - used from wrapping round to a huge
  // value when the payload is already full.
  if (used > kPayloadRoom || size > kPayloadRoom - used) {
    Trace("Wrapper Pkcs11 - Failed to convert from template");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The size word goes out as a placeholder and is filled in after the conversion, which may
  // change room.
  size_t at = p.U32(0);
  size_t flat = p.Zeros(size);
  size_t room = size;
  // The address is taken from p.data() only now, after both appends. Offsets stay right however
  // the payload grows, while a pointer taken earlier might not.
  CK_RV rv = WrapperConvertFromTemplate(attributes, count, p.data() + flat, &room, valueRoomOnly);
  if (rv != CKR_OK) return rv;
  // The word gets the value the conversion left in room, not the size first reserved.
  SsoStore32(p.data() + at, static_cast<uint32_t>(room));
  if (sizeAt != nullptr) *sizeAt = at;
  if (flatAt != nullptr) *flatAt = flat;
  return CKR_OK;
}

// The mechanism record: type, the parameter pointer (never sent), length.
bool AppendMechanism(CSsoPayload& p, const CK_MECHANISM* m, bool withParameter) {
  // Bounding the length by kPayloadRoom also makes the cast to 32 bits below lossless. A null
  // parameter is fine as long as its length is zero.
  if (m == nullptr || m->ulParameterLen > kPayloadRoom || (m->ulParameterLen > 0 && m->pParameter == nullptr))
    return false;
  p.Ulong(m->mechanism);
  // Holds the place of the parameter pointer, which would mean nothing in another process.
  p.U32(0);
  p.U32(static_cast<uint32_t>(m->ulParameterLen));
  // Without withParameter the length word still goes out, but no bytes follow it. Sign and verify
  // init and both key generators use that form.
  if (withParameter) p.Bytes(m->pParameter, m->ulParameterLen);
  return true;
}

// An output length and its room: a null buffer asks for the size only.
CK_RV AppendOutput(CSsoPayload& p, CK_BYTE_PTR buffer, CK_ULONG_PTR length, size_t* at) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  // The marker takes the place of the room and no bytes are reserved, so the payload grows by 4
  // only.
  if (buffer == nullptr) {
    *at = p.U32(kSsoNoValue);
    return CKR_OK;
  }
  // No more room than the block has; the module answers a larger need.
  uint32_t room = static_cast<uint32_t>(std::min<CK_ULONG>(*length, kPayloadRoom - std::min(p.size() + 4, kPayloadRoom)));
  *at = p.U32(room);
  // An output has to be the last field, since it may take all that is left. With 20 bytes already
  // in the payload, room is at most kPayloadRoom - 24, and 20 + 4 + room then just passes
  // SendFitting. If even the length word does not fit, the inner min gives a room of 0 instead of
  // wrapping.
  p.Zeros(room);
  return CKR_OK;
}

// Copies an output back: the length always (with CKR_BUFFER_TOO_SMALL too,
// so a caller can grow its buffer), the bytes on success.
CK_RV TakeOutput(CK_RV rv, CSsoPayload& p, size_t at, CK_BYTE_PTR buffer, CK_ULONG_PTR length) {
  // On other errors the caller's length keeps its value. This also covers a request that
  // SendFitting refused, where the payload holds no answer.
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return rv;
  // For a size query the word went out as kSsoNoValue, so those bits are cleared before it is read
  // as a length.
  CK_ULONG returned = p.At32(at) & ~kSsoNoValue;
  // *length is still the caller's capacity here, so it may be overwritten only after this block.
  // The room sent can be smaller than that capacity, which is why the payload's end is checked as
  // well.
  if (rv == CKR_OK && buffer != nullptr) {
    // Never more than the room that was sent.
    if (returned > *length || at + 4 + returned > p.size()) return CKR_GENERAL_ERROR;
    // The bytes start right after the 4-byte length word.
    std::memcpy(buffer, p.data() + at + 4, returned);
  }
  *length = returned;
  return rv;
}

// Handles travel as 32-bit words: a wider value is no handle the module
// gave out, and is answered as the module answers an unknown one.
bool FitsWord(CK_ULONG handle) { return handle <= 0xFFFFFFFFul; }

// The session is judged before the keys, and commands without a key pass an empty list. Cut to 32
// bits, 0x100000001 would read as handle 1 and name a different object, so it is refused here.
CK_RV CheckHandles(CK_SESSION_HANDLE session, std::initializer_list<CK_OBJECT_HANDLE> keys) {
  if (!FitsWord(session)) return CKR_SESSION_HANDLE_INVALID;
  for (CK_OBJECT_HANDLE key : keys)
    if (!FitsWord(key)) return CKR_KEY_HANDLE_INVALID;
  return CKR_OK;
}

// A request larger than the block is refused before it is sent.
CK_RV SendFitting(CWrapperPkcs11& w, uint32_t command, CSsoPayload& p) {
  // A payload of exactly kPayloadRoom bytes still goes out.
  if (p.size() > kPayloadRoom) return CKR_DATA_LEN_RANGE;
  return w.SendCommand(command, p.data(), p.size());
}

// Appends a 32-bit count and then the bytes. A null pointer with length zero is valid and sends a
// count of 0. The bound covers this field alone and keeps the cast lossless; the total is
// SendFitting's concern where a command uses it.
CK_RV CountedBytes(CSsoPayload& p, const void* data, CK_ULONG length) {
  if (length > 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
  if (length > kPayloadRoom) return CKR_DATA_LEN_RANGE;
  p.U32(static_cast<uint32_t>(length));
  p.Bytes(data, length);
  return CKR_OK;
}

}  // namespace

CK_RV CWrapperPkcs11::RemoteInitialize() {
  return Marshal([&] {
    CSsoPayload p;
    // The process id is the whole payload; RemoteFinalize sends the same value, so attach and
    // detach name the same client.
    p.U32(static_cast<uint32_t>(getpid()));
    return SendCommand(kSsoAttach, p.data(), p.size());
  });
}

CK_RV CWrapperPkcs11::RemoteFinalize() {
  return Marshal([&] {
    CSsoPayload p;
    p.U32(static_cast<uint32_t>(getpid()));
    CK_RV rv = SendCommand(kSsoDetach, p.data(), p.size());
    // Released after the detach command has been sent, whatever it answered, and the caller still
    // gets that answer. An allocation failure while building the payload leaves before this line
    // and keeps ownArea_.
    ownArea_.reset();
    return rv;
  });
}

// Builds no payload, so there is nothing for Marshal to guard.
CK_RV CWrapperPkcs11::RemoteReinitialize() { return SendCommand(kSsoReinitialize, nullptr, 0); }

CK_RV CWrapperPkcs11::RemoteGetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    // Reserves the space where the server writes the encoded info; it carries nothing on the way
    // out.
    p.Zeros(kSsoInfoSize);
    CK_RV rv = SendCommand(kSsoGetInfo, p.data(), p.size());
    // Decoded only on success, so a failed call leaves the caller's structure as it was.
    if (rv == CKR_OK) SsoDecodeInfo(p.data(), pInfo);
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    // The flag is a single byte, which puts the count at offset 1 and the first slot id at offset
    // 5.
    p.U8(tokenPresent);
    // The full capacity is requested whatever the caller's buffer holds. Size queries and short
    // buffers are then settled here, from the real count.
    p.U32(kSsoSlotListCapacity);
    p.Zeros(4 * kSsoSlotListCapacity);
    CK_RV rv = SendCommand(kSsoGetSlotList, p.data(), p.size());
    CK_ULONG count = p.At32(1);
    // When the list exceeds even the full capacity, the caller still learns the count the server
    // reported.
    if (rv == CKR_BUFFER_TOO_SMALL) *pulCount = count;
    if (rv != CKR_OK) return rv;
    // Keeps the loop below inside the ids reserved in the payload, whatever count came back.
    count = std::min<CK_ULONG>(count, kSsoSlotListCapacity);
    // A null list asks for the count only. With 3 slots and room for 2, *pulCount becomes 3, the
    // answer is CKR_BUFFER_TOO_SMALL and pSlotList stays untouched.
    if (pSlotList != nullptr) {
      if (*pulCount < count) {
        *pulCount = count;
        return static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL);
      }
      // Ids are 32-bit words at offsets 5, 9, 13 and so on, widened to CK_SLOT_ID.
      for (CK_ULONG i = 0; i < count; ++i) pSlotList[i] = p.At32(5 + 4 * i);
    }
    *pulCount = count;
    return rv;
  });
}

// A handle, then the structure the server fills in.
template <typename Info>
static CK_RV SendHandleInfo(CWrapperPkcs11& w, uint32_t command, CK_ULONG handle, Info* info, size_t size,
                            void (*decode)(const uint8_t*, Info*)) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(handle);
    // The size has to cover all that decode reads from this offset, so callers pass the size
    // constant and the decoder of the same structure together.
    size_t at = p.Zeros(size);
    CK_RV rv = w.SendCommand(command, p.data(), p.size());
    if (rv == CKR_OK) decode(p.data() + at, info);
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteGetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return SendHandleInfo(*this, kSsoGetSlotInfo, slotID, pInfo, kSsoSlotInfoSize, SsoDecodeSlotInfo);
}

CK_RV CWrapperPkcs11::RemoteGetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return SendHandleInfo(*this, kSsoGetTokenInfo, slotID, pInfo, kSsoTokenInfoSize, SsoDecodeTokenInfo);
}

CK_RV CWrapperPkcs11::RemoteInitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                      const char* label) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(slotID);
    // The PIN carries a count, while the label after it ends with a zero byte and needs none.
    CK_RV rv = CountedBytes(p, pPin, ulPinLen);
    if (rv != CKR_OK) return rv;
    // A null label is allowed, but strlen needs a real string.
    const char* text = label != nullptr ? label : "";
    // strlen requires NUL-terminated text, not the blank-padded 32 bytes that C_InitToken takes.
    // The cut bounds what an overlong label can add.
    p.Bytes(text, std::min<size_t>(std::strlen(text), kPayloadRoom));
    p.U8(0);
    return SendCommand(kSsoInitToken, p.data(), p.size());
  });
}

// Two PINs after the session: C_SetPIN and the vendor unlock.
static CK_RV SendTwoPins(CWrapperPkcs11& w, uint32_t command, CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR first,
                         CK_ULONG firstLength, CK_UTF8CHAR_PTR second, CK_ULONG secondLength) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(session);
    CK_RV rv = CountedBytes(p, first, firstLength);
    // The second PIN is appended only if the first was accepted, so the first error is the one
    // returned. The order tells the two apart: the old PIN or PUK first, the new PIN second.
    if (rv == CKR_OK) rv = CountedBytes(p, second, secondLength);
    if (rv != CKR_OK) return rv;
    return w.SendCommand(command, p.data(), p.size());
  });
}

CK_RV CWrapperPkcs11::RemoteSetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                   CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return SendTwoPins(*this, kSsoSetPIN, hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV CWrapperPkcs11::RemoteUnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen) {
  return SendTwoPins(*this, kSsoUnlockPIN, hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV CWrapperPkcs11::RemoteOpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(slotID);
    p.Ulong(flags);
    // Reserved for the new session handle, which the server writes over the zero.
    size_t at = p.U32(0);
    CK_RV rv = SendCommand(kSsoOpenSession, p.data(), p.size());
    // Stored only on success, so a failed open never hands out the placeholder.
    if (rv == CKR_OK) *phSession = p.At32(at);
    return rv;
  });
}

// One handle, a session or a slot.
static CK_RV SendHandle(CWrapperPkcs11& w, uint32_t command, CK_ULONG handle) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(handle);
    return w.SendCommand(command, p.data(), p.size());
  });
}

CK_RV CWrapperPkcs11::RemoteCloseSession(CK_SESSION_HANDLE hSession) {
  return SendHandle(*this, kSsoCloseSession, hSession);
}

CK_RV CWrapperPkcs11::RemoteCloseAllSessions(CK_SLOT_ID slotID) {
  return SendHandle(*this, kSsoCloseAllSessions, slotID);
}

CK_RV CWrapperPkcs11::RemoteLogout(CK_SESSION_HANDLE hSession) { return SendHandle(*this, kSsoLogout, hSession); }

CK_RV CWrapperPkcs11::RemoteFindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return SendHandle(*this, kSsoFindObjectsFinal, hSession);
}

CK_RV CWrapperPkcs11::RemoteGetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return SendHandleInfo(*this, kSsoGetSessionInfo, hSession, pInfo, kSsoSessionInfoSize, SsoDecodeSessionInfo);
}

CK_RV CWrapperPkcs11::RemoteLogin(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                  CK_ULONG ulPinLen) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    p.Ulong(userType);
    // A null PIN with length zero goes out as a count of 0, leaving it to the other side to accept
    // or refuse.
    CK_RV rv = CountedBytes(p, pPin, ulPinLen);
    if (rv != CKR_OK) return rv;
    return SendCommand(kSsoLogin, p.data(), p.size());
  });
}

CK_RV CWrapperPkcs11::RemoteCreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                         CK_OBJECT_HANDLE_PTR phObject) {
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    // The trailing 4 is the object handle word appended below, so a template that passes leaves
    // room for it.
    CK_RV rv = AppendTemplate(p, pTemplate, ulCount, 4, false);
    if (rv != CKR_OK) return rv;
    // The template's size varies, so the handle's offset is taken from U32 and not worked out by
    // hand.
    size_t at = p.U32(0);
    rv = SendCommand(kSsoCreateObject, p.data(), p.size());
    if (rv == CKR_OK) *phObject = p.At32(at);
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteDestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    p.Ulong(hObject);
    return SendCommand(kSsoDestroyObject, p.data(), p.size());
  });
}

// The answers that report per attribute update the template as success does.
CK_RV CWrapperPkcs11::RemoteGetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    p.Ulong(hObject);
    // Both offsets are needed after the call: the server's answer is read from the size word and
    // the flat bytes it was sent.
    size_t sizeAt = 0, flatAt = 0;
    // The template is an output here, so valueRoomOnly is true, unlike in the other calls. Nothing
    // follows the template, hence a trailing size of 0.
    CK_RV rv = AppendTemplate(p, pTemplate, ulCount, 0, true, &sizeAt, &flatAt);
    if (rv != CKR_OK) return rv;
    rv = SendCommand(kSsoGetAttributeValue, p.data(), p.size());
    // With these three errors some attributes may still have been answered, so the template is
    // updated before the error is returned.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
        rv != CKR_BUFFER_TOO_SMALL)
      return rv;
    size_t size = p.At32(sizeAt);
    // The size now comes from the answer. It is checked against the bytes really present after
    // flatAt before the update walks them.
    if (size > p.size() - flatAt) return static_cast<CK_RV>(CKR_GENERAL_ERROR);
    CK_RV updated = WrapperUpdateTemplate(p.data() + flatAt, size, pTemplate, ulCount);
    // A malformed answer outranks every other result, and another update error replaces only
    // CKR_OK. So CKR_ATTRIBUTE_SENSITIVE from the server stays the answer even if the update
    // reports a short buffer.
    if (updated == CKR_GENERAL_ERROR || (rv == CKR_OK && updated != CKR_OK)) return updated;
    return rv;
  });
}

// Session, object, template: C_SetAttributeValue.
CK_RV CWrapperPkcs11::RemoteSetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    p.Ulong(hObject);
    CK_RV rv = AppendTemplate(p, pTemplate, ulCount, 0, false);
    if (rv != CKR_OK) return rv;
    return SendCommand(kSsoSetAttributeValue, p.data(), p.size());
  });
}

CK_RV CWrapperPkcs11::RemoteFindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                            CK_ULONG ulCount) {
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    // A count of zero is valid and sends an empty template, which in PKCS#11 matches every object
    // the session can see.
    CK_RV rv = AppendTemplate(p, pTemplate, ulCount, 0, false);
    if (rv != CKR_OK) return rv;
    return SendCommand(kSsoFindObjectsInit, p.data(), p.size());
  });
}

// The maximum is cut to what the block holds; a search hands out the rest
// on the next call.
CK_RV CWrapperPkcs11::RemoteFindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                        CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0)) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    // The 8 bytes are the session and count words, and each handle takes 4. A maximum of 10 gives
    // a payload of 4 + 4 + 40 = 48 bytes.
    CK_ULONG maximum = std::min<CK_ULONG>(ulMaxObjectCount, (kPayloadRoom - 8) / 4);
    CSsoPayload p;
    p.Ulong(hSession);
    // One word serves both ways: it goes out as the maximum and comes back as the number found.
    size_t at = p.U32(static_cast<uint32_t>(maximum));
    p.Zeros(4 * maximum);
    CK_RV rv = SendCommand(kSsoFindObjects, p.data(), p.size());
    if (rv != CKR_OK) return rv;
    // The returned count is held to the maximum sent, so the loop overruns neither the payload nor
    // the caller's array.
    CK_ULONG found = std::min<CK_ULONG>(p.At32(at), maximum);
    for (CK_ULONG i = 0; i < found; ++i) phObject[i] = p.At32(at + 4 + 4 * i);
    *pulObjectCount = found;
    return rv;
  });
}

// Session, mechanism (with its parameter bytes, or none), key.
static CK_RV SendMechanismInit(CWrapperPkcs11& w, uint32_t command, CK_SESSION_HANDLE session,
                               CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key, bool withParameter) {
  // Done before anything is built, so a bad handle is reported ahead of a bad mechanism.
  if (CK_RV rv = CheckHandles(session, {key}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(session);
    if (!AppendMechanism(p, mechanism, withParameter)) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    p.Ulong(key);
    return SendFitting(w, command, p);
  });
}

CK_RV CWrapperPkcs11::RemoteEncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey) {
  return SendMechanismInit(*this, kSsoEncryptInit, hSession, pMechanism, hKey, true);
}

CK_RV CWrapperPkcs11::RemoteDecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey) {
  return SendMechanismInit(*this, kSsoDecryptInit, hSession, pMechanism, hKey, true);
}

CK_RV CWrapperPkcs11::RemoteSignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return SendMechanismInit(*this, kSsoSignInit, hSession, pMechanism, hKey, false);
}

CK_RV CWrapperPkcs11::RemoteVerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_OBJECT_HANDLE hKey) {
  return SendMechanismInit(*this, kSsoVerifyInit, hSession, pMechanism, hKey, false);
}

// Session, input, output length and room.
static CK_RV SendInOut(CWrapperPkcs11& w, uint32_t command, CK_SESSION_HANDLE session, CK_BYTE_PTR in,
                       CK_ULONG inLength, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  if (CK_RV rv = CheckHandles(session, {}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(session);
    CK_RV rv = CountedBytes(p, in, inLength);
    // Set by AppendOutput. If that fails, the return below comes before the offset is used.
    size_t at = 0;
    if (rv == CKR_OK) rv = AppendOutput(p, out, outLength, &at);
    if (rv != CKR_OK) return rv;
    rv = SendFitting(w, command, p);
    // Called whatever SendFitting answered: TakeOutput itself decides which results carry a length
    // or bytes.
    return TakeOutput(rv, p, at, out, outLength);
  });
}

// Stamps out five methods that differ only in name and command number, so a change to their
// behaviour belongs in SendInOut.
#define VRN_SSO_IN_OUT(name, number)                                                                            \
  CK_RV CWrapperPkcs11::Remote##name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen,           \
                                     CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen) {                              \
    return SendInOut(*this, number, hSession, pIn, ulInLen, pOut, pulOutLen);                                 \
  }
VRN_SSO_IN_OUT(Encrypt, kSsoEncrypt)
VRN_SSO_IN_OUT(EncryptUpdate, kSsoEncryptUpdate)
VRN_SSO_IN_OUT(Decrypt, kSsoDecrypt)
VRN_SSO_IN_OUT(DecryptUpdate, kSsoDecryptUpdate)
VRN_SSO_IN_OUT(Sign, kSsoSign)
#undef VRN_SSO_IN_OUT

CK_RV CWrapperPkcs11::RemoteVerify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                   CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  if (CK_RV rv = CheckHandles(hSession, {}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    CK_RV rv = CountedBytes(p, pData, ulDataLen);
    // Both fields are inputs and no output room is reserved: the verdict is the return code alone.
    if (rv == CKR_OK) rv = CountedBytes(p, pSignature, ulSignatureLen);
    if (rv != CKR_OK) return rv;
    return SendFitting(*this, kSsoVerify, p);
  });
}

CK_RV CWrapperPkcs11::RemoteGenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (phKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckHandles(hSession, {}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    if (!AppendMechanism(p, pMechanism, false)) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    // As in RemoteCreateObject, 4 bytes are kept free for the handle that follows the template.
    CK_RV rv = AppendTemplate(p, pTemplate, ulCount, 4, false);
    if (rv != CKR_OK) return rv;
    size_t at = p.U32(0);
    rv = SendFitting(*this, kSsoGenerateKey, p);
    if (rv == CKR_OK) *phKey = p.At32(at);
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                            CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                            CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                                            CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (phPublicKey == nullptr || phPrivateKey == nullptr) return CKR_ARGUMENTS_BAD;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    if (!AppendMechanism(p, pMechanism, false)) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    // The first template has to leave room for all that comes after it: the second one's size
    // word, its flat bytes and two handle words. With 100 flat bytes in the private template,
    // trailing is 4 + 100 + 8 = 112.
    CK_RV rv = AppendTemplate(p, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                              4 + WrapperFlatSize(pPrivateKeyTemplate, ulPrivateKeyAttributeCount) + 8, false);
    if (rv == CKR_OK) rv = AppendTemplate(p, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, 8, false);
    if (rv != CKR_OK) return rv;
    // Two adjacent words, the public key's handle at this offset and the private key's 4 bytes
    // further on. The order decides which handle the caller gets as which.
    size_t at = p.U32(0);
    p.U32(0);
    rv = SendCommand(kSsoGenerateKeyPair, p.data(), p.size());
    if (rv == CKR_OK) {
      *phPublicKey = p.At32(at);
      *phPrivateKey = p.At32(at + 4);
    }
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteWrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                    CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                                    CK_ULONG_PTR pulWrappedKeyLen) {
  if (CK_RV rv = CheckHandles(hSession, {hWrappingKey, hKey}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    if (!AppendMechanism(p, pMechanism, true)) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    p.Ulong(hWrappingKey);
    p.Ulong(hKey);
    size_t at = 0;
    // Comes after both key handles because the output may claim the rest of the block.
    CK_RV rv = AppendOutput(p, pWrappedKey, pulWrappedKeyLen, &at);
    if (rv != CKR_OK) return rv;
    rv = SendFitting(*this, kSsoWrapKey, p);
    return TakeOutput(rv, p, at, pWrappedKey, pulWrappedKeyLen);
  });
}

CK_RV CWrapperPkcs11::RemoteUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                      CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (phKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckHandles(hSession, {hUnwrappingKey}); rv != CKR_OK) return rv;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    if (!AppendMechanism(p, pMechanism, true)) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    p.Ulong(hUnwrappingKey);
    CK_RV rv = CountedBytes(p, pWrappedKey, ulWrappedKeyLen);
    // The wrapped key is already in the payload here, so the template is measured against what it
    // left over.
    if (rv == CKR_OK) rv = AppendTemplate(p, pTemplate, ulAttributeCount, 4, false);
    if (rv != CKR_OK) return rv;
    size_t at = p.U32(0);
    rv = SendFitting(*this, kSsoUnwrapKey, p);
    if (rv == CKR_OK) *phKey = p.At32(at);
    return rv;
  });
}

CK_RV CWrapperPkcs11::RemoteGenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                           CK_ULONG ulRandomLen) {
  if (RandomData == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = CheckHandles(hSession, {}); rv != CKR_OK) return rv;
  // Refused, not cut as an output buffer would be: C_GenerateRandom has no way to report that
  // fewer bytes were filled. The 8 bytes are the session and length words.
  if (ulRandomLen > kPayloadRoom - 8) return CKR_DATA_LEN_RANGE;
  return Marshal([&] {
    CSsoPayload p;
    p.Ulong(hSession);
    size_t at = p.U32(static_cast<uint32_t>(ulRandomLen));
    p.Zeros(ulRandomLen);
    CK_RV rv = SendCommand(kSsoGenerateRandom, p.data(), p.size());
    // A request for zero bytes may come with a null pointer, which must not reach memcpy.
    if (rv == CKR_OK && ulRandomLen > 0) std::memcpy(RandomData, p.data() + at + 4, ulRandomLen);
    return rv;
  });
}
