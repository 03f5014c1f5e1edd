/*
 * Carries one file through signing, verifying, encrypting or decrypting, without any window. The
 * calls build on each other: ReadInput fills data_, SetCertificate sets what signing and
 * encrypting need, RunOperation hands data_ to the application object and puts the result in its
 * place, and WriteOutput saves it. data_ therefore holds the input before the operation and the
 * output after it, and fileName_ likewise changes from input to output path. The functions after
 * the class propose output names, decode results and gather certificates for the model and the
 * pages.
 */
#include "admin/fileop/fileop_model.h"

#include <cstring>
#include <utility>

#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/capi/cert_context.h"
#include "common/der/der.h"
#include "common/der/der_pkcs7.h"

namespace {

constexpr int kSignUsage = 192;    // digital signature and non-repudiation
constexpr int kEncryptUsage = 32;  // key encipherment

void Wipe(std::vector<uint8_t>* data) {
  // The wipe needs the old size, so it comes before clear, which sets the size to 0.
  if (!data->empty()) HelperWipe(data->data(), data->size());
  data->clear();
  data->shrink_to_fit();
}

void WipeText(std::string* text) {
  if (!text->empty()) HelperWipe(text->data(), text->size());
  text->clear();
}

// The MIME part's decoded body in place; false when it has none. Mail
// written with LF line ends (as Unix tools write it) is read as CR LF.
bool ReadMime(std::vector<uint8_t>* data) {
  std::string text;
  // Room for one added CR per 32 input bytes, plus two; a text with shorter lines makes the string
  // grow by itself.
  text.reserve(data->size() + data->size() / 32 + 2);
  for (size_t i = 0; i < data->size(); ++i) {
    const char c = static_cast<char>((*data)[i]);
    // "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it is because the byte before its LF is
    // already a CR.
    if (c == '\n' && (i == 0 || (*data)[i - 1] != '\r')) text.push_back('\r');
    text.push_back(c);
  }
  std::vector<uint8_t> body(text.size() + 1);
  const int n =
      MimeRead(text.data(), text.size(), nullptr, nullptr, nullptr, nullptr, body.data(), body.size());
  WipeText(&text);
  Wipe(data);
  // An empty body counts as a failure, just like a negative result.
  if (n <= 0) {
    Wipe(&body);
    return false;
  }
  body.resize(static_cast<size_t>(n));
  *data = std::move(body);
  return true;
}

bool ReadBase64(std::vector<uint8_t>* data) {
  // Source and target are the same buffer; this fits because four Base64 characters give at most
  // three bytes.
  const int n = Base64Decode(data->data(), data->size(), reinterpret_cast<char*>(data->data()), data->size());
  if (n <= 0) {
    Wipe(data);
    return false;
  }
  // The end of the buffer still holds encoded text, and resize alone would leave it in memory.
  HelperWipe(data->data() + n, data->size() - static_cast<size_t>(n));
  data->resize(static_cast<size_t>(n));
  return true;
}

// The whole TLV's size at data, bounded by what is left; 0 when it does
// not decode or does not fit.
size_t WholeObject(const uint8_t* data, size_t left) {
  size_t head = 0;
  const int64_t content = DerGetLength(data, left, &head);
  // Comparing with left - head avoids a sum that could overflow. With 100 bytes left and a head of
  // 4, a content of 96 gives 100, and a content of 97 gives 0.
  if (content < 0 || head == 0 || head > left || static_cast<uint64_t>(content) > left - head) return 0;
  return head + static_cast<size_t>(content);
}

}  // namespace

FileOpSettings FileOpReadSettings() {
  FileOpSettings settings;
  char extension[kFileOpExtensionSize] = {};
  if (ConfigGetString("File Extensions", "Encrypt", extension, sizeof extension) == kConfigOk)
    settings.encryptExtension = extension;
  int32_t format = 0;
  if (ConfigGetInt("Encryption", "Format", &format) == kConfigOk) settings.outputFormat = format;
  return settings;
}

uint32_t FileOpErrorOf(int operation) {
  switch (operation) {
    case kFileOpSign:
      return AdminText::kSignFailed;
    case kFileOpVerify:
      return AdminText::kSignatureInvalid;
    case kFileOpEncrypt:
      return AdminText::kEncryptFailed;
    default:
      return AdminText::kDecryptFailed;
  }
}

const char* FileOpCommandOf(int operation) {
  switch (operation) {
    case kFileOpSign:
      return "Sign";
    case kFileOpVerify:
      return "Verify";
    case kFileOpEncrypt:
      return "Encrypt";
    default:
      return "Decrypt";
  }
}

// ---- the model ----

CFileOpModel::CFileOpModel(int operation, const char* fileName, const FileOpSettings& settings)
    : operation_(operation), settings_(settings), messageCertificates_(kFileOpCertificates) {
  if (fileName != nullptr && fileName[0] != '\0') SetFileName(true, fileName);
}

CFileOpModel::~CFileOpModel() { Wipe(&data_); }

void CFileOpModel::SetFileName(bool, const char* name) {
  // A null or too long name leaves the former one in place; 259 characters is the longest taken,
  // which fits a 260-byte buffer with its terminator.
  if (name != nullptr && std::strlen(name) < kFileOpNameSize) fileName_ = name;
}

void CFileOpModel::SetCertificate(const char* algorithm, const CertItem* certificate) {
  // Released first, so a null certificate clears the choice. The argument must not be the
  // certificate held here, as it would be gone before it is duplicated.
  certificate_.reset();
  if (algorithm != nullptr && std::strlen(algorithm) < kFileOpAlgorithmSize) algorithm_ = algorithm;
  if (certificate != nullptr) certificate_.reset(CertItemDuplicate(certificate));
}

void CFileOpModel::ReplaceData(std::vector<uint8_t> data) {
  // Moving over the old vector would free its bytes without wiping them.
  Wipe(&data_);
  data_ = std::move(data);
}

uint32_t CFileOpModel::ReadInput(CAdminApp& app) {
  // The file goes into a local vector and replaces data_ once LoadInput accepts it, so a failed
  // read leaves the former content there.
  std::vector<uint8_t> data;
  if (HelperReadFile(&data, fileName_.c_str()) == 0) {
    Trace("FileOp - Failed to read '%s'", fileName_.c_str());
    return AdminText::kOpenFileFailed;
  }
  if (!LoadInput(&data)) {
    Wipe(&data);
    Trace("FileOp - Bad content in '%s'", fileName_.c_str());
    return AdminText::kBadFileContent;
  }
  ReplaceData(std::move(data));
  const size_t slash = fileName_.rfind('/');
  // "/home/a/x.txt" is sent as "x.txt"; a name without a slash is sent whole.
  app.SetProperty("FileName", slash == std::string::npos ? fileName_.c_str() : fileName_.c_str() + slash + 1);
  return 0;
}

bool CFileOpModel::LoadInput(std::vector<uint8_t>* data) {
  if (operation_ == kFileOpSign || operation_ == kFileOpEncrypt) return true;
  // The MIME test has to come before the one for 'M', which such a text would pass too. DER
  // starting with a SEQUENCE has the first byte 0x30, whose upper six bits are 12, the Base64
  // letter 'M'; the raw byte 0x30 itself is the digit '0', so binary input passes both tests by.
  if (data->size() >= 4 && std::memcmp(data->data(), "MIM", 3) == 0) {
    if (!ReadMime(data)) return false;
  } else if (!data->empty() && (*data)[0] == 'M') {
    if (!ReadBase64(data)) return false;
  }
  for (CertItemPtr& place : messageCertificates_) place.reset();
  // Input that decodes well but yields no certificate is refused here, and ReadInput then reports
  // bad content.
  return FileOpCollectMessageCertificates(operation_ == kFileOpVerify, data->data(), data->size(),
                                          messageCertificates_.data(), messageCertificates_.size());
}

std::vector<uint32_t> CFileOpModel::RunOperation(CAdminApp& app) {
  // The same condition decides in FileOpDecodeResult whether the answer is taken as text or as
  // Base64; the two have to change together.
  const bool mime =
      settings_.outputFormat == 1 && (operation_ == kFileOpSign || operation_ == kFileOpEncrypt);
  app.SetProperty("UrlEncode", "false");
  app.SetEncodedProperty("Data", data_.data(), data_.size());
  app.SetProperty("Base64", mime ? "false" : "true");
  app.SetProperty("MIME", mime ? "true" : "false");
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (operation_ == kFileOpSign || operation_ == kFileOpEncrypt) {
    if (certificate_ == nullptr || !CertItemGetEncoding(certificate_.get(), &der, &length)) {
      Trace("FileOp - No certificate chosen");
      // Two texts, the cause first and then the operation's general failure, in the order they are
      // shown.
      return {AdminText::kNoCertificateSelected, FileOpErrorOf(operation_)};
    }
    if (operation_ == kFileOpEncrypt) app.SetProperty("Algorithm", algorithm_.c_str());
    app.SetEncodedProperty("Certificate", der, length);
  }
  const char* command = FileOpCommandOf(operation_);
  const int result = app.Invoke(command);
  std::optional<std::string> text;
  // The result is fetched only after a return of 0; signing answers in "Signature", the other
  // operations in "Data".
  if (result == 0) text = app.GetProperty(operation_ == kFileOpSign ? "Signature" : "Data");
  std::vector<uint8_t> decoded;
  const bool ok = text && FileOpDecodeResult(operation_, settings_.outputFormat, *text, &decoded);
  if (text) WipeText(&*text);
  Trace("FileOp - %s (%d)%s", command, result, ok ? "" : ", no result");
  if (!ok) {
    Wipe(&decoded);
    return {FileOpErrorOf(operation_)};
  }
  ReplaceData(std::move(decoded));
  return {};
}

uint32_t CFileOpModel::WriteOutput() {
  // On failure data_ is kept, so the user can try again under another name.
  if (!HelperWriteFile(data_.data(), data_.size(), fileName_.c_str())) {
    Trace("FileOp - Failed to write '%s'", fileName_.c_str());
    return AdminText::kSaveFailed;
  }
  Wipe(&data_);
  return 0;
}

// ---- names, results and certificates ----

size_t FileOpMakeOutputName(const CFileOpModel& wizard, bool input, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const std::string& name = wizard.FileName();
  if (name.size() < size) std::memcpy(buffer, name.c_str(), name.size() + 1);
  if (input) return std::strlen(buffer);
  const int operation = wizard.Operation();
  const FileOpSettings& settings = wizard.Settings();
  if (operation == kFileOpSign || operation == kFileOpEncrypt) {
    const std::string& extension =
        operation == kFileOpSign ? settings.signatureExtension : settings.encryptExtension;
    // "doc.txt" becomes "doc.txt.p7s" when signing, while "a.p7s.txt" stays because the extension
    // is found inside it.
    if (StringFind(buffer, extension.c_str()) == nullptr) {
      const std::string appended = "." + extension;
      const size_t used = std::strlen(buffer);
      // The copied name is shorter than size, so this cannot go below 0. With size 260 and a name
      // of 257 characters the room is 2, and ".p" is all that is added.
      const size_t room = size - 1 - used;
      const size_t take = appended.size() < room ? appended.size() : room;
      std::memcpy(buffer + used, appended.data(), take);
      buffer[used + take] = '\0';
    }
    return std::strlen(buffer);
  }
  const size_t length = std::strlen(buffer);
  if (length >= 4) {
    // At most one character may follow ".p7": "a.txt.p7m" becomes "a.txt", but a match followed by
    // two or more characters goes on to the test below.
    if (const char* p7 = StringFindNoCase(buffer, ".p7"); p7 != nullptr && std::strlen(p7 + 3) <= 1) {
      buffer[p7 - buffer] = '\0';
      return std::strlen(buffer);
    }
  }
  if (char* dot = std::strrchr(buffer, '.'); dot != nullptr) {
    // With the configured extension "enc", "mail.enc" becomes "mail"; an extension that is neither
    // of the two stays.
    if (StringCompareNoCase(dot + 1, settings.encryptExtension.c_str()) == 0 ||
        StringCompareNoCase(dot + 1, "p7s") == 0)
      *dot = '\0';
  }
  return std::strlen(buffer);
}

bool FileOpDecodeResult(int operation, int outputFormat, const std::string& text,
                        std::vector<uint8_t>* data) {
  data->clear();
  if (text.empty()) return false;
  if (outputFormat == 1 && (operation == kFileOpSign || operation == kFileOpEncrypt)) {
    data->assign(text.begin(), text.end());
    return true;
  }
  std::string copy = text;
  data->resize(copy.size() + 1);
  const int n = Base64Decode(data->data(), data->size(), copy.data(), copy.size());
  WipeText(&copy);
  if (n <= 0) {
    Wipe(data);
    return false;
  }
  data->resize(static_cast<size_t>(n));
  return true;
}

bool FileOpListMessageCertificates(bool message, const uint8_t* data, size_t length, HelperCspContext* out,
                                   size_t* count) {
  if (count == nullptr) return false;
  // Without an output table the capacity is 0, so the call returns false with a count of 0.
  const size_t capacity = out != nullptr ? *count : 0;
  *count = 0;
  if (data == nullptr || length == 0 || capacity == 0) return false;
  if (message) {
    CDerPkcs7 pkcs7;
    if (pkcs7.Decode(data, length) != kDerOk) return false;
    for (size_t i = 0; i < pkcs7.CertificateCount() && *count < capacity; ++i) {
      const uint8_t* der = nullptr;
      size_t size = 0;
      // A certificate whose encoding cannot be had is passed over without taking up a place.
      if (pkcs7.Certificate(i).GetEncoding(&der, &size) != kDerOk) continue;
      if (HelperCspContext context = capi::CCertContext::Create(der, size))
        out[(*count)++] = std::move(context);
    }
    return *count > 0;
  }
  // The size of the first object marks where appended certificates begin: a message of 1000 bytes
  // followed by a certificate of 700 puts the next search at 1700.
  const size_t first = WholeObject(data, length);
  if (first != 0 && first < length) {
    // The certificates the sender appended after the enveloped message.
    for (size_t at = first; at < length && *count < capacity;) {
      const size_t size = WholeObject(data + at, length - at);
      // A damaged tail ends the search, but certificates found before it still count.
      if (size == 0) break;
      HelperCspContext context = capi::CCertContext::Create(data + at, size);
      if (!context) break;
      out[(*count)++] = std::move(context);
      at += size;
    }
    return *count > 0;
  }
  // Reached when the first object fills the data or its size cannot be told. Bytes that follow the
  // message but hold no certificate do not lead here.
  if (HelperCspContext recipient = HelperCspFindRecipientCertificate(data, length)) {
    out[(*count)++] = std::move(recipient);
  }
  return *count > 0;
}

bool FileOpCollectMessageCertificates(bool message, const uint8_t* data, size_t length, CertItemPtr* out,
                                      size_t maximum) {
  if (out == nullptr || maximum == 0) return false;
  std::vector<HelperCspContext> contexts(maximum);
  size_t count = maximum;
  if (!FileOpListMessageCertificates(message, data, length, contexts.data(), &count)) return false;
  size_t made = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t>& der = contexts[i]->Der();
    // Counting made apart from i keeps the table packed at its front when an item cannot be
    // created.
    if (CertItem* item = CertItemCreate(der.data(), der.size())) out[made++].reset(item);
  }
  return made > 0;
}

size_t FileOpFillCertificates(CAdminApp& app, int operation, CertItemPtr* table, size_t capacity) {
  size_t kept = 0;
  if (table == nullptr) return 0;
  if (operation != kFileOpSign && operation != kFileOpEncrypt) return 0;
  const int usage = operation == kFileOpSign ? kSignUsage : kEncryptUsage;
  const int runs = operation == kFileOpEncrypt ? 2 : 1;
  for (int run = 0; run < runs; ++run) {
    const bool other = run == 1;
    for (int index = 0; kept < capacity; ++index) {
      std::string name;
      CertItemPtr item = app.GetCertificate(index, usage, other, &name);
      // A null item marks the end of this run's certificates, so the next run starts again at
      // index 0.
      if (item == nullptr) break;
      // The index moves on although nothing is kept, which is why it is separate from kept.
      if (!other && CertItemIsCA(item.get())) continue;
      // Equal certificates are caught only when they follow each other. The test also spans both
      // runs, comparing the first of the second run with the last one kept from the first.
      if (kept > 0 && CertItemEqual(table[kept - 1].get(), item.get())) continue;
      table[kept++] = std::move(item);
    }
  }
  return kept;
}
