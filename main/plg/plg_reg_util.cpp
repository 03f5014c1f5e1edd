// The enrollment part's properties, its soft-token commands and what it
// writes to and removes from the token; the key pairs and requests are in
// plg_reg_util_request.cpp.
#include "main/plg/plg_reg_util.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "common/der/der_pkcs12.h"
#include "common/der/der_pkcs7.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/vsc.h"
#include "main/plg/plg_codec.h"

namespace {

// CKR_FUNCTION_FAILED is 6, so a page gets 6 when a command has nothing to work on or its text
// does not decode.
constexpr int32_t kFailed = static_cast<int32_t>(CKR_FUNCTION_FAILED);
// Files read for "FileName": a soft-token file, a certificate or a key.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// "Exportable" and "Extractable" name the same bit, so a page may use either word and both act on
// one setting.
constexpr PlgFlagName kFlags[] = {
    {"Base64", kRegUtilBase64},
    {"URLEncode", kRegUtilUrlEncode},
    {"Exportable", kRegUtilExportable},
    {"Extractable", kRegUtilExportable},
};

// AnsiToUtf8 hands over a buffer that the caller must free, so the text is copied out first. No
// buffer yields an empty string.
std::string Utf8(const char* ansi) {
  char* text = nullptr;
  AnsiToUtf8(ansi, &text);
  std::string result = text != nullptr ? text : "";
  std::free(text);
  return result;
}

// The variant of Utf8 for secrets. The intermediate buffer is overwritten before it is freed,
// because free alone leaves the characters in the heap. The copy into out has to come before the
// overwrite.
void AssignUtf8(CSecretText* out, const char* ansi) {
  char* text = nullptr;
  const int n = AnsiToUtf8(ansi, &text);
  out->Assign(text);
  if (text != nullptr) explicit_bzero(text, static_cast<size_t>(n));
  std::free(text);
}

// Text that does not begin with a number gives 0, and anything after the digits is dropped:
// "12abc" gives 12. A property set to an empty value therefore becomes 0, not the -1 that the
// limits start with.
int32_t Decimal(const char* value) { return static_cast<int32_t>(std::strtol(value, nullptr, 10)); }

// The pointer belongs to the string passed in, so it must not outlive that string or a change to
// it.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

// ---- properties ----

void CPlgRegUtil::SetProperty(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return;
  // A null value acts as an empty one, so the branches below can hand it to string functions
  // without a check of their own.
  if (value == nullptr) value = "";
  // Flag names are tried first. A name found in kFlags ends the call here and never reaches the
  // members below.
  if (PlgSetFlag(kFlags, name, value, &flags_)) return;
  // Any other value leaves the request type as it was.
  if (Is(name, "RequestType")) {
    if (Is(value, "Pkcs10")) requestType_ = 0;
    if (Is(value, "CMC")) requestType_ = 1;
  } else if (Is(name, "OneTimePassword")) {
    AssignUtf8(&oneTimePassword_, value);
  } else if (Is(name, "TokenLabel") || Is(name, "Label")) {
    tokenLabel_ = Utf8(value);
  } else if (Is(name, "TokenData") || Is(name, "Key")) {
    // Both names fill one member, so a key for WriteKey and the token file for CreateToken replace
    // each other.
    AssignUtf8(&tokenData_, value);
  } else if (Is(name, "RenewMode")) {
    renewMode_ = Decimal(value);
  } else if (Is(name, "CertificateLabel") || Is(name, "KeyLabel")) {
    // "KeyLabel" without digits is caught here and names the object being written. It never
    // reaches SetKeyProperty, so the label of the first key position needs "KeyLabel0" or
    // "KeyLabel1", while a plain "KeyId" does set the first position.
    objectLabel_ = Utf8(value);
  } else if (Is(name, "Subject")) {
    subject_ = value;
  } else if (Is(name, "Password")) {
    password_.Assign(value);
  } else if (Is(name, "ImportPassword")) {
    importPassword_.Assign(value);
  } else if (Is(name, "Certificate")) {
    certificate_ = Utf8(PlgAfterLastSemicolon(value));
  } else if (Is(name, "FileName")) {
    fileName_ = value;
  } else if (Is(name, "Value")) {
    // This is the same string that GetProperty returns for "Request", so a page that sets "Value"
    // replaces the request it would read back.
    request_ = value;
  } else if (Is(name, "PasswordMinLen")) {
    pinMinimum_ = Decimal(value);
  } else if (Is(name, "PasswordMaxLen")) {
    pinMaximum_ = Decimal(value);
  } else if (Is(name, "PasswordType")) {
    pinType_ = Decimal(value);
  } else {
    SetKeyProperty(name, value);
  }
}

// Expects digits only, which SetKeyProperty has checked. Empty text and "0" count as position 1
// and give index 0; "3" grows the list to three entries and gives index 2; "65" gives -1.
int CPlgRegUtil::GetKeyEntry(const char* position) {
  long long n = 0;
  for (const char* p = position; *p != '\0'; ++p) {
    n = n * 10 + (*p - '0');
    // Stopping at the first value above the limit keeps a long run of digits from overflowing: n
    // is at most 64 before a step, so it never exceeds 649.
    if (n > kRegUtilMaxKeys) break;
  }
  if (n == 0) n = 1;
  if (n > kRegUtilMaxKeys) {
    Trace("PlgRegUtil - Bad key position (%d)", n > INT32_MAX ? INT32_MAX : static_cast<int>(n));
    return -1;
  }
  // Positions skipped by the page become default entries. Growing may move the list, so a
  // reference to an entry must not be kept across this call.
  if (keys_.size() < static_cast<size_t>(n)) keys_.resize(static_cast<size_t>(n));
  return static_cast<int>(n - 1);
}

// Matches a name made of one of the four prefixes and an optional position, in any letter case.
// False means that the name is not a key's or its position is out of range; nothing is stored
// then.
bool CPlgRegUtil::SetKeyProperty(const char* name, const char* value) {
  static constexpr const char* kPrefixes[] = {"KeyId", "KeyLabel", "KeySize", "KeyUsage"};
  for (size_t which = 0; which < 4; ++which) {
    const size_t length = std::strlen(kPrefixes[which]);
    if (StringCompareNoCaseN(name, kPrefixes[which], length) != 0) continue;
    const char* position = name + length;
    // Only digits follow; another name that shares the beginning is not a key's.
    for (const char* p = position; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
    }
    const int index = GetKeyEntry(position);
    if (index < 0) return false;
    KeySpec& key = keys_[static_cast<size_t>(index)];
    if (which == 0) {
      const size_t digits = std::strlen(value);
      // The spare byte keeps the buffer from being empty and leaves room for an odd digit. Four
      // digits such as "0A1B" get three bytes here, and the resize below cuts them to the count
      // that HexToBytes reports. A count of zero or less leaves the id empty.
      key.id.assign(digits / 2 + 1, 0);
      const int n = HexToBytes(value, digits, key.id.data(), key.id.size());
      key.id.resize(n > 0 ? static_cast<size_t>(n) : 0);
    } else if (which == 1) {
      key.label = Utf8(value);
    } else if (which == 2) {
      key.bits = static_cast<CK_ULONG>(std::strtoul(value, nullptr, 10));
    } else {
      // Just the low eight bits are kept, so 256 would be stored as 0.
      key.usage = static_cast<uint8_t>(std::strtoul(value, nullptr, 10));
    }
    return true;
  }
  return false;
}

const char* CPlgRegUtil::GetProperty(const char* name) {
  if (name == nullptr || std::strcmp(name, "Request") != 0) return nullptr;
  // The pointer leads into request_ and holds until that string next changes, for example through
  // Clear or "Value". Without a request it is an empty text, not null.
  return request_.c_str();
}

void CPlgRegUtil::Clear() {
  flags_ = kRegUtilDefaultFlags;
  requestType_ = 0;
  parent_ = 0;
  // These limits differ from the ones a new object starts with, which are -1 for "not given".
  // After Clear, lengths from 0 to 64 are set without the page naming them.
  pinMinimum_ = 0;
  pinMaximum_ = 64;
  pinType_ = 0;
  oneTimePassword_.Clear();
  tokenLabel_.clear();
  objectLabel_.clear();
  subject_.clear();
  password_.Clear();
  importPassword_.Clear();
  certificate_.clear();
  keys_.clear();
  request_.clear();
  tokenData_.Clear();
}

// Every login in this file takes its PIN from here, so a refused page's password stays stored but
// is not handed to the token functions.
const char* CPlgRegUtil::Pin() { return host_.PageAllowed() ? password_.OrNull() : nullptr; }

// ---- commands ----

int32_t CPlgRegUtil::Invoke(const char* command) {
  struct Command {
    const char* name;
    int32_t (CPlgRegUtil::*run)();
  };
  // Each row ties a command word to the method that runs it. A new command needs a row here and a
  // method without parameters that returns 0 for success.
  static constexpr Command kCommands[] = {
      {"ValidatePassword", &CPlgRegUtil::ValidatePassword},
      {"CreateRequest", &CPlgRegUtil::CreateRequest},
      {"WriteCertificate", &CPlgRegUtil::WriteCertificate},
      {"WriteKey", &CPlgRegUtil::WriteKey},
      {"DeleteCertificate", &CPlgRegUtil::DeleteCertificate},
      {"CreateToken", &CPlgRegUtil::CreateToken},
      {"DeleteToken", &CPlgRegUtil::DeleteToken},
  };
  for (const Command& c : kCommands) {
    if (Is(command, c.name)) return (this->*c.run)();
  }
  return kPlgUnknownCommand;
}

int32_t CPlgRegUtil::ValidatePassword() {
  CSecretText pin;
  // The password is stored as the page gave it, so it is converted here and its length is counted
  // in UTF-8 bytes. An empty password passes without a check.
  AssignUtf8(&pin, password_.c_str());
  if (pin.empty()) return 0;
  // Limits are compared unsigned: one not given (-1) lets no password pass.
  if (VscCheckNewPin(pin.c_str(), pin.size(), static_cast<unsigned>(pinMinimum_),
                     static_cast<unsigned>(pinMaximum_), static_cast<uint8_t>(pinType_)) == CKR_OK)
    return 0;
  Trace("PlgRegUtil - Failed to validate password");
  return static_cast<int32_t>(CKR_PIN_INVALID);
}

bool CPlgRegUtil::TokenLabel(std::string* label) {
  // The repair works in place, so it gets a writable copy that ends in a zero byte.
  std::vector<char> text(tokenLabel_.begin(), tokenLabel_.end());
  text.push_back('\0');
  // A page's label becomes a file name in the tokens folder: whatever
  // would leave it is repaired, and names of folders are refused.
  HelperPkcs11CheckTokenLabel(text.data());
  for (char& c : text) {
    // The cast matters: UTF-8 bytes from 0x80 up are negative where char is signed and would be
    // replaced too. The zero byte is spared because it ends the text.
    if (c != '\0' && static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  *label = text.data();
  // Tested after the repairs, so that the name that will really be used is the one judged.
  if (*label == "." || *label == "..") {
    Trace("PlgRegUtil - Token label not allowed");
    return false;
  }
  return true;
}

CK_RV CPlgRegUtil::MakeSoftToken(bool withData) {
  std::string label;
  if (!TokenLabel(&label)) return CKR_ARGUMENTS_BAD;
  std::vector<uint8_t> data;
  if (withData && !tokenData_.empty() && !PlgBase64Decode(tokenData_.c_str(), &data)) PlgWipe(&data);
  char path[kHelperPathSize] = {};
  CK_SLOT_ID slot = 0;
  CK_RV rv = CKR_OK;
  // Decoded data becomes the new token's content. Without data a fresh token is created, and that
  // is the case where the page's PIN limits are passed on.
  if (!data.empty()) {
    rv = HelperPkcs11AddSoftToken(renewMode_, label.c_str(), path, sizeof path, &slot, data.data(),
                                  data.size());
    PlgWipe(&data);
  } else {
    rv = HelperPkcs11CreateSoftToken(renewMode_, label.c_str(), pinMinimum_, pinMaximum_, pinType_, path,
                                     sizeof path, &slot);
  }
  // The new token becomes the active one, so later commands such as WriteKey work on it. After a
  // failure the former slot stays active.
  if (rv == CKR_OK) activeSlot_ = slot;
  return rv;
}

int32_t CPlgRegUtil::CreateToken() {
  if (tokenLabel_.empty()) {
    Trace("PlgRegUtil - No token label specified");
    return kFailed;
  }
  // Data given by the page takes precedence over the file. What is read stays in tokenData_, so a
  // later command finds it there until it is set again or cleared.
  if (tokenData_.empty() && !fileName_.empty()) ReadTokenData(&tokenData_);
  const CK_RV rv = MakeSoftToken(true);
  if (rv != CKR_OK) Trace("PlgRegUtil - Failed to create token");
  return static_cast<int32_t>(rv);
}

int32_t CPlgRegUtil::DeleteToken() { return static_cast<int32_t>(HelperPkcs11DeleteSoftToken(activeSlot_)); }

bool CPlgRegUtil::ReadTokenData(CSecretText* out) {
  out->Clear();
  std::vector<uint8_t> bytes;
  const size_t length = HelperReadFile(&bytes, fileName_.c_str());
  // An empty or unreadable file and one above 16 MiB both fail, with out left empty by the Clear
  // above.
  bool ok = length > 0 && length <= kMaxFileSize;
  if (ok) {
    bytes.resize(length);
    // The text is later read as a C string, which would end at the first zero byte. Content with
    // such a byte is therefore Base64-encoded, and other content is taken as the text it already
    // is.
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
      std::string text;
      ok = PlgBase64Encode(bytes.data(), bytes.size(), &text);
      out->Assign(text.c_str());
      PlgWipe(&text);
    } else {
      out->Append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  PlgWipe(&bytes);
  return ok && !out->empty();
}

// ---- writing to the token ----

bool CPlgRegUtil::DecodeText(const char* text, std::vector<uint8_t>* out) {
  // DER structures of this kind begin with the SEQUENCE byte 0x30. Its top six bits, 001100, are
  // 12, which Base64 writes as 'M'. A '-' begins a PEM header line. An empty result counts as a
  // failure in both forms.
  if (text[0] == 'M' || text[0] == '-') return PlgBase64Decode(text, out) && !out->empty();
  return PlgUrlDecode(text, out) && !out->empty();
}

int32_t CPlgRegUtil::WriteCertificate() {
  if (certificate_.empty() && !fileName_.empty()) {
    CSecretText file;
    // The file's text is kept as the certificate, so a following DeleteCertificate works on the
    // same one.
    if (ReadTokenData(&file)) certificate_ = file.c_str();
  }
  if (certificate_.empty()) {
    Trace("PlgRegUtil - No certificate specified");
    return kFailed;
  }
  std::vector<uint8_t> bytes;
  if (!DecodeText(certificate_.c_str(), &bytes)) {
    Trace("PlgRegUtil - Bad certificate");
    return kFailed;
  }
  int32_t result = 0;
  // The formats are tried in turn: PKCS #12, then a PKCS #7 chain, then a single certificate. The
  // last is the fallback, so its decoding error is the one reported for unknown content.
  if (DerPkcs12Probe(bytes.data(), bytes.size())) {
    result = StorePkcs12(bytes.data(), bytes.size());
  } else if (CDerPkcs7 chain; chain.Decode(bytes.data(), bytes.size()) == kDerOk) {
    if (chain.CertificateCount() == 0) {
      // Nothing written is no success.
      Trace("PlgRegUtil - Bad certificate content");
      result = static_cast<int32_t>(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    for (size_t i = 0; i < chain.CertificateCount(); ++i) {
      const uint8_t* der = nullptr;
      size_t length = 0;
      if (chain.Certificate(i).GetEncoding(&der, &length) != kDerOk) continue;
      const int32_t written = StoreCertificate(der, length);
      // A CA certificate that cannot be stored does not stop the chain or change the result. A 1,
      // which is CKR_CANCEL, stops it even for a CA, so the user is not asked again for the next
      // one. Any other certificate that fails ends the loop with its error, and those already
      // written stay.
      if (written == 0 || (written != 1 && chain.Certificate(i).IsCA())) continue;
      result = written;
      break;
    }
  } else if (CDerCertificate certificate; certificate.Decode(bytes.data(), bytes.size()) != kDerOk) {
    Trace("PlgRegUtil - Bad certificate content");
    result = static_cast<int32_t>(CKR_ATTRIBUTE_VALUE_INVALID);
  } else {
    result = StoreCertificate(bytes.data(), bytes.size());
  }
  PlgWipe(&bytes);
  return result;
}

int32_t CPlgRegUtil::WithDecoded(const char* text, const char* missing, const char* bad,
                                 int32_t (CPlgRegUtil::*use)(const uint8_t*, size_t)) {
  if (text[0] == '\0') {
    Trace("%s", missing);
    return kFailed;
  }
  std::vector<uint8_t> bytes;
  int32_t result = kFailed;
  if (DecodeText(text, &bytes)) {
    result = (this->*use)(bytes.data(), bytes.size());
  } else {
    Trace("%s", bad);
  }
  // Reached on both paths, because the bytes may be a private key. The operation must not keep the
  // pointer it was given.
  PlgWipe(&bytes);
  return result;
}

int32_t CPlgRegUtil::WriteKey() {
  return WithDecoded(tokenData_.c_str(), "PlgRegUtil - No key specified", "PlgRegUtil - Bad key",
                     &CPlgRegUtil::StoreKey);
}

int32_t CPlgRegUtil::DeleteCertificate() {
  // The certificate's own bytes tell the token which one to remove, so the page has to supply it
  // in full.
  return WithDecoded(certificate_.c_str(), "PlgRegUtil - No certificate specified",
                     "PlgRegUtil - Bad certificate", &CPlgRegUtil::RemoveCertificate);
}

CK_RV CPlgRegUtil::WithLogin(CK_SLOT_ID slot, const char* command, const std::function<CK_RV()>& write) {
  // With null for the refusal flag, a refused login reaches the caller as plain
  // CKR_FUNCTION_FAILED, like other failures with that code.
  return host_.LoginStep(slot, command, write, nullptr);
}

int32_t CPlgRegUtil::StoreCertificate(const uint8_t* der, size_t length) {
  // The certificate goes to the token that holds its key, when one does.
  PinDialogContext keyToken;
  const CK_SLOT_ID slot =
      HelperPkcs11FindCertificateSlot(&keyToken, der, length) ? keyToken.slot : activeSlot_;
  const CK_RV rv = WithLogin(slot, "WriteCertificate", [&] {
    return HelperPkcs11WriteCertificate(Window(), Pin(), activeSlot_, der, length, OrNull(objectLabel_));
  });
  if (rv != CKR_OK) Trace("PlgRegUtil - Failed to write certificate");
  return static_cast<int32_t>(rv);
}

int32_t CPlgRegUtil::StorePkcs12(const uint8_t* der, size_t length) {
  CK_RV rv = WithLogin(activeSlot_, "WriteCertificate", [&] {
    // Two secrets are in play: Pin() is for the token, while the import password opens the file.
    return HelperPkcs11ImportPkcs12(Window(), Pin(), activeSlot_, der, length, OrNull(objectLabel_),
                                    importPassword_.OrNull());
  });
  if (rv == CKR_OK) return 0;
  Trace("PlgRegUtil - Failed to write pkcs12");
  // The token cannot read the file: the import password is wrong.
  if (rv == CKR_ATTRIBUTE_VALUE_INVALID) rv = CKR_PIN_INCORRECT;
  return static_cast<int32_t>(rv);
}

int32_t CPlgRegUtil::StoreKey(const uint8_t* der, size_t length) {
  const CK_RV rv = WithLogin(activeSlot_, "WriteKey", [&] {
    return HelperPkcs11ImportKeyPair(Window(), Pin(), activeSlot_, der, length, OrNull(objectLabel_));
  });
  if (rv != CKR_OK) Trace("PlgRegUtil - Failed to write key");
  return static_cast<int32_t>(rv);
}

int32_t CPlgRegUtil::RemoveCertificate(const uint8_t* der, size_t length) {
  const CK_RV rv = WithLogin(activeSlot_, "DeleteCertificate", [&] {
    return HelperPkcs11DeleteCertificate(Window(), Pin(), activeSlot_, der, length);
  });
  if (rv != CKR_OK) Trace("PlgRegUtil - Failed to delete certificate");
  return static_cast<int32_t>(rv);
}
