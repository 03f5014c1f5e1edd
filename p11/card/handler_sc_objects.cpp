// The card objects of the handler: loaded lazily from the profile's object
// lists, found, read, created and destroyed on the card. For now the store
// is read as it stands; loading, creating and changing come with the
// object loaders.
#include "common/trace.h"
#include "p11/attributes.h"
#include "p11/card/handler_sc.h"
#include "p11/card/profile.h"
#include "p11/object.h"
#include "p11/token.h"

// Only marks what counts as loaded: the public objects, and the private ones of this PIN when the
// record carries a PIN bit. Bits of other PINs stay set because the new one is ORed in. Without a
// profile both marks are left as they were.
CK_RV CHandlerSC::LoadObjects(PinRecord& pin) {
  CCriticalGuard guard(lock_);
  if (profile_ == nullptr) return CKR_GENERAL_ERROR;
  publicLoaded_ = true;
  if (pin.pinBit != kPinBitNone) privateLoaded_ |= pin.pinBit;
  return CKR_OK;
}

CK_RV CHandlerSC::FindObjects(CK_SLOT_ID slot, const CAttributes& search, CK_OBJECT_HANDLE* handles,
                              CK_ULONG* count) {
  // The result must be checked before anything else is touched; the use lasts until the method
  // returns, on the error paths too.
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  // The outcome of the PIN lookup is not checked, and neither is that of LoadObjects, so a search
  // without a profile still runs over the objects already in the store.
  PinRecord record;
  GetCachedPin(slot, &record);
  (void)LoadObjects(record);
  // The slot's PIN bit and login state go into the search along with the template.
  return objects_.Find(search, handles, count, GetPinBit(slot), IsLoggedIn(slot, kAnyUser));
}

CK_RV CHandlerSC::GetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CAttributes& attributes,
                                    bool internal) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  void* element = nullptr;
  // A successful Get is paired with the Release at the end. This early return skips it because no
  // element was obtained.
  if (!objects_.Get(handle, &element)) {
    Trace("HandlerSC - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  const auto* object = static_cast<const CObject*>(element);
  CK_RV rv = CKR_OK;
  // Internal callers bypass the access check. For others a refused object gives the same code as
  // an unknown handle, so the result does not reveal that it exists. The refusal falls through
  // instead of returning, so that the element is still released.
  if (!internal && !object->MayRead(GetPinBit(slot), IsLoggedIn(slot, kAnyUser))) {
    Trace("HandlerSC - Access of object not allowed");
    rv = CKR_OBJECT_HANDLE_INVALID;
  } else {
    rv = object->CopyTo(attributes, internal);
  }
  objects_.Release(handle);
  return rv;
}

namespace {

// Shared result of the entry points below. They leave their handle outputs unwritten, so a caller
// must look at the result before using a handle.
CK_RV NotYet() { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // namespace

CK_RV CHandlerSC::CreateObject(CK_SLOT_ID, const CAttributes&, CK_OBJECT_HANDLE*) { return NotYet(); }
CK_RV CHandlerSC::DestroyObject(CK_SLOT_ID, CK_OBJECT_HANDLE) { return NotYet(); }
CK_RV CHandlerSC::SetAttributeValue(CK_SLOT_ID, CK_OBJECT_HANDLE, const CAttributes&) { return NotYet(); }
CK_RV CHandlerSC::GenerateKeyPair(CK_SLOT_ID, CK_MECHANISM_TYPE, const CAttributes&, const CAttributes&,
                                  CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return NotYet();
}
CK_RV CHandlerSC::LoadPrivateKey(uint32_t, const CardPath&, const DataBlob&, const DataBlob&, uint32_t,
                                 PinRecord&, CK_OBJECT_HANDLE*) {
  return NotYet();
}
CK_RV CHandlerSC::LoadPublicKey(uint32_t, const CardPath&, const DataBlob&, const DataBlob&, uint32_t,
                                PinRecord&, CK_OBJECT_HANDLE*) {
  return NotYet();
}
CK_RV CHandlerSC::LoadSecretKey(uint32_t, const CardPath&, const DataBlob&, const DataBlob&, uint32_t,
                                PinRecord&, CK_OBJECT_HANDLE*) {
  return NotYet();
}
CK_RV CHandlerSC::LoadCertificate(uint32_t, const CardPath&, const DataBlob&, const DataBlob&, uint32_t,
                                  PinRecord&, CK_OBJECT_HANDLE*) {
  return NotYet();
}
CK_RV CHandlerSC::LoadDataObject(uint32_t, const CardPath&, const DataBlob&, const DataBlob&, const DataBlob&,
                                 uint32_t, PinRecord&, CK_OBJECT_HANDLE*) {
  return NotYet();
}
