/*
 * Signs, verifies, encrypts and decrypts data for a page, steered by named properties and by the
 * commands given to Invoke. SetProperty fills the data, certificate, filters and flags; a command
 * works on them, and EncodeResult turns its outcome into text in signature_ or dataResult_, which
 * GetProperty hands out. Properties therefore come before the command and results after it. Sign
 * wipes the data when it ends, the other commands keep it, and Verify puts the signer's
 * certificate in place of the held one. Certificate properties and enumeration records share one
 * buffer, so such a pointer lasts only until the next of these calls.
 */
#include "main/plg/plg_signer.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/base/encode.h"
#include "common/base/message_box.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "main/main_hooks.h"
#include "main/plg/plg_codec.h"
#include "main/res/text_ids.h"
#include "platform/module.h"

namespace {

constexpr char kSignerVersion[] = "0100";
constexpr size_t kLibraryVersionSize = 16;
constexpr size_t kNameSize = 4096;
constexpr size_t kKeyIdTextSize = 513;
constexpr uint8_t kDigitalSignature = 0x80;
constexpr uint8_t kNonRepudiation = 0x40;

// Consulted before the other property names. Base64 and WSXBase64 are two names for the same bit.
constexpr PlgFlagName kFlags[] = {
    {"Base64", kSignerBase64},
    {"WSXBase64", kSignerBase64},
    {"URLEncode", kSignerUrlEncode},
    {"IncludeRootCaCert", kSignerIncludeRootCaCert},
    {"IncludeCaCert", kSignerIncludeCaCert},
    {"Authentication", kSignerAuthentication},
    {"Detached", kSignerDetached},
    {"Other", kSignerOther},
    {"AllowExternalCert", kSignerAllowExternalCert},
    {"MIME", kSignerMime},
};

// The fields of an enumeration record are separated by semicolons, so one inside a name would
// shift the fields after it: "A;B" becomes "A B". The text is changed in place and must be
// terminated.
void ReplaceSemicolons(char* text) {
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == ';') *c = ' ';
  }
}

// Frees a buffer a message routine made, wiped first: it may hold content.
void FreeWiped(uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return;
  // A plain memset right before free may be removed by the compiler; explicit_bzero is not.
  explicit_bzero(bytes, length);
  std::free(bytes);
}

}  // namespace

CPlgSigner::CPlgSigner(CPlgPartHost& host) : CPlgPart(host) { Reset(0); }

CPlgSigner::~CPlgSigner() { Reset(2); }

// Clears first and sets the defaults last, so that mode 1 ends with the default return and window
// names and not with empty ones. The flags, the usage filter and the parent window are set back in
// each mode.
void CPlgSigner::Reset(int mode) {
  if (mode == 1 || mode == 2) {
    for (std::string* text : {&expectedVersion_, &issuers_, &subjects_, &versionReturnName_, &signReturnName_,
                              &dataReturnName_, &dataUrl_, &postUrl_, &windowName_, &algorithm_, &fileName_})
      text->clear();
    password_.Clear();
    PlgWipe(&data_);
    PlgWipe(&dataResult_);
    PlgWipe(&getResult_);
    certificate_.reset();
    FreeList();
  }
  keyUsageFilter_ = 0xFF;
  parent_ = 0;
  flags_ = kSignerUrlEncode;
  // Mode 1 leaves the version alone as well as the signature: it is read from the module's file
  // only at construction.
  if (mode == 0 || mode == 2) {
    libraryVersion_.clear();
    signature_.clear();
  }
  if (mode == 0) {
    char version[kLibraryVersionSize] = {};
    HelperGetFileVersion(platform::OwnFilePath().c_str(), 4, false, false, false, version, sizeof version);
    libraryVersion_ = version;
  }
  if (mode == 0 || mode == 1) {
    signReturnName_ = "SignedData";
    windowName_ = "_self";
  }
}

// The list owns its items through raw pointers. It is emptied right after they are freed, so a
// second call finds nothing to free.
void CPlgSigner::FreeList() {
  if (list_.empty()) return;
  CertItemListFree(list_.data(), list_.size());
  list_.clear();
}

// The page's password is handed on only while the host allows the page; otherwise Sign and Decrypt
// pass null.
const char* CPlgSigner::Password() { return host_.PageAllowed() ? password_.OrNull() : nullptr; }

// ---- properties ----

void CPlgSigner::SetProperty(const char* name, const char* value) {
  if (name == nullptr || name[0] == '\0') return;
  // From here on value can be copied and measured without a null check, and a null clears a text
  // property.
  if (value == nullptr) value = "";
  if (PlgSetFlag(kFlags, name, value, &flags_)) return;
  if (Is(name, "Version") || Is(name, "ExpectedVersion")) {
    expectedVersion_ = value;
  } else if (Is(name, "Issuers")) {
    issuers_ = value;
  } else if (Is(name, "Subjects")) {
    subjects_ = value;
  } else if (Is(name, "VersionReturnName")) {
    versionReturnName_ = value;
  } else if (Is(name, "SignReturnName") || Is(name, "WSXName")) {
    signReturnName_ = value;
  } else if (Is(name, "DataReturnName")) {
    dataReturnName_ = value;
  } else if (Is(name, "DataURL") || Is(name, "SRC")) {
    dataUrl_ = value;
    // Setting the address fetches at once and replaces the data. The result is not passed on: a
    // refused address shows only as empty data when a command runs.
    if (!dataUrl_.empty()) FetchDataUrl();
  } else if (Is(name, "PostURL") || Is(name, "WSXAction")) {
    postUrl_ = value;
  } else if (Is(name, "WindowName") || Is(name, "WSXWindow")) {
    windowName_ = value;
  } else if (Is(name, "Password")) {
    password_.Assign(value);
  } else if (Is(name, "Algorithm")) {
    algorithm_ = value;
  } else if (Is(name, "FileName")) {
    fileName_ = value;
  } else if (StringCompareNoCaseN(name, "KeyUsage", 8) == 0) {
    // Only the first eight characters of the name are compared, so longer names beginning with
    // KeyUsage land here too. The value is decimal and keeps its low eight bits: "128" gives 0x80,
    // while "256" or text without digits gives 0.
    keyUsageFilter_ = static_cast<uint8_t>(std::strtoul(value, nullptr, 10));
  } else if (Is(name, "DataToBeSigned")) {
    PlgUrlDecode(value, &data_);
  } else if (Is(name, "Data")) {
    SetData(value);
  } else if (Is(name, "Certificate")) {
    SetCertificate(value);
  }
}

// Takes either a MIME message or plain Base64, told apart by the MIME-Version header at the very
// start. The old data is wiped first, so input that does not decode leaves none.
void CPlgSigner::SetData(const char* value) {
  PlgWipe(&data_);
  const size_t length = std::strlen(value);
  if (length >= 14 && StringCompareNoCaseN(value, "MIME-Version:", 13) == 0) {
    std::string text(value);
    // The length of the whole message is the room offered to MimeRead; the buffer is then cut to
    // the count it returns, or emptied for zero or less. The message is read from a copy because
    // value is const.
    data_.resize(length);
    char* fileName = nullptr;
    const int n =
        MimeRead(text.data(), text.size(), nullptr, nullptr, nullptr, &fileName, data_.data(), data_.size());
    PlgWipe(&text);
    data_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The name found in the message replaces the FileName property, and EncodeResult later writes
    // it into MIME output.
    if (fileName != nullptr) fileName_ = fileName;
    std::free(fileName);
    return;
  }
  if (!PlgBase64Decode(value, &data_)) PlgWipe(&data_);
}

void CPlgSigner::SetCertificate(const char* value) {
  // The old certificate goes even when the new value does not decode. A record from
  // EnumCertificate ends with the Base64 certificate after its last semicolon, so a whole record
  // can be given here as well as the bare Base64.
  certificate_.reset();
  std::vector<uint8_t> der;
  if (PlgBase64Decode(PlgAfterLastSemicolon(value), &der) && !der.empty())
    certificate_.reset(CertItemCreate(der.data(), der.size()));
}

// Keeps the text in getResult_ so that the pointer outlives the call. The previous text is wiped,
// which ends any pointer returned for it.
const char* CPlgSigner::GetResult(std::string text) {
  PlgWipe(&getResult_);
  getResult_ = std::move(text);
  return getResult_.c_str();
}

const char* CPlgSigner::GetProperty(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  auto owned = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
  if (Is(name, "Version")) return owned(libraryVersion_);
  if (Is(name, "SignerVersion")) return kSignerVersion;
  if (Is(name, "Signature")) return owned(signature_);
  if (Is(name, "Data")) return owned(dataResult_);
  const bool subject = Is(name, "Subject");
  const bool issuer = Is(name, "Issuer");
  const bool keyUsage = Is(name, "KeyUsage");
  const bool der = Is(name, "Certificate");
  if (!subject && !issuer && !keyUsage && !der) return nullptr;
  // Wiped before the certificate is looked at, so an earlier answer does not linger when there is
  // none to describe.
  PlgWipe(&getResult_);
  if (!certificate_) return nullptr;
  const CDerCertificate& certificate = certificate_->certificate;
  if (subject || issuer) {
    const std::string& text = subject ? certificate.SubjectText() : certificate.IssuerText();
    std::vector<char> ansi(text.size() * 3 + 1);
    if (!CertItemGetSubjectOrIssuer(certificate_.get(), subject ? 0 : 1, ansi.data(), ansi.size()))
      return nullptr;
    return GetResult(ansi.data());
  }
  if (keyUsage) {
    // The bits behind the unused-bits byte: one byte is the value itself.
    const DerValue& bits = certificate.KeyUsage();
    // An empty value gives 0 and a single byte 0xA0 gives 160. With two bytes the one before the
    // last counts 256-fold, so 0x01 0x80 gives 384.
    unsigned value = 0;
    if (bits.length > 0) value = bits.data[bits.length - 1];
    if (bits.length > 1) value += 256u * bits.data[bits.length - 2];
    return GetResult(std::to_string(value));
  }
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!CertItemGetEncoding(certificate_.get(), &bytes, &length)) return nullptr;
  std::string text;
  const bool encoded = (flags_ & kSignerBase64) != 0 ? PlgBase64Encode(bytes, length, &text)
                                                     : PlgUrlEncode(bytes, length, &text);
  if (!encoded) return nullptr;
  return GetResult(std::move(text));
}

// ---- the certificate enumeration ----

const char* CPlgSigner::EnumCertificate(int index) {
  // Index 0 builds the list with the current filters, and higher indexes only read it. The caller
  // starts at 0 and counts up; before that the list is empty and the answer is null.
  if (index == 0) {
    FreeList();
    list_.assign(kSignerCertificateList, nullptr);
    const bool other = (flags_ & kSignerOther) != 0;
    CertItemCollect(list_.data(), list_.size(), keyUsageFilter_, issuers_.c_str(), subjects_.c_str(), other,
                    (flags_ & kSignerAllowExternalCert) != 0);
    if (list_[0] == nullptr) Trace("PlgSigner - Found no certificates");
  }
  // The negative check has to come first, as the cast would turn -1 into a huge index. Unused
  // places in the list are null and mark its end.
  if (index < 0 || static_cast<size_t>(index) >= list_.size() || list_[index] == nullptr) return nullptr;
  const CertItem* item = list_[index];
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!CertItemGetEncoding(item, &der, &length)) return nullptr;
  char keyId[kKeyIdTextSize] = {};
  HelperPkcs11GetKeyIdText(der, length, keyId, sizeof keyId);
  // The results of the three name calls below are not checked. The buffers start as zeros, so a
  // name that is not written becomes an empty field.
  std::vector<char> display(kNameSize, '\0');
  std::vector<char> issuer(kNameSize, '\0');
  std::vector<char> subject(kNameSize, '\0');
  CertItemGetDisplayName(item, display.data(), display.size());
  CertItemGetSubjectOrIssuer(item, 1, issuer.data(), issuer.size());
  CertItemGetSubjectOrIssuer(item, 0, subject.data(), subject.size());
  for (std::vector<char>* text : {&display, &issuer, &subject}) ReplaceSemicolons(text->data());
  std::string base64;
  if (!PlgBase64Encode(der, length, &base64)) return nullptr;
  // Seven fields: base slot, slot, key identifier, display name, issuer, subject and certificate.
  // SetCertificate relies on the certificate being last.
  std::string record = std::to_string(item->baseSlot) + ";" + std::to_string(item->slot) + ";" + keyId + ";" +
                       display.data() + ";" + issuer.data() + ";" + subject.data() + ";" + base64;
  return GetResult(std::move(record));
}

// ---- commands ----

int32_t CPlgSigner::Invoke(const char* command) {
  if (Is(command, "Sign")) return Sign();
  if (Is(command, "Verify")) return Verify();
  if (Is(command, "Encrypt")) return Encrypt();
  if (Is(command, "Decrypt")) return Decrypt();
  return kPlgUnknownCommand;
}

// Checks the version and the data, finds a certificate, signs, encodes, and posts if an address is
// set. Each stage runs only if the one before it succeeded, and the old signature is gone from the
// start.
int32_t CPlgSigner::Sign() {
  Trace("PlgSigner - Signing ...");
  signature_.clear();
  int32_t result = 0;
  // Comparing as text orders versions correctly only at equal width, so other lengths are not
  // compared. Against "0100", an expected "0101" gives 4, while "99" lets the signing go on.
  if (!expectedVersion_.empty() && expectedVersion_.size() == libraryVersion_.size() &&
      expectedVersion_ > libraryVersion_) {
    MessageBoxError(nullptr, MainText::kNewerVersionRequired);
    Trace("PlgSigner - Bad version");
    result = 4;
  } else if (data_.empty()) {
    MessageBoxError(nullptr, MainText::kNoData);
    Trace("PlgSigner - No data");
    result = 5;
  } else {
    CertItemPtr certificate;
    if (certificate_) {
      // A duplicate lets the local pointer own its item in both branches, while the held
      // certificate stays for later commands.
      certificate.reset(CertItemDuplicate(certificate_.get()));
    } else {
      const bool authentication = (flags_ & kSignerAuthentication) != 0;
      // The dialog looks for one usage bit chosen by the Authentication flag. The KeyUsage
      // property plays no part here; it filters the enumeration.
      certificate.reset(MainDlgSelectCert(parent_, issuers_.c_str(), subjects_.c_str(),
                                          authentication ? kDigitalSignature : kNonRepudiation,
                                          (flags_ & kSignerAllowExternalCert) != 0));
    }
    if (!certificate) {
      Trace("PlgSigner - No certificate");
      result = 2;
    } else {
      uint8_t* signature = nullptr;
      size_t length = 0;
      // Asking for the root certificate also asks for the CA certificates, even when their own
      // flag is off.
      const bool root = (flags_ & kSignerIncludeRootCaCert) != 0;
      const long code = CertificateSignMessage(
          reinterpret_cast<void*>(parent_), certificate.get(), Password(), data_.data(), data_.size(),
          (flags_ & kSignerAuthentication) != 0, (flags_ & kSignerDetached) != 0,
          root || (flags_ & kSignerIncludeCaCert) != 0, root, &signature, &length);
      if (code != 0) {
        Trace("PlgSigner - Failed to create signature");
        FreeWiped(signature, length);
        result = static_cast<int32_t>(code);
      } else {
        Trace("PlgSigner - Signature created (%d bytes)", static_cast<int>(length));
        if (EncodeResult(ResultKind::kSignature, signature, length, &signature_) != 0) result = 3;
      }
    }
    // Has to come before the data is wiped, because PostResult may send it along with the
    // signature.
    if (result == 0 && !postUrl_.empty()) result = PostResult();
  }
  // Done on failure as well: each Sign needs its data set again, or it answers 5.
  PlgWipe(&data_);
  Trace("PlgSigner - Signing ... (%d)", result);
  return result;
}

int32_t CPlgSigner::Verify() {
  Trace("PlgSigner - Verify ...");
  PlgWipe(&dataResult_);
  // Dropped before any check, so that after a failed verification the Certificate property does
  // not show an earlier one.
  certificate_.reset();
  int32_t result = 0;
  if (data_.empty()) {
    Trace("PlgSigner - No data");
    result = 6;
  } else if ((flags_ & kSignerDetached) != 0) {
    Trace("PlgSigner - No supported yet");
    result = 6;
  } else {
    // The routine may decode the message in place.
    std::vector<uint8_t> message(data_);
    size_t length = message.size();
    uint8_t* content = nullptr;
    size_t contentLength = 0;
    CertItem* signers[1] = {};
    size_t count = 1;
    const long code =
        CertificateVerifyMessage(false, message.data(), &length, &content, &contentLength, signers, &count);
    PlgWipe(&message);
    if (code != 0) {
      Trace("PlgSigner - Failed to verify signature");
      result = static_cast<int32_t>(code);
    } else {
      // The signer's item passes into certificate_, which frees it later. Encrypt would then use
      // it as the recipient.
      certificate_.reset(signers[0]);
    }
    // Content is encoded, and thereby freed, whatever the verification answered. The return code,
    // not the presence of the Data property, tells whether the signature holds; an encoding
    // failure never replaces a verification code.
    if (content != nullptr) {
      const int32_t encoded = EncodeResult(ResultKind::kContent, content, contentLength, &dataResult_);
      if (result == 0 && encoded != 0) result = 2;
    }
  }
  Trace("PlgSigner - Verify ... (%d)", result);
  return result;
}

int32_t CPlgSigner::Encrypt() {
  PlgWipe(&dataResult_);
  if (data_.empty()) {
    Trace("PlgSigner - No data");
    return 6;
  }
  if (algorithm_.empty()) {
    Trace("PlgSigner - No encryption algorithm");
    return 6;
  }
  if (!certificate_) {
    Trace("PlgSigner - No certificate");
    return 6;
  }
  // The array only borrows the item; certificate_ stays its owner.
  CertItem* const recipients[1] = {certificate_.get()};
  uint8_t* message = nullptr;
  size_t length = 0;
  const long code = CertificateEncryptMessage(algorithm_.c_str(), false, recipients, 1, data_.data(),
                                              data_.size(), &message, &length);
  if (code != 0) {
    Trace("PlgSigner - Failed to encrypt message");
    FreeWiped(message, length);
    return static_cast<int32_t>(code);
  }
  // EncodeResult's 3 is turned into 2 here and in Decrypt, whereas Sign reports 3. It frees the
  // message, so nothing is left to release.
  return EncodeResult(ResultKind::kEnveloped, message, length, &dataResult_) == 0 ? 0 : 2;
}

int32_t CPlgSigner::Decrypt() {
  PlgWipe(&dataResult_);
  if (data_.empty()) {
    Trace("PlgSigner - No data");
    return 6;
  }
  uint8_t* content = nullptr;
  size_t length = 0;
  const long code = CertificateDecryptMessage(reinterpret_cast<void*>(parent_), data_.data(), data_.size(),
                                              &content, &length, Password());
  if (code != 0) {
    Trace("PlgSigner - Failed to decrypt message");
    FreeWiped(content, length);
    return static_cast<int32_t>(code);
  }
  return EncodeResult(ResultKind::kContent, content, length, &dataResult_) == 0 ? 0 : 2;
}

// ---- results for the page ----

int32_t CPlgSigner::EncodeResult(ResultKind kind, uint8_t* bytes, size_t length, std::string* out) {
  PlgWipe(out);
  // Only what leaves for the page anyway is dumped: never plain content.
  const bool dump = kind != ResultKind::kContent && TraceIsOn();
  if (dump) TraceDump("data.bin", bytes, length);
  // The bytes are copied and released at once, so the failure paths below have only text to wipe.
  // Neither this method nor its caller may touch bytes after that.
  std::string text(reinterpret_cast<const char*>(bytes), length);
  FreeWiped(bytes, length);
  bool ok = true;
  // The encodings nest in a fixed order, MIME innermost, then Base64, then URL encoding, and a
  // reader has to undo them in reverse. Each intermediate text is wiped before it is replaced.
  if ((flags_ & kSignerMime) != 0) {
    // An S/MIME reader takes signed data with its content as pkcs7-mime;
    // the signature type is the signature part of a multipart/signed.
    const bool signature = kind == ResultKind::kSignature && (flags_ & kSignerDetached) != 0;
    const char* type = signature ? "application/x-pkcs7-signature" : "application/x-pkcs7-mime";
    // A file name that is set wins over both defaults, whatever the type.
    const char* name = !fileName_.empty() ? fileName_.c_str() : signature ? "smime.p7s" : "smime.p7m";
    char* mime = nullptr;
    const int n = MimeWrite(type, "base64", nullptr, name, reinterpret_cast<const uint8_t*>(text.data()),
                            text.size(), &mime);
    PlgWipe(&text);
    ok = mime != nullptr && n > 0;
    if (ok) text.assign(mime, static_cast<size_t>(n));
    std::free(mime);
    Trace("PlgSigner - Data mime encoded (%d bytes)", static_cast<int>(text.size()));
  }
  if (ok && (flags_ & kSignerBase64) != 0) {
    std::string encoded;
    ok = PlgBase64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded);
    PlgWipe(&text);
    text = std::move(encoded);
    Trace("PlgSigner - Data base64 encoded (%d bytes)", static_cast<int>(text.size()));
  }
  // With neither MIME nor Base64 the text is raw bytes, and a zero among them would cut it short
  // at c_str() below. URL encoding then applies even if its flag is off.
  if (ok && ((flags_ & kSignerUrlEncode) != 0 || (flags_ & (kSignerMime | kSignerBase64)) == 0)) {
    std::string encoded;
    ok = PlgUrlEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded);
    PlgWipe(&text);
    text = std::move(encoded);
    Trace("PlgSigner - Data url encoded (%d bytes)", static_cast<int>(text.size()));
  }
  char* ansi = nullptr;
  const int n = ok ? Utf8ToAnsi(text.c_str(), &ansi) : 0;
  PlgWipe(&text);
  // A failure in an earlier step skips the conversion and ends here too, since ansi is still null.
  // The output was wiped at the start and stays empty.
  if (ansi == nullptr || n <= 0) {
    std::free(ansi);
    Trace("PlgSigner - Encoding failed");
    return 3;
  }
  out->assign(ansi, static_cast<size_t>(n));
  explicit_bzero(ansi, static_cast<size_t>(n));
  std::free(ansi);
  if (dump) TraceDump("data.txt", out->data(), out->size());
  return 0;
}

int32_t CPlgSigner::FetchDataUrl() {
  // Wiped before the address is checked, so refused or absent addresses never leave the former
  // data to be signed.
  PlgWipe(&data_);
  if (dataUrl_.empty()) return 1;
  if (!host_.FetchAllowed(dataUrl_.c_str())) {
    Trace("PlgSigner - Data address not allowed for this page");
    return static_cast<int32_t>(CKR_FUNCTION_FAILED);
  }
  return host_.GetUrlData(dataUrl_.c_str(), &data_);
}

// Builds a form body from the signature and the optional data and version fields; a field whose
// name or value is empty is left out. Returns 5 when something required is missing and 1 when the
// post fails.
int32_t CPlgSigner::PostResult() {
  if (postUrl_.empty() || signReturnName_.empty() || signature_.empty()) {
    Trace("PlgSigner - PostURL, SignReturnName or Signature missing");
    return 5;
  }
  std::string body = signReturnName_ + "=" + signature_;
  std::string data;
  if (!dataReturnName_.empty() && PlgUrlEncode(data_.data(), data_.size(), &data) && !data.empty()) {
    body += "&" + dataReturnName_ + "=" + data;
    PlgWipe(&data);
  }
  if (!versionReturnName_.empty() && !libraryVersion_.empty())
    body += "&" + versionReturnName_ + "=" + libraryVersion_;
  char* utf8 = nullptr;
  // The signature was stored in the ANSI code page by EncodeResult, so the body is converted back
  // to UTF-8 before it is sent.
  const int n = AnsiToUtf8(body.c_str(), &utf8);
  PlgWipe(&body);
  // Starts as a failure, so a body that could not be converted counts as not posted. Any non-zero
  // code from the host is reported as 1.
  int32_t posted = 1;
  if (utf8 != nullptr && n > 0) {
    posted = host_.PostData(postUrl_.c_str(), windowName_.c_str(), reinterpret_cast<const uint8_t*>(utf8),
                            static_cast<size_t>(n));
    explicit_bzero(utf8, static_cast<size_t>(n));
  }
  std::free(utf8);
  if (posted == 0) return 0;
  Trace("PlgSigner - Failed to post");
  return 1;
}
