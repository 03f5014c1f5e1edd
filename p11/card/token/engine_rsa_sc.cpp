/*
 * Does RSA with keys on a card and makes key pairs there, handing over to the software base
 * classes when the key or the templates do not belong to the card. Init has to run first: it reads
 * whether the key may be extracted and decides who pads, and Sign and Decrypt act on both. What
 * the card returns raw, and its signatures, pass through CheckCardResult before the caller sees
 * them. Generation notes the private keys present beforehand, so that after a reported failure
 * FindPair can tell a new pair from an old one.
 */
#include "p11/card/token/engine_rsa_sc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/base/trace.h"
#include "p11/card/token/token_sc.h"
#include "p11/token.h"

namespace {

// The card's output for a decryption: at least the modulus length.
constexpr size_t kCardDecryptCapacity = 512;
// PKCS #1 v1.5 padding takes three fixed bytes and at least eight filler bytes, so a 256-byte
// modulus leaves room for 245 bytes of data.
constexpr size_t kPkcs1Overhead = 11;
constexpr CK_ULONG kMaximumIdLength = 32;

}  // namespace

CEngineRsaSC::CEngineRsaSC(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding, CToken* token)
    : CEngineRsa(session, type, padding), token_(token) {}

CK_RV CEngineRsaSC::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngineRsa::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("EngineRsaSC - Generic initialization failed");
    return rv;
  }
  rv = CheckInit("EngineRsaSC", "Invalid key handle", operation, mechanism, key);
  if (rv != CKR_OK) return rv;
  // The rest concerns private keys only; an encryption or verification ends here and runs in
  // software.
  if (!IsPrivateOperation(operation)) return CKR_OK;
  CAttributes read;
  // A null value makes this an empty request, which ReadAttributes fills from the key object.
  rv = read.SetValue(CKA_EXTRACTABLE, nullptr, 0);
  if (rv == CKR_OK) rv = ReadAttributes(key, read);
  if (rv == CKR_OK) rv = read.GetBool(CKA_EXTRACTABLE, &extractable_);
  if (rv != CKR_OK) {
    Trace("EngineRsaSC - Failed to get attribute value");
    // An object without CKA_EXTRACTABLE is reported as the wrong kind of key, whatever else goes
    // wrong as a bad handle.
    return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
  }
  CK_MECHANISM_INFO info{};
  // Padding is done here only if the card lists raw RSA but not PKCS #1. A card that lists both
  // pads for itself, and for CKM_RSA_X_509 there is nothing to pad.
  padHere_ = type_ != CKM_RSA_X_509 && token_ != nullptr &&
             token_->GetCardMechanismInfo(CKM_RSA_X_509, &info) == CKR_OK &&
             token_->GetCardMechanismInfo(CKM_RSA_PKCS, &info) != CKR_OK;
  return CKR_OK;
}

CK_RV CEngineRsaSC::CheckCardResult(const CBuffer& result, const CBuffer& block) {
  const CK_ULONG exponent = keyValues_.GetValueLength(CKA_PUBLIC_EXPONENT);
  if (exponent == 0 || exponent == kAttrUnavailable) return CKR_OK;
  CBuffer check;
  // A result longer than the modulus cannot be right. A shorter one has lost leading zeros and
  // gets them back: 255 bytes under a 256-byte key are given one zero byte in front. The length
  // test comes first, so the subtraction in the next step cannot wrap.
  CK_RV rv = result.GetLength() <= k_ ? check.SetFrom(result) : CKR_DEVICE_ERROR;
  if (rv == CKR_OK) rv = check.Prepend(k_ - check.GetLength(), 0);
  if (rv == CKR_OK) rv = PublicOperation(check);
  // Running out of memory says nothing about the card's answer, so it is not turned into a device
  // error.
  if (rv == CKR_HOST_MEMORY) return rv;
  if (rv != CKR_OK || check.GetLength() != block.GetLength() ||
      std::memcmp(check.GetData(), block.GetData(), block.GetLength()) != 0) {
    Trace("EngineRsaSC - The card's result does not verify with the key's public half");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CEngineRsaSC::Decrypt(CBuffer& in, CBuffer& out) {
  if (!OnCard() || token_ == nullptr) return CEngineRsa::Decrypt(in, out);
  if (!Running(EngineOperation::kDecrypt, "EngineRsaSC")) return CKR_OPERATION_NOT_INITIALIZED;
  // The operation ends before the length check, so input of a wrong length finishes it. Only
  // CKR_BUFFER_TOO_SMALL from the token opens it again below, which lets the caller repeat the
  // call.
  operation_ = EngineOperation::kNone;
  if (in.GetLength() != k_) {
    Trace("EngineRsaSC - Invalid length of encrypted data");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  const CK_MECHANISM mechanism = {padHere_ ? CKM_RSA_X_509 : type_, nullptr, 0};
  CBuffer plain;
  // A 2048-bit key gets 512 bytes of room, an 8192-bit key its full 1024.
  CK_RV rv = plain.SetLength(std::max(kCardDecryptCapacity, k_));
  if (rv == CKR_OK) rv = token_->Decrypt(key_, in, plain, &mechanism, ContextPin());
  if (rv != CKR_OK) {
    Trace("EngineRsaSC - Failed to decrypt on token");
    if (rv == CKR_BUFFER_TOO_SMALL) operation_ = EngineOperation::kDecrypt;
    return rv;
  }
  // A raw result is the whole block: it must encrypt to the input again.
  if ((padHere_ || type_ == CKM_RSA_X_509) && (rv = CheckCardResult(plain, in)) != CKR_OK) return rv;
  if (padHere_ && RemovePadding(RsaPadding::kPkcs1, true, plain) != CKR_OK) {
    Trace("EngineRsaSC - Failed to remove padding");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  return GiveOut(plain, out, EngineOperation::kDecrypt, "EngineRsaSC");
}

CK_RV CEngineRsaSC::Sign(CBuffer& in, CBuffer& out) {
  if (!OnCard() || token_ == nullptr) return CEngineRsa::Sign(in, out);
  if (!Running(EngineOperation::kSign, "EngineRsaSC")) return CKR_OPERATION_NOT_INITIALIZED;
  // Checked while the operation is still running, so the caller can come back with a larger buffer
  // without a new Init.
  if (!OutputFits(out, k_)) {
    Trace("EngineRsaSC - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = EngineOperation::kNone;
  CBuffer block;
  // Digesting and padding work on a copy, which leaves the caller's input as it was.
  CK_RV rv = block.SetFrom(in);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM_TYPE cardMechanism = type_;
  if (digest_ != 0) {
    rv = SignedData(block);
    if (rv != CKR_OK) {
      Trace("EngineRsaSC - Failed to digest data");
      return rv;
    }
    // The digest is made here, so the card is asked for plain PKCS #1 and not for the hashing
    // mechanism in type_.
    cardMechanism = CKM_RSA_PKCS;
  }
  // Data its padding cannot take is refused here, whoever pads.
  const size_t limit = padding_ == RsaPadding::kPkcs1 ? (k_ > kPkcs1Overhead ? k_ - kPkcs1Overhead : 0) : k_;
  // With a 256-byte modulus the limit is 245 bytes for PKCS #1 and 256 for raw RSA; a modulus of
  // 11 bytes or less leaves 0 for PKCS #1.
  if (block.GetLength() > limit) {
    Trace("EngineRsa - Failed to pad data, data too big");
    return CKR_DATA_LEN_RANGE;
  }
  if (padHere_) {
    rv = AddPadding(RsaPadding::kPkcs1, true, block);
    if (rv != CKR_OK) {
      Trace("EngineRsaSC - Failed to add padding");
      return rv;
    }
    cardMechanism = CKM_RSA_X_509;
  }
  // The block the signature must give back: what the card pads, padded
  // here for the check.
  CBuffer expected;
  rv = expected.SetFrom(block);
  if (rv == CKR_OK && !padHere_) {
    rv = AddPadding(cardMechanism == CKM_RSA_X_509 ? RsaPadding::kRaw : RsaPadding::kPkcs1, true, expected);
  }
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM mechanism = {cardMechanism, nullptr, 0};
  rv = out.SetLength(k_);
  if (rv == CKR_OK) rv = token_->Sign(key_, block, out, &mechanism, ContextPin());
  if (rv != CKR_OK) {
    Trace("EngineRsaSC - Failed to sign on token");
  } else {
    rv = CheckCardResult(out, expected);
  }
  // A signature that failed the check is cleared too, so it cannot reach the caller along with the
  // error.
  if (rv != CKR_OK) out.Clear();
  return rv;
}

// ---- key-pair generation on the card -----------------------------------------

CEngineRsaKeyGenSC::CEngineRsaKeyGenSC(CSession* session, CK_MECHANISM_TYPE type, CToken* token)
    : CEngineRsaKeyGen(session, type), token_(token) {}

CK_RV CEngineRsaKeyGenSC::Init(EngineOperation operation, const CK_MECHANISM* mechanism,
                               CK_OBJECT_HANDLE key) {
  return CEngineRsaKeyGen::Init(operation, mechanism, key);
}

std::vector<CK_OBJECT_HANDLE> CEngineRsaKeyGenSC::FindNew(const CAttributes& search,
                                                          const std::vector<CK_OBJECT_HANDLE>& before) {
  // The vector is sized first because the token writes into it; count goes in as the room and
  // comes back as the number found. At most kSearchLimit handles are seen, and a failed search
  // counts as nothing found.
  std::vector<CK_OBJECT_HANDLE> found(kSearchLimit);
  CK_ULONG count = found.size();
  if (token_->FindObjects(search, found.data(), &count) != CKR_OK) count = 0;
  found.resize(count);
  std::erase_if(
      found, [&](CK_OBJECT_HANDLE h) { return std::find(before.begin(), before.end(), h) != before.end(); });
  return found;
}

// The card may have made the pair although it reported a failure. Only a
// private key that was not there before the generation counts: an older
// pair with the same values must never pass for the new one.
CK_RV CEngineRsaKeyGenSC::FindPair(CAttributes& privateAttributes,
                                   const std::vector<CK_OBJECT_HANDLE>& before, CK_OBJECT_HANDLE* publicKey,
                                   CK_OBJECT_HANDLE* privateKey) {
  (void)privateAttributes.Remove(CKA_SIGN_RECOVER);
  std::vector<CK_OBJECT_HANDLE> found;
  // With a CKA_ID the search can do without the usage flags, so they are dropped and cannot hide
  // the key. Without one they help to tell keys apart, and only CKA_DECRYPT is given up, on a
  // second try, if the first does not find exactly one key.
  if (privateAttributes.Has(CKA_ID)) {
    for (CK_ATTRIBUTE_TYPE type : {CKA_SIGN, CKA_UNWRAP, CKA_DECRYPT}) (void)privateAttributes.Remove(type);
    found = FindNew(privateAttributes, before);
  } else {
    found = FindNew(privateAttributes, before);
    if (found.size() != 1) {
      (void)privateAttributes.Remove(CKA_DECRYPT);
      found = FindNew(privateAttributes, before);
    }
  }
  // Two new candidates are as bad as none, because nothing here could say which of them belongs to
  // this call.
  if (found.size() != 1) return CKR_FUNCTION_FAILED;
  CAttributes id;
  CK_RV rv = id.SetValue(CKA_ID, nullptr, 0);
  if (rv == CKR_OK) rv = token_->GetAttributeValue(found[0], id, true);
  if (rv != CKR_OK || id.GetValueLength(CKA_ID) > kMaximumIdLength) {
    Trace("EngineRsaKeyGenSC - Failed to get CKA_ID from private key");
    return CKR_FUNCTION_FAILED;
  }
  CAttributes search;
  rv = search.SetValue(CKA_ID, id.GetValuePointer(CKA_ID), id.GetValueLength(CKA_ID));
  if (rv == CKR_OK) rv = search.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
  const std::vector<CK_OBJECT_HANDLE> publicKeys =
      rv == CKR_OK ? FindNew(search, {}) : std::vector<CK_OBJECT_HANDLE>();
  // Exactly one public key must carry the ID. The caller's handles are written only after this
  // test, so a failed search leaves them untouched.
  if (publicKeys.size() != 1) {
    Trace("EngineRsaKeyGenSC - Failed to find public key from CKA_ID");
    return CKR_FUNCTION_FAILED;
  }
  *publicKey = publicKeys[0];
  *privateKey = found[0];
  return CKR_OK;
}

CK_RV CEngineRsaKeyGenSC::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = EngineOperation::kNone;
  // Both templates must ask for a token object; if just one does, the pair is made in software.
  if (token_ == nullptr || !publicAttributes.EqualsBool(CKA_TOKEN, CK_TRUE) ||
      !privateAttributes.EqualsBool(CKA_TOKEN, CK_TRUE)) {
    return GenerateInSoftware(publicAttributes, privateAttributes, publicKey, privateKey);
  }
  CK_ULONG bits = 0;
  CK_RV rv = CheckTemplates("EngineRsaKeyGenSC", publicAttributes, privateAttributes, &bits);
  if (rv != CKR_OK) return rv;
  // Class and key type also narrow the search in FindPair, which reuses the private template.
  rv = publicAttributes.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicAttributes.SetULong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) rv = privateAttributes.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateAttributes.SetULong(CKA_KEY_TYPE, CKK_RSA);
  if (rv != CKR_OK) return rv;
  // These reach neither the card nor the later search.
  for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_EXTRACTABLE, CKA_SENSITIVE})
    (void)privateAttributes.Remove(type);
  CAttributes privateKeys;
  std::vector<CK_OBJECT_HANDLE> before;
  // This list has to be taken before the generation, or the new key would count as an old one.
  if (privateKeys.SetULong(CKA_CLASS, CKO_PRIVATE_KEY) == CKR_OK) before = FindNew(privateKeys, {});
  const CK_RV generated = token_->GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  if (generated == CKR_OK) return CKR_OK;
  Trace("EngineRsaKeyGenSC - Failed to generate key pair on token");
  if (FindPair(privateAttributes, before, publicKey, privateKey) == CKR_OK) {
    Trace("EngineRsaKeyGenSC - A matching key pair found");
    return CKR_OK;
  }
  Trace("EngineRsaKeyGenSC - No matching key pair found");
  // The caller gets the card's own error, not the one from the search.
  return generated;
}

// A padding value other than 0 selects PKCS #1. The result is null when memory runs out.
CEngine* CreateEngineRsaSC(CSession* session, CK_MECHANISM_TYPE type, int padding, CTokenSC* token) {
  return new (std::nothrow)
      CEngineRsaSC(session, type, padding == 0 ? RsaPadding::kRaw : RsaPadding::kPkcs1, token);
}

CEngine* CreateEngineRsaKeyGenSC(CSession* session, CTokenSC* token) {
  return new (std::nothrow) CEngineRsaKeyGenSC(session, CKM_RSA_PKCS_KEY_PAIR_GEN, token);
}
