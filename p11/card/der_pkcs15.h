// The PKCS #15 structures of a card: EF(DIR) records with their DDO,
// EF(ODF), EF(TokenInfo), the entries of the object directory files,
// access control rules and EF(UnusedSpace) records. Decoders fill plain
// records whose views point into the caller's bytes (nothing is copied or
// allocated; the bytes must outlive the record) and never read past the
// bytes given. Encoders write DER into a caller buffer: `length` carries
// the capacity in and the encoded length out. Card data is outside input:
// conditions nest at most three levels, an ODF holds at most 64 entries, a
// rule list 8 rules, an and/or condition 8 members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der.h"

// An INTEGER, ENUMERATED or BOOLEAN of at most four content bytes.
struct Pkcs15Integer {
  uint32_t value = 0;
  uint32_t present = 0;
};

struct Pkcs15Path {
  DerValue efidPath;
  Pkcs15Integer index;
  Pkcs15Integer length;
};

// ObjectValue: only the indirect alternative (0) with a path (0) is known.
struct Pkcs15ObjectValue {
  uint32_t valueChoice = 0;
  uint32_t referenceChoice = 0;
  Pkcs15Path path;
};

// Bit strings are views of their bytes without the unused-bits count.
struct Pkcs15CommonObjectAttributes {
  DerValue label;
  DerValue flags;
  DerValue authId;
  Pkcs15Integer userConsent;
  DerValue accessControlRules;  // the SEQUENCE OF's content
};

struct Pkcs15CommonKeyAttributes {
  DerValue iD;
  DerValue usage;
  Pkcs15Integer native;  // absent: 1, present (DEFAULT TRUE)
  DerValue accessFlags;
  Pkcs15Integer keyReference;
  DerValue startDate;
  DerValue endDate;
};

struct Pkcs15CommonPrivateKeyAttributes {
  DerValue subjectName;     // the Name's content
  DerValue keyIdentifiers;  // the [0]'s content
};

struct Pkcs15CommonPublicKeyAttributes {
  DerValue subjectName;
};

struct Pkcs15CommonSecretKeyAttributes {
  Pkcs15Integer keyLen;
};

constexpr size_t kPkcs15RsaRawValues = 8;

struct Pkcs15PrivateRsaKeyAttributes {
  Pkcs15ObjectValue value;
  Pkcs15Integer modulusLength;
  DerValue raw[kPkcs15RsaRawValues];  // [0] to [7], read and never written
};

struct Pkcs15PublicRsaKeyAttributes {
  Pkcs15ObjectValue value;
  Pkcs15Integer modulusLength;
};

struct Pkcs15GenericSecretKeyAttributes {
  Pkcs15ObjectValue value;
};

struct Pkcs15CommonCertificateAttributes {
  DerValue iD;
  Pkcs15Integer authority;  // absent: 0, present (DEFAULT FALSE)
  DerValue identifier;
};

struct Pkcs15X509CertificateAttributes {
  Pkcs15ObjectValue value;
  DerValue subject;       // the Name's content
  DerValue issuer;        // the [0]'s content
  DerValue serialNumber;  // the INTEGER's content
};

struct Pkcs15CommonAuthenticationAttributes {
  DerValue authId;
};

struct Pkcs15PinAttributes {
  DerValue pinFlags;
  Pkcs15Integer pinType;
  Pkcs15Integer minLength;
  Pkcs15Integer storedLength;
  Pkcs15Integer maxLength;
  Pkcs15Integer pinReference;
  const uint8_t* padChar = nullptr;  // its first content byte
  uint32_t padCharPresent = 0;
  const uint8_t* lastPinChange = nullptr;
  size_t lastPinChangeLength = 0;
  uint32_t lastPinChangePresent = 0;
  Pkcs15Path path;
};

struct Pkcs15DataObjectAttributes {
  DerValue applicationName;
  DerOidInfo applicationOid;  // the whole OBJECT IDENTIFIER TLV
};

struct Pkcs15OidDo {
  DerOidInfo id;
  Pkcs15ObjectValue value;
};

// Entry type numbers.
constexpr uint32_t kPkcs15KeyRsa = 1;
constexpr uint32_t kPkcs15KeyDropped = 2;  // encoders write nothing
constexpr uint32_t kPkcs15SecretGeneric = 1;
constexpr uint32_t kPkcs15SecretFailed = 7;
constexpr uint32_t kPkcs15CertificateX509 = 1;
constexpr uint32_t kPkcs15CertificateDropped = 3;
constexpr uint32_t kPkcs15DataOpaque = 1;
constexpr uint32_t kPkcs15DataExternal = 2;
constexpr uint32_t kPkcs15DataOid = 3;
constexpr uint32_t kPkcs15DataDropped = 4;
constexpr uint32_t kPkcs15AuthPin = 1;

struct Pkcs15PrivateKey {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15CommonKeyAttributes key;
  Pkcs15CommonPrivateKeyAttributes subclass;
  Pkcs15PrivateRsaKeyAttributes rsa;
};

struct Pkcs15PublicKey {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15CommonKeyAttributes key;
  Pkcs15CommonPublicKeyAttributes subclass;
  Pkcs15PublicRsaKeyAttributes rsa;
};

struct Pkcs15SecretKey {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15CommonKeyAttributes key;
  Pkcs15CommonSecretKeyAttributes subclass;
  Pkcs15GenericSecretKeyAttributes generic;
};

struct Pkcs15Certificate {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15CommonCertificateAttributes certificate;
  Pkcs15X509CertificateAttributes x509;
};

struct Pkcs15DataObject {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15DataObjectAttributes data;
  Pkcs15ObjectValue value;  // opaque and external objects
  Pkcs15OidDo oidDo;        // OID objects
};

struct Pkcs15AuthObject {
  uint32_t type = 0;
  Pkcs15CommonObjectAttributes common;
  Pkcs15CommonAuthenticationAttributes auth;
  Pkcs15PinAttributes pin;
};

struct Pkcs15Ddo {
  DerOidInfo oid;
  Pkcs15Path odfPath;
  Pkcs15Path tokenInfoPath;
  Pkcs15Path unusedPath;
};

struct Pkcs15DirRecord {
  DerValue aid;
  DerValue label;
  DerValue path;
  Pkcs15Ddo ddo;
  uint32_t ddoPresent = 0;
};

// ODF object classes: the low four bits of the entry's tag A0 to A8.
enum Pkcs15OdfClass : uint32_t {
  kPkcs15OdfPrivateKeys = 0,
  kPkcs15OdfPublicKeys = 1,
  kPkcs15OdfTrustedPublicKeys = 2,
  kPkcs15OdfSecretKeys = 3,
  kPkcs15OdfCertificates = 4,
  kPkcs15OdfTrustedCertificates = 5,
  kPkcs15OdfUsefulCertificates = 6,
  kPkcs15OdfDataObjects = 7,
  kPkcs15OdfAuthObjects = 8,
};

constexpr size_t kPkcs15MaxOdfEntries = 64;

struct Pkcs15OdfEntry {
  uint32_t objectClass = 0;
  uint32_t choice = 0;  // 0 path, 1 objects held in the ODF
  Pkcs15Path path;
  DerValue objects;  // the whole [0] TLV
};

struct Pkcs15Odf {
  uint32_t count = 0;
  Pkcs15OdfEntry entries[kPkcs15MaxOdfEntries];
};

struct Pkcs15LastUpdate {
  uint32_t present = 0;
  uint32_t choice = 0;       // 0 GeneralizedTime, 1 referenced value
  DerValue generalizedTime;  // the whole TLV
  Pkcs15Path path;
};

struct Pkcs15TokenInfo {
  Pkcs15Integer version;
  DerValue serialNumber;
  DerValue manufacturerId;
  DerValue label;
  DerValue tokenFlags;
  DerValue seInfo;
  DerValue recordInfo;
  DerValue supportedAlgorithms;
  DerValue issuerId;
  DerValue holderId;
  Pkcs15LastUpdate lastUpdate;
  DerValue preferredLanguage;
};

enum Pkcs15ConditionKind : uint32_t {
  kPkcs15ConditionAuthId = 0,
  kPkcs15ConditionAlways = 1,
  kPkcs15ConditionNot = 2,
  kPkcs15ConditionAnd = 3,
  kPkcs15ConditionOr = 4,
};

constexpr size_t kPkcs15MaxConditions = 8;
constexpr size_t kPkcs15MaxRules = 8;

// Security conditions in three levels; a `not` holds its one condition as
// the first of the list, with count 1. The last level holds authIds only.
struct Pkcs15SecurityCondition3 {
  uint32_t kind = 0;
  DerValue authId;
};

struct Pkcs15SecurityCondition2 {
  uint32_t kind = 0;
  DerValue authId;
  uint32_t count = 0;
  Pkcs15SecurityCondition3 conditions[kPkcs15MaxConditions];
};

struct Pkcs15SecurityCondition {
  uint32_t kind = 0;
  DerValue authId;
  uint32_t count = 0;
  Pkcs15SecurityCondition2 conditions[kPkcs15MaxConditions];
};

struct Pkcs15AccessControlRule {
  DerValue accessMode;
  Pkcs15SecurityCondition condition;
};

struct Pkcs15AccessControlRules {
  uint32_t count = 0;
  Pkcs15AccessControlRule rules[kPkcs15MaxRules];
};

struct Pkcs15UnusedSpace {
  Pkcs15Path path;
  DerValue authId;
  Pkcs15AccessControlRules rules;
};

// DER helpers of the codec.
DerResult DerBitStringValue(const uint8_t* content, size_t length, DerValue* value);
// Trailing zero bytes are left out and the unused bits counted in the last
// byte left, so every flag string is valid DER (no flags: 03 01 00).
DerResult DerEncodeBitString(uint8_t tag, const DerValue& bits, uint8_t* out, size_t* length);
// A value whose first byte is the tag is taken as the whole TLV.
DerResult DerEncodeRawValue(uint8_t tag, const DerValue& value, uint8_t* out, size_t* length);

// Inputs: a Path, ReferencedValue, ObjectValue, security condition, rule,
// directory entry, DIR record, TokenInfo and UnusedSpace record are whole
// TLVs (the outer tag of a Path is not checked). The common, class and data
// object attributes are the content of their SEQUENCE; the subclass and type
// attributes are the content of their [0] or [1] (the SEQUENCE TLV); the
// DDO and the rule list are the content of 73 and of the SEQUENCE OF; the
// ODF is the file's bytes; LastUpdate is the content of A5.
DerResult DerPkcs15DecodePath(Pkcs15Path* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodePath(const Pkcs15Path& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeReferencedValue(Pkcs15ObjectValue* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeReferencedValue(const Pkcs15ObjectValue& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeObjectValue(Pkcs15ObjectValue* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeObjectValue(const Pkcs15ObjectValue& record, uint8_t* out, size_t* length);

DerResult DerPkcs15DecodeCommonObjectAttributes(Pkcs15CommonObjectAttributes* record, const uint8_t* data,
                                                size_t length);
DerResult DerPkcs15EncodeCommonObjectAttributes(const Pkcs15CommonObjectAttributes& record, uint8_t* out,
                                                size_t* length);
DerResult DerPkcs15DecodeCommonKeyAttributes(Pkcs15CommonKeyAttributes* record, const uint8_t* data,
                                             size_t length);
DerResult DerPkcs15EncodeCommonKeyAttributes(const Pkcs15CommonKeyAttributes& record, uint8_t* out,
                                             size_t* length);
DerResult DerPkcs15DecodeCommonPrivateKeyAttributes(Pkcs15CommonPrivateKeyAttributes* record,
                                                    const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeCommonPrivateKeyAttributes(const Pkcs15CommonPrivateKeyAttributes& record,
                                                    uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeCommonPublicKeyAttributes(Pkcs15CommonPublicKeyAttributes* record,
                                                   const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeCommonPublicKeyAttributes(const Pkcs15CommonPublicKeyAttributes& record,
                                                   uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeCommonSecretKeyAttributes(Pkcs15CommonSecretKeyAttributes* record,
                                                   const uint8_t* data, size_t length);
DerResult DerPkcs15DecodePrivateRsaKeyAttributes(Pkcs15PrivateRsaKeyAttributes* record, const uint8_t* data,
                                                 size_t length);
DerResult DerPkcs15EncodePrivateRsaKeyAttributes(const Pkcs15PrivateRsaKeyAttributes& record, uint8_t* out,
                                                 size_t* length);
DerResult DerPkcs15DecodePublicRsaKeyAttributes(Pkcs15PublicRsaKeyAttributes* record, const uint8_t* data,
                                                size_t length);
DerResult DerPkcs15EncodePublicRsaKeyAttributes(const Pkcs15PublicRsaKeyAttributes& record, uint8_t* out,
                                                size_t* length);
DerResult DerPkcs15DecodeGenericSecretKeyAttributes(Pkcs15GenericSecretKeyAttributes* record,
                                                    const uint8_t* data, size_t length);
DerResult DerPkcs15DecodeCommonCertificateAttributes(Pkcs15CommonCertificateAttributes* record,
                                                     const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeCommonCertificateAttributes(const Pkcs15CommonCertificateAttributes& record,
                                                     uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeX509CertificateAttributes(Pkcs15X509CertificateAttributes* record,
                                                   const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeX509CertificateAttributes(const Pkcs15X509CertificateAttributes& record,
                                                   uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeCommonAuthenticationAttributes(Pkcs15CommonAuthenticationAttributes* record,
                                                        const uint8_t* data, size_t length);
DerResult DerPkcs15DecodePinAttributes(Pkcs15PinAttributes* record, const uint8_t* data, size_t length);
DerResult DerPkcs15DecodeDataObjectAttributes(Pkcs15DataObjectAttributes* record, const uint8_t* data,
                                              size_t length);
DerResult DerPkcs15EncodeDataObjectAttributes(const Pkcs15DataObjectAttributes& record, uint8_t* out,
                                              size_t* length);
DerResult DerPkcs15DecodeOidDo(Pkcs15OidDo* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeOidDo(const Pkcs15OidDo& record, uint8_t* out, size_t* length);

DerResult DerPkcs15DecodePrivateKey(Pkcs15PrivateKey* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodePrivateKey(const Pkcs15PrivateKey& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodePublicKey(Pkcs15PublicKey* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodePublicKey(const Pkcs15PublicKey& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeSecretKey(Pkcs15SecretKey* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeSecretKey(const Pkcs15SecretKey& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeCertificate(Pkcs15Certificate* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeCertificate(const Pkcs15Certificate& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeDataObject(Pkcs15DataObject* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeDataObject(const Pkcs15DataObject& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeAuthObject(Pkcs15AuthObject* record, const uint8_t* data, size_t length);

DerResult DerPkcs15DecodeDirRecord(Pkcs15DirRecord* record, const uint8_t* data, size_t length);
DerResult DerPkcs15DecodeDdo(Pkcs15Ddo* record, const uint8_t* data, size_t length);

DerResult DerPkcs15DecodeOdf(Pkcs15Odf* record, const uint8_t* data, size_t length);
DerResult DerPkcs15DecodeOdfEntry(Pkcs15OdfEntry* record, const uint8_t* data, size_t length);
DerResult DerPkcs15DecodePathOrObjects(Pkcs15OdfEntry* record, const uint8_t* data, size_t length);

DerResult DerPkcs15DecodeTokenInfo(Pkcs15TokenInfo* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeTokenInfo(const Pkcs15TokenInfo& record, uint8_t* out, size_t* length);
DerResult DerPkcs15DecodeLastUpdate(Pkcs15LastUpdate* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeLastUpdate(const Pkcs15LastUpdate& record, uint8_t* out, size_t* length);

DerResult DerPkcs15DecodeSecurityCondition(Pkcs15SecurityCondition* record, const uint8_t* data,
                                           size_t length);
DerResult DerPkcs15DecodeAccessControlRule(Pkcs15AccessControlRule* record, const uint8_t* data,
                                           size_t length);
DerResult DerPkcs15EncodeAccessControlRule(const Pkcs15AccessControlRule& record, uint8_t* out,
                                           size_t* length);
DerResult DerPkcs15DecodeAccessControlRules(Pkcs15AccessControlRules* record, const uint8_t* data,
                                            size_t length);
DerResult DerPkcs15EncodeAccessControlRules(const Pkcs15AccessControlRules& record, uint8_t* out,
                                            size_t* length);

DerResult DerPkcs15DecodeUnusedSpace(Pkcs15UnusedSpace* record, const uint8_t* data, size_t length);
DerResult DerPkcs15EncodeUnusedSpace(const Pkcs15UnusedSpace& record, uint8_t* out, size_t* length);
