// The file-operation wizard's state and steps without its windows: the
// input read and decoded (S/MIME, Base64 or DER), the certificates a
// message carries, the certificate list offered, the properties and the
// command sent to the main library, the result decoded, the output name
// proposed and the output written. The wizard's pages (fileop_wizard.h)
// show this state; every step answers the texts of the errors to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"

inline constexpr int kFileOpSign = 1;
inline constexpr int kFileOpVerify = 2;
inline constexpr int kFileOpEncrypt = 3;
inline constexpr int kFileOpDecrypt = 4;

inline constexpr size_t kFileOpNameSize = 260;
inline constexpr size_t kFileOpAlgorithmSize = 64;
inline constexpr size_t kFileOpExtensionSize = 16;
inline constexpr size_t kFileOpCertificates = 1024;

// Read by every wizard: [File Extensions] Encrypt and [Encryption] Format,
// each only when the key is present.
struct FileOpSettings {
  std::string encryptExtension = "p7m";
  std::string signatureExtension = "p7s";
  int outputFormat = 0;
};
FileOpSettings FileOpReadSettings();

// A content-encryption algorithm of the encryption page's list.
struct FileOpAlgorithm {
  const char* name;
  const char* oid;
};
inline constexpr FileOpAlgorithm kFileOpAlgorithms[] = {
    {"DES", "1.3.14.3.2.7"},
    {"3DES", "1.2.840.113549.3.7"},
    {"RC2 (128 bit)", "1.2.840.113549.3.2"},
    {"RC4 (128 bit)", "1.2.840.113549.3.4"},
};
inline constexpr size_t kFileOpDefaultAlgorithm = 1;

// The operation's failure text: 2002, 2029, 2030 or 2031.
uint32_t FileOpErrorOf(int operation);
// The command sent: "Sign", "Verify", "Encrypt" or "Decrypt".
const char* FileOpCommandOf(int operation);

class CFileOpModel {
 public:
  CFileOpModel(int operation, const char* fileName, const FileOpSettings& settings);
  // The content and the result are wiped.
  ~CFileOpModel();
  CFileOpModel(const CFileOpModel&) = delete;
  CFileOpModel& operator=(const CFileOpModel&) = delete;

  int Operation() const { return operation_; }
  const FileOpSettings& Settings() const { return settings_; }
  // The input path; from the output page on, the output path.
  const std::string& FileName() const { return fileName_; }
  // Kept when shorter than 260 characters, from either page.
  void SetFileName(bool input, const char* name);
  // The kept certificate goes; the algorithm is kept when given and shorter
  // than 64 characters, a duplicate of the certificate when given.
  void SetCertificate(const char* algorithm, const CertItem* certificate);
  const std::string& Algorithm() const { return algorithm_; }
  const CertItem* Certificate() const { return certificate_.get(); }
  const std::vector<uint8_t>& Data() const { return data_; }
  // 1,024 places; empty ones are null.
  const std::vector<CertItemPtr>& MessageCertificates() const { return messageCertificates_; }

  // Next on the input page: reads the file and checks it, then sends its
  // name without the folder as "FileName". 0, 2027 or 2028.
  uint32_t ReadInput(CAdminApp& app);
  // For verify and decrypt: the data decoded in place ("MIM": the MIME
  // part's body, "M": Base64, else DER) and the message certificates
  // found again; false when none is found. Sign and encrypt take anything.
  bool LoadInput(std::vector<uint8_t>* data);
  // Next on the certificate page: the properties and the command; the
  // result replaces the data. The error texts to show in order, none on
  // success (the data is then unchanged on failure).
  std::vector<uint32_t> RunOperation(CAdminApp& app);
  // Next on the output page, once the user allowed replacing an existing
  // file: 0 when written (the data is freed), else 2035.
  uint32_t WriteOutput();

 private:
  void ReplaceData(std::vector<uint8_t> data);

  int operation_;
  FileOpSettings settings_;
  std::string fileName_;
  std::string algorithm_;
  CertItemPtr certificate_;
  std::vector<uint8_t> data_;
  std::vector<CertItemPtr> messageCertificates_;
};

// The name the file page proposes: the wizard's file name (when shorter
// than size); for the output page the signature or encryption extension
// appended unless the name holds it anywhere, or for verify and decrypt
// the ".p7?" or the known extension taken away. Cut to fit size; the
// length written.
size_t FileOpMakeOutputName(const CFileOpModel& wizard, bool input, char* buffer, size_t size);

// The result text turned into the bytes written: Base64-decoded for output
// format 0 and for verify and decrypt, else the S/MIME text's bytes.
// False when the text does not decode.
bool FileOpDecodeResult(int operation, int outputFormat, const std::string& text, std::vector<uint8_t>* data);

// The certificates of a message: message flag 1, every certificate a
// PKCS #7 message carries; flag 0, the certificates following the first
// DER object, or without any the certificate of MY of a recipient of the
// enveloped message. count: the capacity in, the number found out. True
// when at least one was found.
bool FileOpListMessageCertificates(bool message, const uint8_t* data, size_t length, HelperCspContext* out,
                                   size_t* count);
bool FileOpCollectMessageCertificates(bool message, const uint8_t* data, size_t length, CertItemPtr* out,
                                      size_t maximum);

// The certificate page's list for sign (key usage 192, token certificates)
// and encrypt (32, token certificates, then those of AddressBook): a
// token's CA certificate is skipped, one equal to the one added last is
// not added again, at most capacity. The number kept in table.
size_t FileOpFillCertificates(CAdminApp& app, int operation, CertItemPtr* table, size_t capacity);
