// The work a PKCS #12 file may cost: every derivation is paid for from one
// bound per file before it runs, and the walk over the key bags stops at
// the first that fails. The files are built here byte by byte, so their
// iteration counts can be what no tool would write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/crypto/hmac.h"
#include "p11/pkcs12.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(),
               {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Sequence(std::initializer_list<Bytes> parts) { return Tlv(0x30, Join(parts)); }

Bytes Integer(uint32_t value) {
  Bytes content;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t byte = static_cast<uint8_t>(value >> shift);
    if (content.empty() && byte == 0 && shift > 0) continue;
    if (content.empty() && (byte & 0x80) != 0) content.push_back(0);
    content.push_back(byte);
  }
  return Tlv(0x02, content);
}

const Bytes kOidData = testsupport::FromHex("06092A864886F70D010701");
const Bytes kOidShroudedKeyBag = testsupport::FromHex("060B2A864886F70D010C0A0102");
const Bytes kOidPbe3Des = testsupport::FromHex("060A2A864886F70D010C0103");
const Bytes kOidSha1 = testsupport::FromHex("06052B0E03021A");
const Bytes kSalt = testsupport::FromHex("0102030405060708");
constexpr const char kPassword[] = "pw";

// A shrouded key bag under 3DES at the count (its data one block, which
// deciphers to something: the bound, not the content, is what is tested).
Bytes ShroudedBag(uint32_t iterations) {
  const Bytes algorithm = Sequence({kOidPbe3Des, Sequence({Tlv(0x04, kSalt), Integer(iterations)})});
  const Bytes info = Sequence({algorithm, Tlv(0x04, Bytes(8, 0x5A))});
  return Sequence({kOidShroudedKeyBag, Tlv(0xA0, info)});
}

// A PFX of one data safe holding the bags, its MAC at the count given and
// right for the password when it is cheap enough to compute here.
Bytes Pfx(const std::vector<Bytes>& bags, uint32_t macIterations) {
  Bytes safeContents;
  for (const Bytes& bag : bags) safeContents.insert(safeContents.end(), bag.begin(), bag.end());
  const Bytes safe = Sequence({kOidData, Tlv(0xA0, Tlv(0x04, Tlv(0x30, safeContents)))});
  const Bytes authSafe = Sequence({safe});
  uint8_t digest[20] = {};
  if (macIterations <= 10000) {
    uint8_t key[20];
    EXPECT_EQ(Pkcs12DeriveKey(kPassword, kPkcs12MacId, kSalt.data(), kSalt.size(), macIterations, key, 20),
              0);
    HmacSha1(authSafe.data(), authSafe.size(), key, sizeof(key), digest);
  }
  const Bytes mac =
      Sequence({Sequence({Sequence({kOidSha1, Tlv(0x05, {})}), Tlv(0x04, Bytes(digest, digest + 20))}),
                Tlv(0x04, kSalt), Integer(macIterations)});
  return Sequence({Integer(3), Sequence({kOidData, Tlv(0xA0, Tlv(0x04, authSafe))}), mac});
}

class Pkcs12Bounds : public ::testing::Test {
 protected:
  int Import(const Bytes& file, Pkcs12Work* work) {
    bytes_ = file;
    std::remove(trace_.c_str());
    EXPECT_EQ(DerPkcs12DecodePfx(bytes_.data(), bytes_.size(), pfx_.get()), kDerOk);
    TraceSetFile(trace_.c_str());
    const int result = Pkcs12VerifyAndDecrypt(kPassword, pfx_.get(), work);
    TraceSetFile(nullptr);
    return result;
  }
  size_t Count(const std::string& what) const {
    const std::string text = testsupport::ReadFile(trace_);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testsupport::TempTree tree_;
  const std::string trace_ = tree_.Path("trace.txt");
  Bytes bytes_;
  std::unique_ptr<Pkcs12Pfx> pfx_ = std::make_unique<Pkcs12Pfx>();
};

// A count the per-item cap still takes, on the MAC or on a key bag, costs
// more than the default bound: refused before a single round is derived,
// as unsupported and never as a wrong password.
TEST_F(Pkcs12Bounds, OneItemAtTheLargestAcceptedCountIsRefusedUnpaid) {
  struct Case {
    const char* what;
    Bytes file;
    uint64_t spent;  // what the cheap MAC before the bag costs
  };
  const Case cases[] = {
      {"MAC", Pfx({ShroudedBag(1)}, kPkcs12MaxIterations), 0},
      {"key bag", Pfx({ShroudedBag(kPkcs12MaxIterations)}, 1), 1},
      {"key bag past the default bound", Pfx({ShroudedBag(kPkcs12DefaultWorkLimit / 3 + 1)}, 1), 1},
  };
  for (const Case& c : cases) {
    Pkcs12Work work;
    EXPECT_EQ(work.limit, kPkcs12DefaultWorkLimit);
    EXPECT_EQ(Import(c.file, &work), kPkcs12Unsupported) << c.what;
    EXPECT_EQ(work.spent, c.spent) << c.what;
    EXPECT_EQ(Count("PKCS12 - Work bound reached"), 1u) << c.what;
    EXPECT_EQ(Count("bad pin"), 0u) << c.what;
  }
}

// 128 costly bags (the table takes 64): the first is paid for and
// deciphered, the second would cross the bound, and nothing after it is
// touched.
TEST_F(Pkcs12Bounds, ManyCostlyItemsStopAtTheFirstThatFails) {
  constexpr uint32_t kCount = 1000;  // 3,000 rounds a bag (3DES: key 2 blocks, IV 1)
  std::vector<Bytes> bags(128, ShroudedBag(kCount));
  Pkcs12Work work{.limit = 1 + 3 * kCount + 3 * kCount / 2};
  EXPECT_EQ(Import(Pfx(bags, 1), &work), kPkcs12Unsupported);
  EXPECT_EQ(pfx_->bagCount, kPkcs12MaxBags);
  EXPECT_EQ(work.spent, 1u + 3 * kCount);
  EXPECT_EQ(pfx_->bags[0].kind, kPkcs12BagKey);
  for (size_t i = 1; i < pfx_->bagCount; ++i) EXPECT_EQ(pfx_->bags[i].kind, kPkcs12BagShroudedKey) << i;
  EXPECT_EQ(Count("PKCS12 - Failed to decrypt key bag"), 1u);
  EXPECT_EQ(Count("PKCS12 - Work bound reached"), 1u);
}

// A bag that fails for another reason (an unknown cipher) stops the walk
// too, before the costly bags behind it.
TEST_F(Pkcs12Bounds, AnyFailingBagEndsTheWalk) {
  const Bytes unknown =
      Sequence({kOidShroudedKeyBag,
                Tlv(0xA0, Sequence({Sequence({testsupport::FromHex("06092A864886F70D01050D"), Sequence({})}),
                                    Tlv(0x04, Bytes(8, 0))}))});
  std::vector<Bytes> bags = {ShroudedBag(1), unknown, ShroudedBag(5000), ShroudedBag(5000)};
  Pkcs12Work work;
  EXPECT_EQ(Import(Pfx(bags, 1), &work), kPkcs12Unsupported);
  EXPECT_EQ(work.spent, 1u + 3);
  EXPECT_EQ(pfx_->bags[2].kind, kPkcs12BagShroudedKey);
  EXPECT_EQ(pfx_->bags[3].kind, kPkcs12BagShroudedKey);
  EXPECT_EQ(Count("PKCS12 - Unknown encryption algorithm"), 1u);
}

// Within the bound every item is paid for exactly once: the MAC one block,
// each 3DES bag three; an empty password that fails the MAC pays for its
// second try too.
TEST_F(Pkcs12Bounds, WorkWithinTheBoundIsCountedPerDerivedBlock) {
  struct Case {
    size_t bags;
    uint32_t count;
    uint32_t macCount;
    uint64_t spent;
  };
  const Case cases[] = {{1, 2048, 2048, 2048 + 3 * 2048}, {64, 1, 1, 1 + 64 * 3}, {3, 0, 0, 1 + 3 * 3}};
  for (const Case& c : cases) {
    Pkcs12Work work;
    EXPECT_EQ(Import(Pfx(std::vector<Bytes>(c.bags, ShroudedBag(c.count)), c.macCount), &work), 0) << c.bags;
    EXPECT_EQ(work.spent, c.spent) << c.bags;
  }
  Pkcs12Work work;
  bytes_ = Pfx({ShroudedBag(1)}, 100);
  ASSERT_EQ(DerPkcs12DecodePfx(bytes_.data(), bytes_.size(), pfx_.get()), kDerOk);
  EXPECT_EQ(Pkcs12VerifyAndDecrypt("", pfx_.get(), &work), kPkcs12MacMismatch);
  EXPECT_EQ(work.spent, 200u);
}

// Without a work record the default bound applies.
TEST_F(Pkcs12Bounds, TheDefaultBoundHoldsWithoutAWorkRecord) {
  bytes_ = Pfx({ShroudedBag(kPkcs12MaxIterations)}, 1);
  ASSERT_EQ(DerPkcs12DecodePfx(bytes_.data(), bytes_.size(), pfx_.get()), kDerOk);
  EXPECT_EQ(Pkcs12VerifyAndDecrypt(kPassword, pfx_.get()), kPkcs12Unsupported);
  Pkcs12AlgorithmInfo algorithm{};
  std::strcpy(algorithm.oid.text, "1.2.840.113549.1.12.1.3");
  algorithm.salt = {kSalt.data(), kSalt.size()};
  algorithm.iterations = {kPkcs12MaxIterations, true};
  uint8_t data[8] = {};
  size_t length = sizeof(data);
  EXPECT_EQ(Pkcs12PbeDecrypt(kPassword, algorithm, data, &length), kPkcs12Unsupported);
}

}  // namespace
