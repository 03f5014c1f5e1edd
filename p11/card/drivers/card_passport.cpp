/*
 * Reads files from a passport chip over an encrypted and authenticated channel. VerifyPin runs
 * basic access control (BAC) with keys derived from the PIN record, which leaves two session keys
 * and a send sequence counter in the object. Select and Read then pass through Exchange, which
 * encrypts and MACs the command, checks the answer and advances the counter in step with the chip.
 * VerifyPin must therefore succeed first, and a transport, MAC or parsing failure ends the
 * session, so that BAC has to be run again.
 */
#include "p11/card/drivers/card_passport.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "common/crypto/des.h"
#include "common/crypto/random.h"
#include "common/crypto/sha1.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/iso7816.h"

namespace {

// Set in the class byte to mark secure messaging with an authenticated header: class 00 is sent as
// 0C.
constexpr uint8_t kClaSecure = 0x0C;

// The application BasicAccessControl selects before it asks for a challenge.
constexpr uint8_t kLdsAid[] = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

constexpr uint8_t kTagCryptogram = 0x87;
constexpr uint8_t kTagLe = 0x97;
constexpr uint8_t kTagStatus = 0x99;
constexpr uint8_t kTagMac = 0x8E;

// End of file before the requested length. Exchange returns CKR_OK for it, so its callers must
// look at the status word themselves.
constexpr uint16_t kSwEndOfFile = 0x6282;
constexpr size_t kAnswer = 256;
// The clear command data a DO'87 carries at most here (a file identifier
// needs 2).
constexpr size_t kMaxClearData = 223;
// The size of the answer of EXTERNAL AUTHENTICATE: E.ICC and M.ICC.
constexpr size_t kAuthAnswer = 40;

// Wipes the bytes when it goes.
template <size_t N>
struct SecretBytes {
  uint8_t bytes[N] = {};
  ~SecretBytes() { WipeBytes(bytes, N); }
  uint8_t* data() { return bytes; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
};

// Runs through all n bytes without stopping at a difference, so the time taken does not tell where
// a MAC differs.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool RandomFromGenerator(uint8_t* buffer, size_t length) { return RandomGetBytes(buffer, length) == 0; }

// The head of a BER TLV (one- or two-byte tag, up to three length bytes)
// from its first bytes; the content need not be there. False when the head
// is not complete in the bytes.
bool TlvHead(const uint8_t* bytes, size_t available, size_t* headSize, size_t* length) {
  // For 61 82 01 F0 the tag is one byte, 82 announces two length bytes, and the result is headSize
  // 4 and length 496. Low tag bits of 1F mean a second tag byte follows.
  size_t at = 1;
  if (available > 0 && (bytes[0] & 0x1F) == 0x1F) at = 2;
  if (available <= at) return false;
  const uint8_t first = bytes[at++];
  if (first < 0x80) {
    *length = first;
  } else {
    const size_t count = first & 0x7F;
    // A count of 0 is BER's indefinite length, which has no size to return, so it is refused like
    // a count above 3.
    if (count == 0 || count > 3 || available < at + count) return false;
    *length = 0;
    for (size_t i = 0; i < count; ++i) *length = (*length << 8) | bytes[at++];
  }
  *headSize = at;
  return true;
}

CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

}  // namespace

// An empty source is replaced by the module's generator; passing one lets the caller decide the
// random bytes BAC uses.
CCardPassport::CCardPassport(CReader* reader, RandomSource random)
    : CCard(reader), random_(random ? std::move(random) : RandomSource(&RandomFromGenerator)) {
  type_ = kCardTypePlain;
  manufacturer_ = "Setec";
  model_ = "ePassport";
  osMajor_ = 1;
  osMinor_ = 0;
}

CCardPassport::~CCardPassport() {
  EndSession();
  WipeBacState();
}

std::unique_ptr<CCard> CCardPassport::Create(CReader* reader, const uint8_t*, size_t) {
  return std::make_unique<CCardPassport>(reader);
}

CK_RV CCardPassport::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kPassport, buffer, size);
}

CK_RV CCardPassport::GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG* count) {
  // The chip offers no mechanisms, so the count is 0 whether or not a list was passed.
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  *count = 0;
  return CKR_OK;
}

CK_RV CCardPassport::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return CKR_MECHANISM_INVALID; }

CK_RV CCardPassport::ChangePin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardPassport::UnlockPin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardPassport::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kPassportStatusMap, sw); }

// The counter doubles as the session flag: all zero means no session. EndSession relies on this by
// wiping it, and BasicAccessControl refuses a new counter that comes out as zero.
bool CCardPassport::HasSession() const {
  uint8_t any = 0;
  for (uint8_t b : ssc_) any |= b;
  return any != 0;
}

void CCardPassport::EndSession() {
  WipeBytes(ssc_, sizeof ssc_);
  WipeBytes(ksEnc_, sizeof ksEnc_);
  WipeBytes(ksMac_, sizeof ksMac_);
}

// Clears what is needed during BAC alone; the session keys and the counter are left to EndSession.
void CCardPassport::WipeBacState() {
  WipeBytes(rndIfd_, sizeof rndIfd_);
  WipeBytes(rndIcc_, sizeof rndIcc_);
  WipeBytes(kEnc_, sizeof kEnc_);
  WipeBytes(kMac_, sizeof kMac_);
}

// ----- plain commands ----------------------------------------------------------------

CK_RV CCardPassport::SelectAid(const uint8_t* aid, size_t length) {
  if (aid == nullptr || length == 0 || length > 16) return CKR_ARGUMENTS_BAD;
  return CardSelectName(*this, 0x00, aid, length);
}

CK_RV CCardPassport::GetChallenge(uint8_t* buffer, size_t length) {
  if (buffer == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  // Asks for at most one block at a time, so 20 bytes are fetched as 8, 8 and 4. A piece that
  // comes back short is an error, because the rest of the buffer would not be random.
  for (size_t got = 0; got < length;) {
    const size_t piece = std::min<size_t>(length - got, kBlock);
    size_t n = piece;
    uint16_t sw = 0;
    CK_RV rv = SendApdu(0x00, kInsGetChallenge, 0x00, 0x00, nullptr, 0, buffer + got, &n, &sw, kApduTimeout);
    if (rv != CKR_OK) return rv;
    rv = MapStatusWord(sw);
    if (rv != CKR_OK) return rv;
    if (n != piece) return Traced("CardPassport - Short challenge", CKR_DEVICE_ERROR);
    got += n;
  }
  return CKR_OK;
}

// ----- key derivation and MAC -----------------------------------------------------------

CK_RV CCardPassport::ComputeKeySeed(const uint8_t* keyData, size_t length, uint8_t seed[kKeyLength]) {
  // The seed is the first 16 of the 20 bytes of the SHA-1 digest over the key data.
  if (seed == nullptr || (keyData == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  Sha1Context context;
  Sha1Init(&context);
  SecretBytes<kSha1DigestLength> digest;
  if (Sha1Update(&context, keyData, length) != 0 || Sha1Final(&context, digest.data()) != 0) {
    WipeBytes(&context, sizeof context);
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(seed, digest.data(), kKeyLength);
  return CKR_OK;
}

CK_RV CCardPassport::DeriveKeys(const uint8_t seed[kKeyLength], uint8_t encryptionKey[kKeyLength],
                                uint8_t macKey[kKeyLength]) {
  // Each key is the start of SHA-1 over the seed and a four-byte big-endian counter: 00 00 00 01
  // gives the encryption key, 00 00 00 02 the MAC key. If the second round fails, the first key
  // has already been written, so the outputs count only on CKR_OK.
  if (seed == nullptr || encryptionKey == nullptr || macKey == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t* keys[2] = {encryptionKey, macKey};
  for (uint8_t counter = 1; counter <= 2; ++counter) {
    SecretBytes<kKeyLength + 4> input;
    std::memcpy(input.data(), seed, kKeyLength);
    input[kKeyLength + 3] = counter;
    Sha1Context context;
    Sha1Init(&context);
    SecretBytes<kSha1DigestLength> digest;
    if (Sha1Update(&context, input.data(), kKeyLength + 4) != 0 || Sha1Final(&context, digest.data()) != 0) {
      WipeBytes(&context, sizeof context);
      return CKR_FUNCTION_FAILED;
    }
    uint8_t* key = keys[counter - 1];
    std::memcpy(key, digest.data(), kKeyLength);
    // The 16 bytes are two DES keys of 8 bytes, and parity is set on each half separately.
    DesSetParity(key);
    DesSetParity(key + kBlock);
  }
  return CKR_OK;
}

CK_RV CCardPassport::ComputeMac(uint8_t* counter, const uint8_t key[kKeyLength], const uint8_t* data,
                                size_t length, uint8_t mac[kBlock]) {
  if (key == nullptr || mac == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  // BAC passes no counter. Secure messaging passes ssc_, which is advanced before it enters the
  // MAC, so each call moves the session one step and must match one command or one answer. The
  // carry runs from the last byte: a counter ending in 00 FF becomes 01 00.
  if (counter != nullptr) {
    for (size_t i = kBlock; i-- > 0;) {
      if (++counter[i] != 0) break;
    }
  }
  Des3Context context;
  if (Des3SetKey(&context, key, kKeyLength) != 0) return CKR_FUNCTION_FAILED;
  DesRetailMac(&context, counter, data, length, mac);
  WipeBytes(&context, sizeof context);
  return CKR_OK;
}

// ----- basic access control ----------------------------------------------------------------

CK_RV CCardPassport::VerifyPin(PinRecord& pin) {
  // The record is not sent to the chip as a PIN; its bytes seed the BAC keys. A pin bit other than
  // kPinBitSo is refused before any command is sent.
  if (pin.pinBit != kPinBitSo) return Traced("CardPassport - No such pin on the chip", CKR_PIN_INCORRECT);
  CK_RV rv = BasicAccessControl(pin);
  // The nonces and BAC keys go on success as well, since the session keys and counter have been
  // derived by then.
  WipeBacState();
  if (rv != CKR_OK) {
    EndSession();
    Trace("CardPassport - Basic access control failed");
  }
  return rv;
}

CK_RV CCardPassport::BasicAccessControl(const PinRecord& pin) {
  CK_RV rv = SelectAid(kLdsAid, sizeof kLdsAid);
  if (rv != CKR_OK) return rv;
  // A new BAC replaces the session whatever its outcome.
  EndSession();
  SecretBytes<kKeyLength> kIfd;
  // kIfd is this side's share of the session key, rndIfd_ its nonce.
  if (!random_(kIfd.data(), kKeyLength) || !random_(rndIfd_, kBlock))
    return Traced("CardPassport - No random data", CKR_FUNCTION_FAILED);
  rv = GetChallenge(rndIcc_, kBlock);
  if (rv != CKR_OK) return rv;
  SecretBytes<kKeyLength> seed;
  rv = ComputeKeySeed(pin.pin, std::min<size_t>(pin.length, kPinMaxLength), seed.data());
  if (rv == CKR_OK) rv = DeriveKeys(seed.data(), kEnc_, kMac_);
  if (rv != CKR_OK) return rv;

  SecretBytes<kAuthAnswer> command;
  // Layout of the command: bytes 0 to 7 hold our nonce, 8 to 15 the chip's, 16 to 31 our key share
  // and 32 to 39 the MAC. Encryption must come before the MAC, which is computed over the
  // ciphertext.
  std::memcpy(command.data(), rndIfd_, kBlock);
  std::memcpy(command.data() + kBlock, rndIcc_, kBlock);
  std::memcpy(command.data() + 2 * kBlock, kIfd.data(), kKeyLength);
  rv = DesCrypt(command.data(), 32, kEnc_, kKeyLength, true, true);
  if (rv == CKR_OK) rv = ComputeMac(nullptr, kMac_, command.data(), 32, command.data() + 32);
  if (rv != CKR_OK) return rv;

  SecretBytes<kAnswer> answer;
  size_t n = kAuthAnswer;
  uint16_t sw = 0;
  rv = SendApduGetResponse(0x00, kInsExternalAuthenticate, 0x00, 0x00, command.data(), kAuthAnswer,
                           answer.data(), &n, &sw, kApduTimeout);
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) return rv;
  if (n != kAuthAnswer) return Traced("CardPassport - Bad authentication answer", CKR_DEVICE_ERROR);
  SecretBytes<kBlock> mac;
  rv = ComputeMac(nullptr, kMac_, answer.data(), 32, mac.data());
  if (rv != CKR_OK) return rv;
  // The MAC is checked on the ciphertext, so an altered answer is refused before it is decrypted.
  if (!SameBytes(mac.data(), answer.data() + 32, kBlock))
    return Traced("CardPassport - Bad MAC in authentication answer", CKR_DEVICE_ERROR);
  rv = DesCrypt(answer.data(), 32, kEnc_, kKeyLength, false, true);
  if (rv != CKR_OK) return rv;
  // The chip returns both nonces with its own first, the reverse of the command. A match shows
  // that it holds the same keys and that the answer belongs to this run.
  if (!SameBytes(answer.data(), rndIcc_, kBlock) || !SameBytes(answer.data() + kBlock, rndIfd_, kBlock))
    return Traced("CardPassport - Bad challenge in authentication answer", CKR_DEVICE_ERROR);

  SecretBytes<kKeyLength> sessionSeed;
  // The chip's key share sits at bytes 16 to 31 of the answer. XOR with ours makes the session
  // keys depend on both sides.
  for (size_t i = 0; i < kKeyLength; ++i) sessionSeed[i] = static_cast<uint8_t>(answer[16 + i] ^ kIfd[i]);
  rv = DeriveKeys(sessionSeed.data(), ksEnc_, ksMac_);
  if (rv != CKR_OK) return rv;
  // The counter starts as the last four bytes of each nonce, the chip's first: nonces ending in 01
  // 02 03 04 and 0A 0B 0C 0D give 01 02 03 04 0A 0B 0C 0D.
  std::memcpy(ssc_, rndIcc_ + 4, 4);
  std::memcpy(ssc_ + 4, rndIfd_ + 4, 4);
  if (!HasSession()) return Traced("CardPassport - Zero send sequence counter", CKR_DEVICE_ERROR);
  return CKR_OK;
}

// ----- secure messaging --------------------------------------------------------------------

CK_RV CCardPassport::SendSecure(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                size_t lc, uint8_t* response, size_t* responseLength, uint16_t* sw,
                                uint32_t timeout) {
  // Not passed on: the caller gets decrypted data if the answer held a cryptogram, and otherwise
  // the raw data objects before the MAC.
  bool hadData = false;
  return Exchange(cla, ins, p1, p2, data, lc, response, responseLength, sw, &hadData, timeout);
}

CK_RV CCardPassport::Exchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                              size_t lc, uint8_t* response, size_t* responseLength, uint16_t* sw,
                              bool* hadData, uint32_t timeout) {
  *hadData = false;
  // The length is capacity in and size out, so it is saved before being zeroed; early errors then
  // report no data.
  const size_t capacity = responseLength != nullptr ? *responseLength : 0;
  if (responseLength != nullptr) *responseLength = 0;
  if (!HasSession()) return Traced("CardPassport - No secure session", CKR_FUNCTION_FAILED);
  if (lc > 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
  const uint8_t secureCla = static_cast<uint8_t>(cla | kClaSecure);

  // The MAC input: the padded header, then the data objects.
  SecretBytes<kBlock + kAnswer> input;
  // The header is padded with 80 00 00 00 to a full block of its own, which ties the instruction
  // and its parameters to the MAC. This block is not part of the body that is sent.
  const uint8_t head[kBlock] = {secureCla, ins, p1, p2, 0x80, 0x00, 0x00, 0x00};
  std::memcpy(input.data(), head, kBlock);
  uint8_t* body = input.data() + kBlock;
  size_t bodyLength = 0;
  // Data starting with 87 is a template: 87, a length byte, 01 and the clear bytes, which are
  // encrypted here with the length worked out anew. Other data is taken as finished objects and is
  // sent unencrypted under the MAC.
  if (lc > 0 && data[0] == kTagCryptogram) {
    if (lc < 3 || data[2] != 0x01 || lc - 3 > kMaxClearData) return CKR_ARGUMENTS_BAD;
    const size_t clear = lc - 3;
    // Padding adds 1 to 8 bytes, even to full blocks: 2 clear bytes become 8, and 8 become 16. The
    // zeros after the 80 are already there because the buffer starts zeroed.
    const size_t padded = (clear / kBlock) * kBlock + kBlock;
    size_t at = 0;
    body[at++] = kTagCryptogram;
    // The length includes the 01 byte. 119 clear bytes pad to 120 and give 79 in one byte; 120 pad
    // to 128, and 129 no longer fits the short form, so it is written as 81 81.
    if (padded + 1 >= 0x80) body[at++] = 0x81;
    body[at++] = static_cast<uint8_t>(padded + 1);
    body[at++] = 0x01;
    std::memcpy(body + at, data + 3, clear);
    body[at + clear] = 0x80;
    CK_RV rv = DesCrypt(body + at, padded, ksEnc_, kKeyLength, true, true);
    if (rv != CKR_OK) return rv;
    bodyLength = at + padded;
  } else {
    if (lc > 64) return CKR_ARGUMENTS_BAD;
    if (lc > 0) std::memcpy(body, data, lc);
    bodyLength = lc;
  }
  body[bodyLength] = kTagMac;
  body[bodyLength + 1] = kBlock;
  // The length passed stops before the 8E object, so its tag and length, though already written,
  // stay out of the MAC.
  CK_RV rv = ComputeMac(ssc_, ksMac_, input.data(), kBlock + bodyLength, body + bodyLength + 2);
  if (rv != CKR_OK) return rv;
  bodyLength += 2 + kBlock;

  SecretBytes<kAnswer> answer;
  size_t n = kAnswer;
  uint16_t status = 0;
  rv = SendApduGetResponse(secureCla, ins, p1, p2, body, bodyLength, answer.data(), &n, &status, timeout);
  if (rv != CKR_OK) {
    // It is unknown whether the chip counted the command, so the two counters may no longer agree.
    EndSession();
    return rv;
  }
  // Without a MAC the answer says nothing we may trust, and the chip has
  // left the session (6987, 6988) or its counter is out of step.
  if (n < 11 || answer[n - 10] != kTagMac || answer[n - 9] != kBlock) {
    EndSession();
    rv = MapStatusWord(status);
    // A status that came without a MAC may name an error but must not pass as success or as end of
    // file.
    if (rv == CKR_OK || status == kSwEndOfFile) rv = CKR_DEVICE_ERROR;
    Trace("CardPassport - Answer without MAC (%.4x)", status);
    return rv;
  }
  SecretBytes<kBlock> mac;
  // The answer takes the next counter value: if the session stood at 5, the command used 6 and
  // this uses 7.
  rv = ComputeMac(ssc_, ksMac_, answer.data(), n - 10, mac.data());
  if (rv != CKR_OK || !SameBytes(mac.data(), answer.data() + n - kBlock, kBlock)) {
    EndSession();
    return Traced("CardPassport - Bad MAC in answer", CKR_DEVICE_ERROR);
  }

  // The data objects before DO'8E: a cryptogram, the status, others kept.
  const size_t objects = n - 10;
  size_t cryptogramAt = 0, cryptogramLength = 0;
  bool cryptogram = false;
  bool protectedStatus = false;
  for (size_t at = 0; at < objects;) {
    size_t headSize = 0;
    size_t length = 0;
    // TlvHead succeeds only with the whole head in range, so the subtraction cannot wrap. A head
    // has at least two bytes, so the loop moves on even over empty objects.
    if (!TlvHead(answer.data() + at, objects - at, &headSize, &length) || length > objects - at - headSize) {
      EndSession();
      return Traced("CardPassport - Bad data object in answer", CKR_DEVICE_ERROR);
    }
    const uint8_t tag = answer[at];
    const size_t value = at + headSize;
    if (tag == kTagCryptogram) {
      // The smallest cryptogram is 9 bytes, the 01 and one cipher block. A second one is refused,
      // since a single position is kept.
      if (cryptogram || length < 9 || (length - 1) % kBlock != 0 || answer[value] != 0x01) {
        EndSession();
        return Traced("CardPassport - Bad cryptogram in answer", CKR_DEVICE_ERROR);
      }
      cryptogram = true;
      cryptogramAt = value + 1;
      cryptogramLength = length - 1;
    } else if (tag == kTagStatus && length == 2) {
      protectedStatus = true;
      // The status under the MAC replaces the one from the transport, which is not authenticated.
      status = static_cast<uint16_t>((answer[value] << 8) | answer[value + 1]);
    }
    at = value + length;
  }
  if (sw != nullptr) *sw = status;
  if (!protectedStatus) Trace("CardPassport - Answer without protected status");

  size_t produced = 0;
  const uint8_t* out = answer.data();
  if (cryptogram) {
    rv = DesCrypt(answer.data() + cryptogramAt, cryptogramLength, ksEnc_, kKeyLength, false, true);
    if (rv != CKR_OK) {
      EndSession();
      return rv;
    }
    produced = cryptogramLength;
    while (produced > 0 && answer[cryptogramAt + produced - 1] == 0x00) --produced;
    // Together with the loop above this removes the padding: 04 00 80 00 00 00 00 00 shrinks to 04
    // 00. Zeros belonging to the data survive because stripping stops at the 80.
    if (produced > 0 && answer[cryptogramAt + produced - 1] == 0x80) --produced;
    out = answer.data() + cryptogramAt;
    *hadData = true;
  } else {
    produced = objects;
  }
  if (response != nullptr && responseLength != nullptr) {
    // Longer output is cut to the caller's buffer without an error.
    produced = std::min(produced, capacity);
    std::memcpy(response, out, produced);
    *responseLength = produced;
  }
  // End of file can come with valid data, so it is not an error here; Select and ReadPiece test
  // for it.
  if (status == kSwEndOfFile) return CKR_OK;
  return MapStatusWord(status);
}

CK_RV CCardPassport::Select(const CardPath& path) {
  if (!HasSession()) return Traced("CardPassport - Select without basic access control", CKR_FUNCTION_FAILED);
  const size_t n = path.size();
  if (n == 0 || n > CardPath::kOwnSize) return CKR_ARGUMENTS_BAD;
  uint8_t object[3 + CardPath::kOwnSize];
  object[0] = kTagCryptogram;
  // A two-byte file identifier pads to 8, so this is 9 with the 01 byte, the same value Exchange
  // computes.
  object[1] = static_cast<uint8_t>((n / kBlock) * kBlock + kBlock + 1);
  object[2] = 0x01;
  std::memcpy(object + 3, path.bytes(), n);
  uint8_t answer[kAnswer];
  size_t length = sizeof answer;
  uint16_t sw = 0;
  bool hadData = false;
  // P2 0C: no file control information wanted.
  CK_RV rv =
      Exchange(0x00, kInsSelect, 0x02, 0x0C, object, 3 + n, answer, &length, &sw, &hadData, kApduTimeout);
  // End of file has no use when selecting, so the status map decides instead of the CKR_OK from
  // Exchange.
  if (rv == CKR_OK && sw == kSwEndOfFile) rv = MapStatusWord(sw);
  return rv;
}

CK_RV CCardPassport::ReadPiece(size_t offset, size_t want, uint8_t* out, size_t* got) {
  // The length wanted is a single byte, so want must stay below 256. The offset travels in P1 and
  // P2: 0x0123 is sent as 01 and 23.
  const uint8_t le[3] = {kTagLe, 0x01, static_cast<uint8_t>(want)};
  size_t n = want;
  uint16_t sw = 0;
  bool hadData = false;
  CK_RV rv = Exchange(0x00, kInsReadBinary, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                      le, sizeof le, out, &n, &sw, &hadData, kApduTimeout);
  *got = hadData ? std::min(n, want) : 0;
  // CKR_CANCEL is the signal to Read that the file ended; the bytes counted in *got are still
  // valid.
  if (rv == CKR_OK && sw == kSwEndOfFile) return CKR_CANCEL;
  return rv;
}

CK_RV CCardPassport::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t) {
  const size_t capacity = data.data != nullptr ? data.count : 0;
  data.count = 0;
  // Tests just the kind of PIN; the session itself must come from an earlier VerifyPin, which
  // Select checks.
  if (pin.pinBit != kPinBitSo)
    return Traced("CardPassport - Read needs basic access control", CKR_DEVICE_ERROR);
  CK_RV rv = Select(path);
  if (rv != CKR_OK) return rv;
  // Without a buffer the call only finds out whether the file can be selected, and reports a count
  // of 0.
  if (capacity == 0) return CKR_OK;

  // The head first: it tells the length of the file's TLV.
  uint8_t head[4] = {};
  size_t got = 0;
  rv = ReadPiece(0, sizeof head, head, &got);
  const bool endOfFile = rv == CKR_CANCEL;
  if (rv != CKR_OK && !endOfFile) return rv;
  size_t headSize = 0;
  size_t content = 0;
  if (!TlvHead(head, got, &headSize, &content)) {
    // A file that ends at once without a byte is empty and succeeds with a count of 0; a few bytes
    // that form no head are an error.
    if (!endOfFile || got > 0) return Traced("CardPassport - File holds no TLV", CKR_DEVICE_ERROR);
    return CKR_OK;
  }
  // A head of 61 82 01 F0 gives 4 + 496 = 500 bytes. A smaller buffer limits the read, which then
  // still succeeds with the first part of the file.
  const size_t total = std::min(headSize + content, capacity);
  if (total > kMaxOffset + 1) return Traced("CardPassport - File too long for READ BINARY", CKR_DEVICE_ERROR);
  // The four bytes already read can be more than a tiny file or buffer holds, so they are cut
  // before the copy.
  got = std::min(got, total);
  std::memcpy(data.data, head, got);
  bool more = !endOfFile;
  while (more && got < total) {
    const size_t want = std::min(total - got, kReadPiece);
    size_t piece = 0;
    rv = ReadPiece(got, want, data.data + got, &piece);
    if (rv == CKR_CANCEL) {
      more = false;
    } else if (rv == CKR_OK && piece == 0) {
      // A success without data would repeat the same offset forever.
      rv = Traced("CardPassport - Read makes no progress", CKR_DEVICE_ERROR);
    }
    if (rv != CKR_OK && rv != CKR_CANCEL) {
      // Part of a file is not handed out: the bytes are wiped and data.count is still 0.
      WipeBytes(data.data, got);
      return rv;
    }
    // Also reached at end of file, so a last short piece is counted before the loop stops.
    got += piece;
  }
  data.count = static_cast<uint32_t>(got);
  return CKR_OK;
}
