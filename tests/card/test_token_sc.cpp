// The smart-card token over a handler with a scripted reader: the mechanism
// list and information (raw RSA standing in for the PKCS #1 mechanisms, no
// software raw RSA), the answer after another card, and random numbers with
// the software fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "p11/card/card.h"
#include "p11/card/card_drivers.h"
#include "p11/card/token/handler_sc.h"
#include "p11/card/token/token_sc.h"
#include "tests/card/card_fixture.h"
#include "tests/support/scripted_reader.h"

namespace {

using testsupport::CScriptedReader;

// Matches, digit for digit, the pattern that SetUp registers, except where the pattern has a dash:
// the sixth digit, 6, falls on the first dash. kPlainAtr already differs at its third digit, so a
// swap to it leaves the test driver out.
constexpr const char* kRawAtr = "3B9F96801FC00068104405014649534531C80100008F";
constexpr const char* kPlainAtr = "3B0102";

// A card with raw RSA only, and a random generator.
class RawRsaCard : public CCard {
 public:
  explicit RawRsaCard(CReader* reader) : CCard(reader) {}
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override {
    // A null list asks for the size only. A list with no room is left unwritten, yet the count
    // still becomes 1 and the answer is CKR_OK.
    if (list != nullptr && *count >= 1) list[0] = CKM_RSA_X_509;
    *count = 1;
    return CKR_OK;
  }
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override {
    if (type != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
    *info = {512, 1024, 0x67B01};
    return CKR_OK;
  }
  CK_RV GenerateRandom(DataBlob& out) override {
    // A constant byte lets a test tell the card's output from the software's.
    std::fill(out.data, out.data + out.count, 0x42);
    return CKR_OK;
  }
  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t*, size_t) {
    return std::make_unique<RawRsaCard>(reader);
  }
};

class TokenTest : public CardTest {
 protected:
  // The driver is registered before CheckCard first looks at the card; registered later, it would
  // miss the card that the token is then initialised on.
  void SetUp() override {
    CardTest::SetUp();
    CardFactorySetTestDriver("3B9F9-801FC-0068----050-4649534531C80-------", RawRsaCard::Create);
    auto reader = std::make_unique<CScriptedReader>(1, kRawAtr);
    // Taken before the move, which empties the unique_ptr. The handler owns the reader from then
    // on, so this pointer is good only while the handler keeps it.
    reader_ = reader.get();
    ASSERT_EQ(handler_.OpenReader(std::move(reader)), CKR_OK);
    ASSERT_TRUE(handler_.CheckCard(1, true, false));
    ASSERT_EQ(token_.Initialize(1), CKR_OK);
  }
  void TearDown() override {
    // The registration is not part of the fixture object, so it would otherwise carry over into
    // the next test.
    CardFactorySetTestDriver(nullptr, nullptr);
    CardTest::TearDown();
  }
  // Asks for the size, then fills a list of that size. The first result is dropped and the second
  // handed out through rv, because the token can return an error together with a usable list.
  std::vector<CK_MECHANISM_TYPE> List(CK_RV* rv = nullptr) {
    CK_ULONG count = 0;
    (void)token_.GetMechanismList(nullptr, &count);
    std::vector<CK_MECHANISM_TYPE> list(count);
    CK_RV result = token_.GetMechanismList(list.data(), &count);
    if (rv != nullptr) *rv = result;
    list.resize(count);
    return list;
  }

  CHandlerSC handler_;
  CScriptedReader* reader_ = nullptr;
  // Declared after handler_, whose address it takes, so it is destroyed first.
  CTokenSC token_{&handler_};
};

TEST_F(TokenTest, RawRsaStandsInForThePkcs1Mechanisms) {
  const std::vector<CK_MECHANISM_TYPE> list = List();
  ASSERT_GE(list.size(), 4u);
  // The card names one mechanism; the token puts three that it builds on raw RSA right behind it,
  // ahead of the software ones.
  EXPECT_EQ(
      std::vector<CK_MECHANISM_TYPE>(list.begin(), list.begin() + 4),
      (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_X_509, CKM_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS}));
  EXPECT_EQ(std::count(list.begin(), list.end(), CKM_RSA_X_509), 1) << "no second, software raw RSA";
  EXPECT_EQ(std::count(list.begin(), list.end(), CKM_RSA_PKCS), 1);
  EXPECT_NE(std::find(list.begin(), list.end(), CKM_SHA_1), list.end()) << "software mechanisms follow";
  EXPECT_LE(list.size(), 32u);

  CK_MECHANISM_INFO info{};
  // The key size comes from the card's raw RSA entry, but the flags are the token's own: hardware,
  // sign and verify instead of 0x67B01.
  ASSERT_EQ(token_.GetMechanismInfo(CKM_SHA1_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  ASSERT_EQ(token_.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u) << "the card's raw RSA";
  ASSERT_EQ(token_.GetMechanismInfo(CKM_SHA_1, &info), CKR_OK) << "software fallback";
  EXPECT_EQ(token_.GetCardMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);

  // Two places for at least four entries: the call fails but still sets the count to the full
  // size, so a caller can allocate and ask again.
  CK_MECHANISM_TYPE small[2];
  CK_ULONG count = 2;
  EXPECT_EQ(token_.GetMechanismList(small, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, list.size());
}

TEST_F(TokenTest, AnotherCardIsAskedAgain) {
  CK_MECHANISM_INFO info{};
  // Asked once before the swap, so that an answer kept from the first card would show up in the
  // checks after it.
  ASSERT_EQ(token_.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  // A plain card (base driver: CKM_RSA_PKCS only) in the same reader.
  reader_->Swap(kPlainAtr);
  ASSERT_TRUE(handler_.CheckCard(1, true, false));
  EXPECT_EQ(token_.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID)
      << "no raw RSA without the card's";
  const std::vector<CK_MECHANISM_TYPE> list = List();
  EXPECT_EQ(std::count(list.begin(), list.end(), CKM_RSA_X_509), 0);
  EXPECT_EQ(list[0], CKM_RSA_PKCS);
}

TEST_F(TokenTest, NoCardListsTheSoftwareMechanismsWithTheError) {
  // No CheckCard follows, so the token has to notice the missing card while it builds the list.
  reader_->Remove();
  CK_RV rv = CKR_OK;
  const std::vector<CK_MECHANISM_TYPE> list = List(&rv);
  EXPECT_EQ(rv, CKR_TOKEN_NOT_PRESENT);
  EXPECT_NE(std::find(list.begin(), list.end(), CKM_SHA_1), list.end());
  EXPECT_EQ(std::find(list.begin(), list.end(), CKM_RSA_X_509), list.end());
}

TEST_F(TokenTest, RandomFromTheCardOrTheSoftware) {
  CBuffer out;
  ASSERT_EQ(out.Reserve(16), CKR_OK);
  ASSERT_EQ(token_.GenerateRandom(out), CKR_OK);
  ASSERT_EQ(out.GetLength(), 16u);
  // The last of the 16 bytes, so the card filled the whole reserved length.
  EXPECT_EQ(out.GetByte(15), 0x42);

  reader_->Swap(kPlainAtr);  // the base card has no generator
  ASSERT_TRUE(handler_.CheckCard(1, true, false));
  CBuffer soft;
  ASSERT_EQ(soft.Reserve(16), CKR_OK);
  // The driver's failure is only traced; the caller gets CKR_OK and 16 bytes from the software.
  // Seeding, below, has no such fallback and returns its error.
  ASSERT_EQ(token_.GenerateRandom(soft), CKR_OK);
  EXPECT_EQ(soft.GetLength(), 16u);
  EXPECT_TRUE(Traced("TokenSC - Generate random failed"));
  CBuffer seed;
  seed.Assign("seed", 4);
  EXPECT_EQ(token_.SeedRandom(seed), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(Traced("TokenSC - Seed random generator failed"));
}

TEST_F(TokenTest, PresenceAndSessionCounts) {
  EXPECT_TRUE(token_.IsTokenPresent());
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token_.GetTokenInfo(&info), CKR_OK);
  EXPECT_TRUE(Traced("Token SC - Get info token 1"));
  ASSERT_EQ(token_.OpenSession(CKF_SERIAL_SESSION, 1), CKR_OK);
  ASSERT_EQ(token_.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 1u) << "the token's own count";
  reader_->Remove();
  // The result is not asserted: the card is gone, and the call is made so that the handler takes
  // note of it.
  handler_.CheckCard(1, true, false);
  EXPECT_FALSE(token_.IsTokenPresent());
  EXPECT_EQ(token_.GetTokenInfo(&info), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
