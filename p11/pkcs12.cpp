#include "p11/pkcs12.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/encode.h"
#include "common/sha1.h"
#include "p11/buffer.h"

namespace {

constexpr size_t kBlock = kSha1BlockLength;  // v
constexpr size_t kMaxPasswordChars = 32;

// A byte array that is wiped before it is freed: passwords and keys pass
// through the derivation.
class CSecretBytes {
 public:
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

// The password as UTF-16BE with its terminator, cut to 32 characters.
// Returns the byte count, or -1 when memory runs out.
int PasswordBytes(const char* password, uint8_t (&out)[2 * kMaxPasswordChars]) {
  if (password == nullptr || *password == '\0') return 0;
  char16_t* wide = nullptr;
  const int length = Utf8ToWide(password, &wide);
  if (wide == nullptr) return -1;
  size_t chars = static_cast<size_t>(length > 0 ? length : 0) + 1;  // with the terminator
  if (chars > kMaxPasswordChars) chars = kMaxPasswordChars;
  for (size_t i = 0; i < chars; ++i) {
    out[2 * i] = static_cast<uint8_t>(wide[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(wide[i]);
  }
  WipeBytes(wide, (static_cast<size_t>(length > 0 ? length : 0) + 1) * sizeof(char16_t));
  std::free(wide);
  return static_cast<int>(2 * chars);
}

// I_j = (I_j + B + 1) mod 2^512 for one 64-byte block, big-endian.
void AddBlock(uint8_t* block, const uint8_t (&b)[kBlock]) {
  unsigned carry = 1;
  for (size_t k = kBlock; k-- > 0;) {
    carry += static_cast<unsigned>(block[k]) + b[k];
    block[k] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
}

}  // namespace

void Pkcs12FillRepeated(uint8_t* out, size_t outLength, const uint8_t* data, size_t length) {
  if (outLength == 0) return;
  if (data == nullptr || length == 0) {
    std::memset(out, 0, outLength);
    return;
  }
  for (size_t i = 0; i < outLength; ++i) out[i] = data[i % length];
}

int Pkcs12DeriveKey(const char* password, uint8_t id, const uint8_t* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* out, size_t outLength) {
  if (outLength == 0) return 0;
  uint8_t p[2 * kMaxPasswordChars] = {};
  const int pLength = PasswordBytes(password, p);
  if (pLength < 0 || (salt == nullptr && saltLength != 0) || saltLength > SIZE_MAX / 2) {
    std::memset(out, 0, outLength);
    return -1;
  }
  const size_t sLength = (saltLength + kBlock - 1) / kBlock * kBlock;
  const size_t pFilled = pLength == 0 ? 0 : kBlock;
  CSecretBytes input(sLength + pFilled);
  if (!input) {
    WipeBytes(p, sizeof(p));
    std::memset(out, 0, outLength);
    return -1;
  }
  Pkcs12FillRepeated(input.get(), sLength, salt, saltLength);
  Pkcs12FillRepeated(input.get() + sLength, pFilled, p, static_cast<size_t>(pLength));
  WipeBytes(p, sizeof(p));

  uint8_t d[kBlock];
  std::memset(d, id, sizeof(d));
  uint8_t a[kSha1DigestLength];
  uint8_t b[kBlock];
  Sha1Context context;
  size_t written = 0;
  for (;;) {
    Sha1Init(&context);
    Sha1Update(&context, d, sizeof(d));
    Sha1Update(&context, input.get(), input.size());
    Sha1Final(&context, a);
    for (uint32_t n = 1; n < iterations; ++n) {
      Sha1Init(&context);
      Sha1Update(&context, a, sizeof(a));
      Sha1Final(&context, a);
    }
    const size_t take = outLength - written < sizeof(a) ? outLength - written : sizeof(a);
    std::memcpy(out + written, a, take);
    written += take;
    if (written == outLength) break;
    Pkcs12FillRepeated(b, sizeof(b), a, sizeof(a));
    for (size_t j = 0; j < input.size(); j += kBlock) AddBlock(input.get() + j, b);
  }
  WipeBytes(a, sizeof(a));
  WipeBytes(b, sizeof(b));
  WipeBytes(&context, sizeof(context));
  return 0;
}
