// PKCS #12 (PFX) decoders: the outer layers (version, authenticated safe,
// MacData and the algorithm parameters the key derivation needs) and the
// safe contents with their bags. Every pointer of the records points into
// the caller's buffer, which the decoders change in place (constructed
// OCTET STRINGs are joined where they stand), so the buffer must be
// writable and outlive the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der.h"

// Room the import keeps in the PFX record.
constexpr size_t kPkcs12MaxContents = 64;
constexpr size_t kPkcs12MaxBags = 64;

// Content kinds of a ContentInfo.
constexpr int kPkcs12ContentOther = 0;
constexpr int kPkcs12ContentData = 1;
constexpr int kPkcs12ContentEncrypted = 2;

// Bag kinds of a SafeBag.
constexpr int kPkcs12BagOther = 0;
constexpr int kPkcs12BagKey = 1;
constexpr int kPkcs12BagShroudedKey = 2;
constexpr int kPkcs12BagCert = 3;
constexpr int kPkcs12BagCrl = 4;
constexpr int kPkcs12BagSecret = 5;
constexpr int kPkcs12BagSafeContents = 6;

constexpr const char kPkcs12X509Certificate[] = "1.2.840.113549.1.9.22.1";

struct Pkcs12AlgorithmInfo {
  DerOidInfo oid;
  DerValue parameters;  // the parameters TLV, when a SEQUENCE
  // For the PKCS #12 PBE algorithms.
  DerValue salt;
  DerInteger iterations;
};

struct Pkcs12MacData {
  Pkcs12AlgorithmInfo algorithm;
  DerValue digest;
  DerValue salt;
  DerInteger iterations;
};

struct Pkcs12ContentInfo {
  DerOidInfo type;
  int kind;
  // data: the OCTET STRING's (joined) content; encryptedData: the
  // EncryptedData SEQUENCE.
  DerValue content;
};

struct Pkcs12EncryptedData {
  DerInteger version;
  DerOidInfo contentType;
  Pkcs12AlgorithmInfo algorithm;
  DerValue encryptedContent;
};

struct Pkcs12Bag {
  int kind;
  DerOidInfo bagId;
  DerValue value;  // the [0] content
  // pkcs8ShroudedKeyBag
  Pkcs12AlgorithmInfo algorithm;
  DerValue encryptedData;
  // certBag
  DerOidInfo certId;
  DerValue certValue;
  DerValue certificate;  // the DER of an x509Certificate
};

struct Pkcs12Pfx {
  DerInteger version;
  Pkcs12ContentInfo authSafe;
  Pkcs12MacData macData;
  // The import's room: the authenticated safe's contents and their bags.
  Pkcs12ContentInfo contents[kPkcs12MaxContents];
  size_t contentCount;
  Pkcs12Bag bags[kPkcs12MaxBags];
  size_t bagCount;
};

// The outer layers. Each takes a TLV, its length and the record out.
DerResult DerPkcs12DecodePfx(uint8_t* tlv, size_t length, Pkcs12Pfx* pfx);
DerResult DerPkcs12DecodeContentInfo(uint8_t* tlv, size_t length, Pkcs12ContentInfo* info);
DerResult DerPkcs12DecodeOctetContent(uint8_t* tlv, size_t length, DerValue* content);
DerResult DerPkcs12DecodeMacData(uint8_t* tlv, size_t length, Pkcs12MacData* mac);
DerResult DerPkcs12DecodeDigestInfo(uint8_t* tlv, size_t length, Pkcs12MacData* mac);
DerResult DerPkcs12DecodePbeAlgorithm(uint8_t* tlv, size_t length, Pkcs12AlgorithmInfo* algorithm);
DerResult DerPkcs12DecodePbeParams(uint8_t* tlv, size_t length, Pkcs12AlgorithmInfo* algorithm);
// Appends the contents of consecutive OCTET STRING pieces to `out`
// (capacity in, length out; at least the input length, else -5). Input
// that does not start with an OCTET STRING is the output unchanged. The
// output may be the input itself.
DerResult DerPkcs12JoinOctetStrings(const uint8_t* pieces, size_t length, uint8_t* out, size_t* outLength);
DerResult DerPkcs12SetValue(const uint8_t* data, size_t length, DerValue* value);
// True when a private copy of the data decodes as a PFX.
bool DerPkcs12Probe(const uint8_t* data, size_t length);

// The safe contents and their bags. The tables take their capacity in
// `count` and give the number decoded.
DerResult DerPkcs12DecodeAuthenticatedSafe(uint8_t* tlv, size_t length, Pkcs12ContentInfo* table,
                                           size_t* count);
DerResult DerPkcs12DecodeSafeContents(uint8_t* tlv, size_t length, Pkcs12Bag* table, size_t* count);
DerResult DerPkcs12DecodeSafeBag(uint8_t* tlv, size_t length, Pkcs12Bag* bag);
DerResult DerPkcs12DecodeEncryptedPrivateKeyInfo(uint8_t* tlv, size_t length, Pkcs12Bag* bag);
DerResult DerPkcs12DecodeCertBag(uint8_t* tlv, size_t length, Pkcs12Bag* bag);
DerResult DerPkcs12DecodeEncryptedData(uint8_t* tlv, size_t length, Pkcs12EncryptedData* data);
DerResult DerPkcs12DecodeEncryptedContentInfo(uint8_t* tlv, size_t length, Pkcs12EncryptedData* data);
