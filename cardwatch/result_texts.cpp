/*
 * Turns a card's state and a module's result code into the Turkish sentences shown to the user.
 * One switch serves both PIN and PUK: a table for each supplies the flag masks and the wordings
 * that differ, and the two exported error functions only choose the table. What is returned is a
 * string literal or null, so callers have nothing to free.
 */
#include "cardwatch/result_texts.h"

#include "cardwatch/pkcs11_access.h"

namespace cardwatch {
namespace {

// The wording of one kind of secret: the PIN by the user's flags, the PUK
// by the security officer's.
struct SecretTexts {
  CK_FLAGS lockedFlag;
  CK_FLAGS finalTryFlag;
  const char* locked;
  const char* finalTry;
  const char* incorrect;
};

constexpr SecretTexts kPin = {
    CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY, "PIN kilitlenmiştir. PUK ile kilidi çözebilirsiniz.",
    "Hatalı PIN girdiniz. Son denemeniz. Bir dahaki hatalı girişte PIN kilitlenecektir!",
    "Hatalı PIN girdiniz. Lütfen tekrar deneyiniz."};
constexpr SecretTexts kPuk = {
    CKF_SO_PIN_LOCKED, CKF_SO_PIN_FINAL_TRY, "PUK kilitlenmiştir. Sistem yöneticisine başvurunuz.",
    "Hatalı PUK girdiniz. Son denemeniz. Bir dahaki hatalı girişte kartınız kullanılamaz hale gelecektir!",
    "Hatalı PUK girdiniz. Lütfen tekrar deneyiniz."};

const char* ErrorText(const SecretTexts& texts, CK_RV result, CK_FLAGS flags) {
  switch (result) {
    case CKR_OK:
      return nullptr;
    case CKR_PIN_INCORRECT:
      // The locked flag is tested before the final-try flag, so with both set the user reads that
      // the secret is locked, not that one attempt is left.
      if ((flags & texts.lockedFlag) != 0) return texts.locked;
      if ((flags & texts.finalTryFlag) != 0) return texts.finalTry;
      return texts.incorrect;
    case CKR_PIN_LOCKED:
      return texts.locked;
    case CKR_FUNCTION_NOT_SUPPORTED:
      return "Daha güncel Qiro Kurulum Paketi kurunuz.";
    case kCardUnusable:
      return "Kart kullanılmaz hale gelmiştir. Sistem yöneticisine başvurunuz";
    default:
      return "Bilinmeyen bir hata oluştu. Lütfen tekrar deneyiniz.";
  }
}

constexpr const char* kNoCard = "Qiro kartı takılı değil.";

}  // namespace

const char* ReaderStatusText(bool present, CK_RV state, bool loggedIn, bool hasPkcs15Template) {
  // The order decides: without a card the other arguments are ignored, and an unusable card is
  // reported even while loggedIn is still true.
  if (!present) return kNoCard;
  if (state == kCardUnusable) return "Qiro kart kullanım dışıdır!";
  if (loggedIn) return "Qiro karta giriş yapıldı.";
  return hasPkcs15Template ? "Qiro karta giriş yapılmadı." : "Kartta PKCS15 şablonu yüklü değil.";
}

const char* ObjectStatusText(CK_RV result, int count) {
  if (result == CKR_TOKEN_NOT_PRESENT) return kNoCard;
  // The count decides here, not the result: a failing result with three attributes read still
  // gives null.
  return count > 0 ? nullptr : "Object özelliklerine erişilemiyor.";
}

const char* PinErrorText(CK_RV result, CK_FLAGS tokenFlags) { return ErrorText(kPin, result, tokenFlags); }

const char* PukErrorText(CK_RV result, CK_FLAGS tokenFlags) { return ErrorText(kPuk, result, tokenFlags); }

}  // namespace cardwatch
