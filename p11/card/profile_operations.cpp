// The profile operations that go through the card: identification, PIN
// formatting and presentation, file and key access, signing and decryption.
// For now the plain forms: no application directory is read, and a PIN is
// only checked against its length limits.
#include "common/trace.h"
#include "p11/card/card.h"
#include "p11/card/profile.h"
#include "p11/card/reader.h"

std::unique_ptr<CProfile> CProfile::Identify(CCard*, CCache*) { return nullptr; }

CK_RV CProfile::Personalize(PinRecord&, const DataBlob&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfile::ParseFileSpec(const char*, const char*, CardPath&, uint32_t*, uint32_t*, uint8_t*, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfile::FormatPin(int, PinRecord& pin) {
  PinInfo info;
  CK_RV rv = GetPinInfo(pin.pinBit, &info);
  if (rv != CKR_OK) {
    Trace("Profile - Failed to get pin info");
    return rv;
  }
  const bool pinPad = card_ != nullptr && card_->reader() != nullptr && card_->reader()->hasPinPad();
  if (!pinPad && (pin.length < info.minLength || pin.length > info.maxLength)) {
    Trace("Profile - Pin too short or too long (%d [%d->%d])", static_cast<int>(pin.length),
          static_cast<int>(info.minLength), static_cast<int>(info.maxLength));
    return CKR_PIN_LEN_RANGE;
  }
  if (pinPad && pin.length != 0) {
    Trace("Profile - Pin should be entered from pin pad");
    return CKR_PIN_LEN_RANGE;
  }
  rv = GetPinReference(pin.pinBit, &pin.reference);
  if (rv != CKR_OK) {
    Trace("Profile - Failed to get pin reference");
    return rv;
  }
  pin.local = (info.flags & kPinFlagLocal) != 0 ? 1 : 0;
  pin.pinPath = info.path;
  return CKR_OK;
}

CK_RV CProfile::VerifyPin(PinRecord& pin, bool select) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, pin);
  if (rv != CKR_OK) {
    Trace("Profile - Failed to format pin");
    return rv;
  }
  if (select && !pin.pinPath.empty()) (void)card_->Select(pin.pinPath);
  rv = card_->PresentPin(pin);
  if (rv != CKR_OK) Trace("Profile - Failed to verify pin");
  return rv;
}

CK_RV CProfile::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, oldPin);
  if (rv != CKR_OK) return rv;
  rv = FormatPin(kFormatPinNew, newPin);
  if (rv != CKR_OK) return rv;
  rv = card_->ChangePin(oldPin, newPin);
  if (rv != CKR_OK) Trace("Profile - Failed to change pin");
  return rv;
}

CK_RV CProfile::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, newPin);
  if (rv != CKR_OK) return rv;
  rv = FormatPin(kFormatPinUnblock, puk);
  if (rv != CKR_OK) return rv;
  rv = card_->UnlockPin(puk, newPin);
  if (rv != CKR_OK) Trace("Profile - Failed to unlock pin");
  return rv;
}

CK_RV CProfile::ReadFile(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
  }
  CK_RV rv = card_->Read(path, data, pin, tlvCount);
  if (rv != CKR_OK) Trace("Profile - Failed to read file");
  return rv;
}

CK_RV CProfile::WriteFile(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (data.count == 0) return CKR_OK;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
  }
  CK_RV rv = card_->Write(path, data, pin);
  if (rv != CKR_OK) Trace("Profile - Failed to write data");
  return rv;
}

CK_RV CProfile::ReadKey(const CardPath& path, CardKeyRecord& key, PinRecord& pin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv == CKR_OK) (void)card_->Select(path);
    if (rv == CKR_OK) rv = card_->PresentPin(pin);
    if (rv != CKR_OK) {
      Trace("Profile - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = card_->ReadKey(path, key);
  if (rv != CKR_OK) Trace("Profile - Failed to read key");
  return rv;
}

CK_RV CProfile::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CardPath given = pin.pinPath;
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
    pin.pinPath = given;
  }
  CK_RV rv = card_->Decrypt(mechanism, key, pin, in, out);
  if (rv != CKR_OK) Trace("Profile - Failed to decrypt");
  return rv;
}

CK_RV CProfile::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                     DataBlob& out) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
  } else {
    pin.pinPath = CardPath();
  }
  CK_RV rv = card_->Sign(mechanism, key, pin, in, out);
  if (rv != CKR_OK) Trace("Profile - Failed to sign");
  return rv;
}
