// The library signer of the build: signs a library's signature slot with a
// private key file, as the last step after the resources are embedded.
//   signlib sign <library> <private key, PEM PKCS #8>
//   signlib verify <library>      checks it against the built-in keys
//   signlib provider <library> <private key> <signature file>
//                                 writes the CryptoAPI provider's 136-byte
//                                 signature file of the signed library
// Refuses a file that does not hold exactly one marker, or whose marker
// does not lie inside one 64 KiB block.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/crypto/rsa.h"
#include "common/crypto/sha1.h"
#include "common/der/der_key_pair.h"
#include "common/signature/signature.h"

namespace {

// Wipes the key bytes however the tool ends.
struct SecretBytes {
  std::vector<uint8_t> bytes;
  ~SecretBytes() { HelperWipe(bytes.data(), bytes.size()); }
};

struct KeyRecord {
  RsaKeyAttributes key;
  KeyRecord() { RsaKeyInit(&key); }
  ~KeyRecord() { RsaKeyFree(&key); }
};

bool LoadKey(const char* path, KeyRecord& record) {
  SecretBytes pem;
  if (HelperReadFile(&pem.bytes, path) == 0) return false;
  SecretBytes der;
  der.bytes.resize(pem.bytes.size());
  int n = Base64Decode(der.bytes.data(), der.bytes.size(), reinterpret_cast<char*>(pem.bytes.data()),
                       pem.bytes.size());
  if (n <= 0) return false;
  CDerKeyPair pair;
  if (pair.Decode(der.bytes.data(), static_cast<size_t>(n)) != kDerOk || pair.IsPublic()) return false;
  for (int i = 0; i < kRsaValueCount; ++i) {
    const DerValue& v = pair.values[i];
    size_t skip = 0;
    while (skip + 1 < v.length && v.data[skip] == 0) ++skip;
    if (v.data == nullptr ||
        !RsaKeySetValue(&record.key, static_cast<RsaKeyValueIndex>(i), v.data + skip, v.length - skip))
      return false;
  }
  return true;
}

bool CheckMarkers(const char* path) {
  std::vector<uint8_t> data;
  HelperReadFile(&data, path);
  size_t first = 0;
  size_t count = SignatureCountMarkers(data.data(), data.size(), &first);
  if (count != 1) {
    std::fprintf(stderr, "signlib: %s holds %zu signature markers, not one\n", path, count);
    return false;
  }
  if (first / kSignatureBlock != (first + kSignatureMarkerLength - 1) / kSignatureBlock) {
    std::fprintf(stderr, "signlib: %s: the marker straddles a 64 KiB block\n", path);
    return false;
  }
  return true;
}

// The provider's signature file: the signature of the whole signed file,
// then the file's length (64 bits, least significant byte first).
constexpr size_t kProviderSignatureSize = 136;

bool LoadSigningKey(const char* keyFile, KeyRecord& record) {
  if (!LoadKey(keyFile, record)) {
    std::fprintf(stderr, "signlib: %s is not an RSA private key (PEM PKCS #8)\n", keyFile);
    return false;
  }
  if (record.key.value[kRsaModulus].length != kSignatureLength) {
    std::fprintf(stderr, "signlib: the key's modulus must be 1024 bits\n");
    return false;
  }
  return true;
}

// PKCS #1 v1.5 block type 1 around the raw digest, signed in place.
bool SignDigest(KeyRecord& record, const uint8_t digest[kSha1DigestLength], uint8_t block[kSignatureLength]) {
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, kSignatureLength - 3 - kSha1DigestLength);
  block[kSignatureLength - kSha1DigestLength - 1] = 0x00;
  std::memcpy(block + kSignatureLength - kSha1DigestLength, digest, kSha1DigestLength);
  return RsaPrivateCrypt(&record.key, block, kSignatureLength) == CKR_OK;
}

int SignProvider(const char* library, const char* keyFile, const char* output) {
  KeyRecord record;
  if (!LoadSigningKey(keyFile, record)) return 1;
  std::vector<uint8_t> data;
  if (HelperReadFile(&data, library) == 0) {
    std::fprintf(stderr, "signlib: cannot read %s\n", library);
    return 1;
  }
  Sha1Context context;
  Sha1Init(&context);
  uint8_t digest[kSha1DigestLength];
  Sha1Update(&context, data.data(), data.size());
  Sha1Final(&context, digest);
  uint8_t file[kProviderSignatureSize] = {};
  if (!SignDigest(record, digest, file)) {
    std::fprintf(stderr, "signlib: cannot sign %s\n", library);
    return 1;
  }
  uint64_t length = data.size();
  for (size_t i = 0; i < 8; ++i) file[kSignatureLength + i] = static_cast<uint8_t>(length >> (8 * i));
  std::FILE* out = std::fopen(output, "wb");
  const bool written = out != nullptr && std::fwrite(file, 1, sizeof file, out) == sizeof file;
  if (out == nullptr || std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "signlib: cannot write %s\n", output);
    return 1;
  }
  return 0;
}

int Sign(const char* library, const char* keyFile) {
  if (!CheckMarkers(library)) return 1;
  KeyRecord record;
  if (!LoadSigningKey(keyFile, record)) return 1;
  const RsaKeyValue& modulus = record.key.value[kRsaModulus];
  uint8_t digest[kSha1DigestLength];
  uint8_t block[kSignatureLength];
  uint64_t offset = 0;
  if (SignatureReadFile(library, digest, block, sizeof block, &offset) != CKR_OK) return 1;
  if (!SignDigest(record, digest, block) ||
      SignatureWriteSlot(library, offset, block, sizeof block) != CKR_OK) {
    std::fprintf(stderr, "signlib: cannot sign %s\n", library);
    return 1;
  }
  const RsaKeyValue& exponent = record.key.value[kRsaPublicExponent];
  if (SignatureVerifyWithKey(modulus.data, modulus.length, exponent.data, exponent.length, library) !=
      CKR_OK) {
    std::fprintf(stderr, "signlib: the signature of %s does not verify\n", library);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "sign") == 0) return Sign(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "provider") == 0) return SignProvider(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "verify") == 0) {
    CK_RV rv = SignatureVerifyFile(argv[2]);
    std::printf("%lu\n", rv);
    return rv == CKR_OK ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: signlib sign <library> <key.pem> | signlib verify <library> |"
               " signlib provider <library> <key.pem> <signature file>\n");
  return 2;
}
