/*
 * Derives keys from a password, checks the MAC of a PFX and deciphers its safes and key bags
 * inside the buffer they were decoded from. An import starts in Pkcs12VerifyAndDecrypt, where
 * CheckMac settles which byte form of the password fits; the same CPassword object then serves
 * DecodeSafes and the shrouded bags. MAC keys, cipher keys and IVs come from Derive, and during an
 * import TakeWork charges their cost to one shared Pkcs12Work beforehand. The MAC has to be
 * checked first, because deciphering overwrites the bytes it covers. Pkcs12NextBag then reads the
 * bag table this leaves behind.
 */
#include "p11/pkcs12.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/base/encode.h"
#include "common/base/trace.h"
#include "common/crypto/des.h"
#include "common/crypto/hmac.h"
#include "common/crypto/rc2.h"
#include "common/crypto/rc4.h"
#include "common/crypto/sha1.h"
#include "p11/buffer.h"

namespace {

constexpr size_t kBlock = kSha1BlockLength;  // v
// 32 UTF-16 characters are 64 bytes, so the cut form fills at most one hash block of the
// derivation input.
constexpr size_t kMaxPasswordChars = 32;
constexpr const char kOidSha1[] = "1.3.14.3.2.26";

// A byte array that is wiped before it is freed: passwords and keys pass
// through the derivation.
class CSecretBytes {
 public:
  // A length of 0 still allocates one byte, so a null pointer means only that memory ran out. An
  // empty salt with an empty password gives such a zero-length input.
  explicit CSecretBytes(size_t length)
      : data_(new (std::nothrow) uint8_t[length ? length : 1]()), length_(length) {}
  ~CSecretBytes() {
    if (data_) WipeBytes(data_.get(), length_);
  }
  CSecretBytes(const CSecretBytes&) = delete;
  CSecretBytes& operator=(const CSecretBytes&) = delete;
  uint8_t* get() const { return data_.get(); }
  size_t size() const { return length_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t length_;
};

// P of the derivation: the password as UTF-16BE with its terminator. The
// cut form keeps 32 characters, terminator counted (the soft-token file
// relies on it); the whole form keeps them all, as other tools write
// PKCS #12 files.
class CPassword {
 public:
  CPassword() = default;
  ~CPassword() { Clear(); }
  CPassword(const CPassword&) = delete;
  CPassword& operator=(const CPassword&) = delete;

  // False when memory runs out.
  bool SetText(const char* password, bool whole = false) {
    Clear();
    // Null and empty text leave size() at 0, so P adds no block to the derivation input. That
    // differs from SetTerminatorOnly, whose two zero bytes are padded to a full zero block and
    // give other keys.
    if (password == nullptr || *password == '\0') return true;
    char16_t* wide = nullptr;
    const int converted = Utf8ToWide(password, &wide);
    if (wide == nullptr) return false;
    const size_t length = converted > 0 ? static_cast<size_t>(converted) : 0;
    textChars_ = length + 1;
    // The terminator counts towards the limit. A text of 31 characters has textChars_ 32 and keeps
    // its terminator in 64 bytes; one of 32 characters has textChars_ 33, so the cut form holds
    // the 32 characters and no terminator.
    const size_t chars = whole || textChars_ < kMaxPasswordChars ? textChars_ : kMaxPasswordChars;
    const bool made = Allocate(2 * chars);
    for (size_t i = 0; made && i < chars; ++i) {
      // High byte first whatever the byte order of the host, since these bytes are hashed.
      bytes_[2 * i] = static_cast<uint8_t>(wide[i] >> 8);
      bytes_[2 * i + 1] = static_cast<uint8_t>(wide[i]);
    }
    // The converted copy is as secret as the password, so it is wiped, terminator included, on the
    // way out whether or not the allocation succeeded.
    WipeBytes(wide, (length + 1) * sizeof(char16_t));
    std::free(wide);
    return made;
  }
  // The empty password as a lone terminator.
  bool SetTerminatorOnly() {
    Clear();
    return Allocate(2);
  }
  // Whether the cut form lost characters of the text.
  bool IsCut() const { return textChars_ > kMaxPasswordChars; }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return length_; }

 private:
  bool Allocate(size_t length) {
    bytes_.reset(new (std::nothrow) uint8_t[length]());
    // The length follows the pointer, so size() never describes a buffer that was not obtained.
    length_ = bytes_ ? length : 0;
    return bytes_ != nullptr;
  }
  void Clear() {
    if (bytes_) WipeBytes(bytes_.get(), length_);
    bytes_.reset();
    length_ = 0;
    textChars_ = 0;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  size_t length_ = 0;
  // Characters of the whole text with its terminator, kept even when fewer are stored: IsCut
  // compares it with the limit. It stays 0 for an empty password and for the lone terminator.
  size_t textChars_ = 0;
};

// I_j = (I_j + B + 1) mod 2^512 for one 64-byte block, big-endian.
void AddBlock(uint8_t* block, const uint8_t (&b)[kBlock]) {
  // Starting with a carry of 1 supplies the "+ 1" of the formula. The sum is at most 255 + 255 + 1
  // = 511, so the carry into the next byte is 0 or 1, and the one left after the top byte is
  // dropped, which is the reduction mod 2^512.
  unsigned carry = 1;
  for (size_t k = kBlock; k-- > 0;) {
    carry += static_cast<unsigned>(block[k]) + b[k];
    block[k] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
}

// The derivations for up to two purposes from one password, their
// iterations side by side.
constexpr size_t kMaxDerivations = 2;

// Builds D, S and P for each purpose, hashes them into A, copies A to the output and, while more
// output is needed, feeds A back into S and P. Each derivation has its own input copy and its own
// slice of `a`, so running two together gives the same bytes as running them one after the other.
int Derive(const CPassword& password, const uint8_t* ids, size_t count, const uint8_t* salt,
           size_t saltLength, uint32_t iterations, uint8_t* const* outs, size_t outLength) {
  // A stream cipher has an IV length of 0 and passes through here as a success with nothing
  // written. Blocks(0) is 0 too, so the work charged agrees.
  if (outLength == 0) return 0;
  auto fail = [&] {
    for (size_t k = 0; k < count; ++k) std::memset(outs[k], 0, outLength);
    return -1;
  };
  // The bound on the salt length keeps the rounding up to whole blocks below from wrapping around.
  if (count == 0 || count > kMaxDerivations || (salt == nullptr && saltLength != 0) ||
      saltLength > SIZE_MAX / 2) {
    return fail();
  }
  // S and P are each rounded up to whole 64-byte blocks: 8 bytes of salt become 64, 65 become 128,
  // and 0 stays 0.
  const size_t sLength = (saltLength + kBlock - 1) / kBlock * kBlock;
  const size_t pLength = (password.size() + kBlock - 1) / kBlock * kBlock;
  const size_t inputLength = sLength + pLength;
  CSecretBytes input(count * inputLength);
  if (!input) return fail();
  for (size_t k = 0; k < count; ++k) {
    // The feedback step changes this input with the derivation's own digest, so two purposes
    // cannot share one copy even though both start out equal.
    uint8_t* own = input.get() + k * inputLength;
    Pkcs12FillRepeated(own, sLength, salt, saltLength);
    Pkcs12FillRepeated(own + sLength, pLength, password.data(), password.size());
  }

  uint8_t d[kBlock];
  uint8_t a[kMaxDerivations * kSha1DigestLength];
  uint8_t b[kBlock];
  Sha1Context context;
  size_t written = 0;
  for (;;) {
    for (size_t k = 0; k < count; ++k) {
      // D is the purpose byte repeated over a whole block. It is the only thing that sets a key,
      // an IV and a MAC key apart for the same password and salt.
      std::memset(d, ids[k], sizeof(d));
      Sha1Init(&context);
      Sha1Update(&context, d, sizeof(d));
      Sha1Update(&context, input.get() + k * inputLength, inputLength);
      Sha1Final(&context, a + k * kSha1DigestLength);
    }
    // The hash above was the first iteration, so one fewer remains. The test also keeps a count of
    // 0 from wrapping to a huge number.
    if (iterations > 1) Sha1Iterate(a, count, iterations - 1);
    // The last block may be used in part: a 24-byte key takes 20 bytes from the first pass and 4
    // from the second.
    const size_t take = outLength - written < kSha1DigestLength ? outLength - written : kSha1DigestLength;
    for (size_t k = 0; k < count; ++k) std::memcpy(outs[k] + written, a + k * kSha1DigestLength, take);
    written += take;
    // Leaving here skips the feedback, which matters only if another block follows.
    if (written == outLength) break;
    for (size_t k = 0; k < count; ++k) {
      // B is the 20-byte digest repeated to 64 bytes: three whole copies and the first 4 bytes of
      // a fourth. It is added to each block of S and P separately, with no carry from one block to
      // the next.
      Pkcs12FillRepeated(b, sizeof(b), a + k * kSha1DigestLength, kSha1DigestLength);
      uint8_t* own = input.get() + k * inputLength;
      for (size_t j = 0; j < inputLength; j += kBlock) AddBlock(own + j, b);
    }
  }
  WipeBytes(a, sizeof(a));
  WipeBytes(b, sizeof(b));
  WipeBytes(&context, sizeof(context));
  return 0;
}

int Derive(const CPassword& password, uint8_t id, const uint8_t* salt, size_t saltLength, uint32_t iterations,
           uint8_t* out, size_t outLength) {
  uint8_t* const outs[1] = {out};
  return Derive(password, &id, 1, salt, saltLength, iterations, outs, outLength);
}

// Digest blocks needed for an output, rounded up: 24 bytes need 2, 16 need 1, 0 need none.
size_t Blocks(size_t outLength) { return (outLength + kSha1DigestLength - 1) / kSha1DigestLength; }

// Takes the cost of `blocks` derived blocks at the count from the file's
// work; false (traced) when that would cross its bound, before any of it is
// done.
bool TakeWork(Pkcs12Work* work, uint32_t iterations, size_t blocks) {
  // Widened before multiplying, so a 32-bit count times the blocks cannot overflow. A count of 0
  // costs the one hash that Derive still does.
  const uint64_t cost = static_cast<uint64_t>(iterations > 1 ? iterations : 1) * blocks;
  // Compares by subtraction, since spent + cost could wrap. With a limit of 8,000,000 and
  // 7,999,000 spent, a cost of 1,000 just fits, while 2,000 is refused and leaves spent as it was.
  if (cost > work->limit || work->spent > work->limit - cost) {
    Trace("PKCS12 - Work bound reached (%llu + %llu rounds, bound %llu)",
          static_cast<unsigned long long>(work->spent), static_cast<unsigned long long>(cost),
          static_cast<unsigned long long>(work->limit));
    return false;
  }
  work->spent += cost;
  return true;
}

enum class Cipher { kRc4, kDes3, kRc2 };

struct PbeCipher {
  const char* oid;
  Cipher cipher;
  size_t keyLength;
  size_t ivLength;
};

// Lengths are in bytes. An IV length of 0 marks the stream cipher; the key lengths also choose
// between the variants of one cipher.
constexpr PbeCipher kPbeCiphers[] = {
    {"1.2.840.113549.1.12.1.1", Cipher::kRc4, 16, 0},  {"1.2.840.113549.1.12.1.2", Cipher::kRc4, 5, 0},
    {"1.2.840.113549.1.12.1.3", Cipher::kDes3, 24, 8}, {"1.2.840.113549.1.12.1.4", Cipher::kDes3, 16, 8},
    {"1.2.840.113549.1.12.1.5", Cipher::kRc2, 16, 8},  {"1.2.840.113549.1.12.1.6", Cipher::kRc2, 5, 8},
};
// Must be no smaller than the longest key in the table, because PbeDecrypt derives into a fixed
// array of this size.
constexpr size_t kMaxKeyLength = 24;
constexpr size_t kIvLength = 8;

const PbeCipher* FindCipher(const char* oid) {
  for (const PbeCipher& cipher : kPbeCiphers) {
    if (std::strcmp(cipher.oid, oid) == 0) return &cipher;
  }
  return nullptr;
}

// The key schedules of one decryption, wiped when it ends.
struct CipherState {
  Rc4State rc4;
  Des3Context des3;
  Rc2KeySchedule rc2;
  ~CipherState() { WipeBytes(this, sizeof(*this)); }
};

// CBC over whole blocks with one block function, then the padding count
// of the last byte (1 to 8) dropped.
template <typename DecryptBlock>
void CbcDecrypt(uint8_t* data, size_t* length, const uint8_t (&iv)[kIvLength], DecryptBlock decrypt) {
  uint8_t previous[kIvLength], cipher[kIvLength];
  std::memcpy(previous, iv, sizeof(previous));
  for (size_t offset = 0; offset < *length; offset += kIvLength) {
    uint8_t* block = data + offset;
    // Decryption is in place, so the ciphertext block is saved first: the next block needs it for
    // its XOR.
    std::memcpy(cipher, block, sizeof(cipher));
    decrypt(block);
    for (size_t k = 0; k < kIvLength; ++k) block[k] ^= previous[k];
    std::memcpy(previous, cipher, sizeof(previous));
  }
  // Needs at least one block of data; PbeDecrypt turns away empty input for the block ciphers
  // before it gets here.
  const uint8_t pad = data[*length - 1];
  // A last byte of 5 turns 24 bytes into 19. A value outside 1 to 8 leaves the length as it is and
  // is not reported as an error.
  if (pad >= 1 && pad <= kIvLength) *length -= pad;
  WipeBytes(previous, sizeof(previous));
}

// Unknown ciphers, excessive counts and partial blocks are turned away before work is charged or
// data touched. The plaintext replaces the ciphertext in `data`, and *length shrinks only when a
// block cipher drops padding.
int PbeDecrypt(const CPassword& password, const Pkcs12AlgorithmInfo& algorithm, uint8_t* data, size_t* length,
               Pkcs12Work* work) {
  const PbeCipher* cipher = FindCipher(algorithm.oid.text);
  if (cipher == nullptr) {
    Trace("PKCS12 - Unknown encryption algorithm");
    return kPkcs12Unsupported;
  }
  if (algorithm.iterations.value > kPkcs12MaxIterations) {
    Trace("PKCS12 - Iteration count too large (%u)", algorithm.iterations.value);
    return kPkcs12Unsupported;
  }
  if (cipher->cipher != Cipher::kRc4 && (*length == 0 || *length % kIvLength != 0)) {
    Trace("PKCS12 - Encrypted data is not whole blocks");
    return kDerBadEncoding;
  }
  // Key and IV are charged together before either is derived. A 24-byte 3DES key with its IV costs
  // 2 + 1 blocks, so 2,048 iterations take 6,144 rounds; RC4 pays for its key alone.
  if (!TakeWork(work, algorithm.iterations.value, Blocks(cipher->keyLength) + Blocks(cipher->ivLength)))
    return kPkcs12Unsupported;
  uint8_t key[kMaxKeyLength], iv[kIvLength] = {};
  if (Derive(password, kPkcs12KeyId, algorithm.salt.data, algorithm.salt.length, algorithm.iterations.value,
             key, cipher->keyLength) != 0 ||
      Derive(password, kPkcs12IvId, algorithm.salt.data, algorithm.salt.length, algorithm.iterations.value,
             iv, cipher->ivLength) != 0) {
    Trace("PKCS12 - Failed to derive key and/or IV");
    WipeBytes(key, sizeof(key));
    return kDerNoMemory;
  }
  CipherState state;
  switch (cipher->cipher) {
    case Cipher::kRc4:
      Rc4Init(&state.rc4, key, cipher->keyLength);
      Rc4Crypt(&state.rc4, data, data, *length);
      break;
    case Cipher::kDes3:
      Des3SetKey(&state.des3, key, cipher->keyLength);
      CbcDecrypt(data, length, iv,
                 [&](uint8_t* block) { Des3EcbBlock(&state.des3, kDesDecrypt, block, block); });
      break;
    case Cipher::kRc2:
      // Set before the key is expanded: a 5-byte key has 40 effective bits, a 16-byte key 128.
      state.rc2.effectiveBits = static_cast<uint32_t>(8 * cipher->keyLength);
      Rc2ExpandKey(&state.rc2, key, cipher->keyLength);
      CbcDecrypt(data, length, iv, [&](uint8_t* block) { Rc2Crypt(&state.rc2, kRc2Decrypt, block, block); });
      break;
  }
  WipeBytes(key, sizeof(key));
  WipeBytes(iv, sizeof(iv));
  return 0;
}

// Decoded values are const views, yet deciphering and the nested decoding work on the bytes they
// point to. The buffer behind the PFX therefore has to be writable and outlive the PFX's use.
uint8_t* Writable(const DerValue& value) { return const_cast<uint8_t*>(value.data); }

// -666 for a digest other than SHA-1 or too many iterations, -1 for a
// mismatch.
int CheckMac(const CPassword& password, const Pkcs12Pfx& pfx, Pkcs12Work* work) {
  const Pkcs12MacData& mac = pfx.macData;
  if (std::strcmp(mac.algorithm.oid.text, kOidSha1) != 0) {
    Trace("PKCS12 - Unsupported mac algorithm %s", mac.algorithm.oid.text);
    return kPkcs12Unsupported;
  }
  if (mac.iterations.value > kPkcs12MaxIterations) {
    Trace("PKCS12 - Iteration count too large (%u)", mac.iterations.value);
    return kPkcs12Unsupported;
  }
  uint8_t key[kSha1DigestLength], digest[kSha1DigestLength];
  // The MAC key is one digest block, so each attempt costs its iteration count. A retry with
  // another password form is charged again.
  if (!TakeWork(work, mac.iterations.value, Blocks(sizeof(key)))) return kPkcs12Unsupported;
  if (Derive(password, kPkcs12MacId, mac.salt.data, mac.salt.length, mac.iterations.value, key,
             sizeof(key)) != 0) {
    Trace("PKCS12 - Failed to derive key");
    return kDerNoMemory;
  }
  const int hashed =
      HmacSha1(pfx.authSafe.content.data, pfx.authSafe.content.length, key, sizeof(key), digest);
  WipeBytes(key, sizeof(key));
  // A stored digest that is not 20 bytes long, or a failed HMAC, starts out as a difference and
  // ends as a mismatch whatever the bytes say. The loop stays within both lengths and gathers
  // differences without stopping at the first.
  uint8_t difference = mac.digest.length == sizeof(digest) && hashed == 0 ? 0 : 1;
  for (size_t i = 0; i < sizeof(digest) && i < mac.digest.length; ++i)
    difference |= digest[i] ^ mac.digest.data[i];
  if (difference != 0) {
    Trace("PKCS12 - Mac not equal, bad pin");
    return kPkcs12MacMismatch;
  }
  return 0;
}

// The safes of the authenticated safe into the bag table.
int DecodeSafes(const CPassword& password, Pkcs12Pfx* pfx, Pkcs12Work* work) {
  // Goes in as the capacity of the contents table and comes back as the number of entries decoded.
  pfx->contentCount = kPkcs12MaxContents;
  if (pfx->authSafe.kind != kPkcs12ContentData ||
      DerPkcs12DecodeAuthenticatedSafe(Writable(pfx->authSafe.content), pfx->authSafe.content.length,
                                       pfx->contents, &pfx->contentCount) != kDerOk) {
    Trace("PKCS12 - Failed to decode content");
    return kPkcs12BadContent;
  }
  pfx->bagCount = 0;
  for (size_t i = 0; i < pfx->contentCount; ++i) {
    Pkcs12ContentInfo& entry = pfx->contents[i];
    if (entry.kind == kPkcs12ContentEncrypted) {
      Pkcs12EncryptedData encrypted;
      if (DerPkcs12DecodeEncryptedData(Writable(entry.content), entry.content.length, &encrypted) != kDerOk) {
        Trace("PKCS12 - Failed to decode encrypted bag");
        return kPkcs12BadContent;
      }
      size_t length = encrypted.encryptedContent.length;
      const int result =
          PbeDecrypt(password, encrypted.algorithm, Writable(encrypted.encryptedContent), &length, work);
      if (result != 0) {
        Trace("PKCS12 - Failed to decrypt encrypted bag");
        return result;
      }
      // The entry is rewritten as plain data over the deciphered bytes, with the padding gone from
      // its length, so encrypted and plain safes share the decoding below.
      entry.kind = kPkcs12ContentData;
      entry.content = {encrypted.encryptedContent.data, length};
    }
    // Room is the number of free bag slots going in and the number of bags decoded coming out.
    // Bags from successive safes follow one another: 3 from the first and 2 from the second give a
    // bagCount of 5.
    size_t room = kPkcs12MaxBags - pfx->bagCount;
    if (entry.kind != kPkcs12ContentData ||
        DerPkcs12DecodeSafeContents(Writable(entry.content), entry.content.length, pfx->bags + pfx->bagCount,
                                    &room) != kDerOk) {
      Trace("PKCS12 - Failed to decode content");
      return kPkcs12BadContent;
    }
    pfx->bagCount += room;
  }
  return 0;
}

}  // namespace

void Pkcs12FillRepeated(uint8_t* out, size_t outLength, const uint8_t* data, size_t length) {
  if (outLength == 0) return;
  if (data == nullptr || length == 0) {
    std::memset(out, 0, outLength);
    return;
  }
  // The last copy is cut where the output ends: a 3-byte source fills 64 bytes with 21 copies and
  // its first byte.
  for (size_t i = 0; i < outLength; ++i) out[i] = data[i % length];
}

int Pkcs12DeriveKey(const char* password, uint8_t id, const uint8_t* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* out, size_t outLength) {
  CPassword p;
  if (!p.SetText(password)) {
    if (outLength > 0) std::memset(out, 0, outLength);
    return -1;
  }
  return Derive(p, id, salt, saltLength, iterations, out, outLength);
}

int Pkcs12DeriveKeys(const char* password, uint8_t firstId, uint8_t secondId, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* first, uint8_t* second,
                     size_t outLength) {
  CPassword p;
  // The order of the ids pairs with the order of the outputs below: firstId fills `first`,
  // secondId fills `second`.
  const uint8_t ids[2] = {firstId, secondId};
  uint8_t* const outs[2] = {first, second};
  if (!p.SetText(password)) {
    if (outLength > 0) {
      std::memset(first, 0, outLength);
      std::memset(second, 0, outLength);
    }
    return -1;
  }
  return Derive(p, ids, 2, salt, saltLength, iterations, outs, outLength);
}

int Pkcs12PbeDecrypt(const char* password, const Pkcs12AlgorithmInfo& algorithm, uint8_t* data,
                     size_t* length) {
  CPassword p;
  if (!p.SetText(password)) {
    Trace("PKCS12 - Failed to derive key and/or IV");
    return kDerNoMemory;
  }
  // A fresh budget for each call, so separate calls do not count against one another as the parts
  // of one import do.
  Pkcs12Work work;
  return PbeDecrypt(p, algorithm, data, length, &work);
}

int Pkcs12VerifyAndDecrypt(const char* password, Pkcs12Pfx* pfx, Pkcs12Work* work) {
  Pkcs12Work defaultWork;
  if (work == nullptr) work = &defaultWork;
  CPassword p;
  if (!p.SetText(password)) {
    Trace("PKCS12 - Failed to derive key");
    return kDerNoMemory;
  }
  // The password form that passes here stays in `p` and deciphers everything after it. At most one
  // of the two retries below can run: an empty password is never cut, and a cut one is never
  // empty.
  int result = CheckMac(p, *pfx, work);
  if (result == kPkcs12MacMismatch && p.size() == 0) {
    // This sets size() to 2, which is what makes the second attempt differ from the first.
    if (!p.SetTerminatorOnly()) return kDerNoMemory;
    result = CheckMac(p, *pfx, work);
  }
  // A long password cut as the soft token cuts it failed: other tools keep
  // every character.
  if (result == kPkcs12MacMismatch && p.IsCut()) {
    if (!p.SetText(password, true)) return kDerNoMemory;
    result = CheckMac(p, *pfx, work);
  }
  // Only a mismatch leads to a retry. An unsupported digest, the work bound or lack of memory
  // comes straight through to here, and no safe has been touched yet.
  if (result != 0) return result;
  result = DecodeSafes(p, pfx, work);
  if (result != 0) return result;
  // A bag that fails fails the import: the walk stops there rather than
  // paying for the bags after it.
  for (size_t i = 0; i < pfx->bagCount; ++i) {
    Pkcs12Bag& bag = pfx->bags[i];
    if (bag.kind != kPkcs12BagShroudedKey) continue;
    size_t length = bag.encryptedData.length;
    const int decrypted = PbeDecrypt(p, bag.algorithm, Writable(bag.encryptedData), &length, work);
    if (decrypted != 0) {
      Trace("PKCS12 - Failed to decrypt key bag");
      return decrypted;
    }
    // Changing the kind is what lets Pkcs12NextBag hand the key out. If deciphering fails, the bag
    // keeps its shrouded kind and the walk passes over it.
    bag.kind = kPkcs12BagKey;
    bag.value = {bag.encryptedData.data, length};
  }
  return 0;
}

// The caller starts *iterator at 0 and passes it back unchanged. With a certificate, a bag of
// another kind and a key, the calls leave it at 1 and then 3, and the third call finds nothing. At
// the end the outputs and the iterator are not written.
int Pkcs12NextBag(const Pkcs12Pfx& pfx, int* kind, const uint8_t** data, size_t* length, size_t* iterator) {
  for (size_t i = *iterator; i < pfx.bagCount && i < kPkcs12MaxBags; ++i) {
    const Pkcs12Bag& bag = pfx.bags[i];
    const DerValue* value = nullptr;
    if (bag.kind == kPkcs12BagKey) {
      value = &bag.value;
    } else if (bag.kind == kPkcs12BagCert && std::strcmp(bag.certId.text, kPkcs12X509Certificate) == 0) {
      value = &bag.certificate;
    }
    // Bags still shrouded, certificates of another type and other kinds are skipped without an
    // error.
    if (value == nullptr) continue;
    *kind = bag.kind;
    *data = value->data;
    *length = value->length;
    *iterator = i + 1;
    return 0;
  }
  return kPkcs12Unsupported;
}
