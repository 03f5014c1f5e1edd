// The PKCS #12 decoders and the import walk on outside bytes: the outer
// layers, the safes and bags beneath them, the ciphers over what they
// enclose (password "pw", as the seeds are made) and the bag iterator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/der/der_pkcs12.h"
#include "p11/pkcs12.h"

namespace {

// Costly derivations are not what is fuzzed.
constexpr uint32_t kMaxIterations = 4;

// Decrypts in place, over the bytes that value points at. The length is set first, so with 5 or
// more iterations the caller gets the full length and the bytes still encrypted, and goes on
// parsing those.
void Decrypt(const Pkcs12AlgorithmInfo& algorithm, const DerValue& value, size_t* length) {
  *length = value.length;
  if (algorithm.iterations.value > kMaxIterations) return;
  Pkcs12PbeDecrypt("pw", algorithm, const_cast<uint8_t*>(value.data), length);
}

// Follows the decoded outer layer down to the single bags and gathers them all in pfx->bags.
// Decryption overwrites the enclosed bytes, so pfx must have been decoded from a writable buffer
// that is still alive.
void WalkSafes(Pkcs12Pfx* pfx) {
  if (pfx->authSafe.kind != kPkcs12ContentData) return;
  size_t count = kPkcs12MaxContents;
  DerPkcs12DecodeAuthenticatedSafe(const_cast<uint8_t*>(pfx->authSafe.content.data),
                                   pfx->authSafe.content.length, pfx->contents, &count);
  for (size_t i = 0; i < count; ++i) {
    DerValue safe = pfx->contents[i].content;
    if (pfx->contents[i].kind == kPkcs12ContentEncrypted) {
      Pkcs12EncryptedData encrypted;
      if (DerPkcs12DecodeEncryptedData(const_cast<uint8_t*>(safe.data), safe.length, &encrypted) != kDerOk)
        continue;
      size_t length = 0;
      Decrypt(encrypted.algorithm, encrypted.encryptedContent, &length);
      safe = {encrypted.encryptedContent.data, length};
    }
    // On the way in room is the number of free bag slots, on the way out the number filled. With 3
    // bags held and 2 more decoded, the next safe starts at slot 5.
    size_t room = kPkcs12MaxBags - pfx->bagCount;
    DerPkcs12DecodeSafeContents(const_cast<uint8_t*>(safe.data), safe.length, pfx->bags + pfx->bagCount,
                                &room);
    pfx->bagCount += room;
  }
  for (size_t i = 0; i < pfx->bagCount; ++i) {
    Pkcs12Bag& bag = pfx->bags[i];
    if (bag.kind != kPkcs12BagShroudedKey) continue;
    size_t length = 0;
    Decrypt(bag.algorithm, bag.encryptedData, &length);
    // Once decrypted, the bag is relabelled as a plain key whose value is the decrypted range, so
    // the iterator below meets it in that form.
    bag.kind = kPkcs12BagKey;
    bag.value = {bag.encryptedData.data, length};
  }
  size_t iterator = 0;
  int kind = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
  while (Pkcs12NextBag(*pfx, &kind, &data, &length, &iterator) == 0) {
    // Touching the last byte lets a memory checker notice a reported range that runs past its
    // buffer.
    if (length > 0) (void)data[length - 1];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DerPkcs12Probe(data, size);
  auto pfx = std::make_unique<Pkcs12Pfx>();
  // The fuzzer's input must not be modified, and the decoders take writable data, so they work on
  // copies.
  std::vector<uint8_t> copy(data, data + size);
  if (DerPkcs12DecodePfx(copy.data(), copy.size(), pfx.get()) == kDerOk) {
    // Verification gets its own buffer and structure, because it decrypts too and WalkSafes still
    // needs the first pair untouched.
    std::vector<uint8_t> second(data, data + size);
    auto verified = std::make_unique<Pkcs12Pfx>();
    if (pfx->macData.iterations.value <= kMaxIterations &&
        DerPkcs12DecodePfx(second.data(), second.size(), verified.get()) == kDerOk) {
      Pkcs12VerifyAndDecrypt("pw", verified.get());
    }
    WalkSafes(pfx.get());
  }
  // The inner decoders straight on the input.
  copy.assign(data, data + size);
  size_t count = kPkcs12MaxBags;
  DerPkcs12DecodeSafeContents(copy.data(), copy.size(), pfx->bags, &count);
  copy.assign(data, data + size);
  Pkcs12EncryptedData encrypted;
  DerPkcs12DecodeEncryptedData(copy.data(), copy.size(), &encrypted);
  copy.assign(data, data + size);
  DerValue content;
  DerPkcs12DecodeOctetContent(copy.data(), copy.size(), &content);
  return 0;
}
