// The SELECT every driver sends through one helper, on a scripted
// exchange: which answers are fetched with GET RESPONSE and with what Le
// and class byte, when the status word is judged, and which size the
// selected file takes; the path forms and the SELECT by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/card/drivers/card_common.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// A map that takes 9000, 61xx and 9F00 only: 9Fxx and 6Cxx are errors, so
// judging first shows.
CK_RV StrictMap(uint16_t sw) {
  if (sw == kSwOk || Sw1(sw) == 0x61 || sw == 0x9F00) return CKR_OK;
  // 6Axx has a code of its own, so a row can tell a refusal by the card from a failed transport or
  // an unknown word.
  if (Sw1(sw) == 0x6A) return CKR_PIN_INCORRECT;
  return CKR_DEVICE_ERROR;
}

// Each command as "CLA INS P1 P2 Le" (hex, Le as the length asked for);
// the answers in turn, data then status word, a transport failure for an
// answer "fail".
struct Exchange {
  std::vector<std::string> sent;
  std::vector<std::string> answers;
  size_t next = 0;

  CK_RV Send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t*, size_t, uint8_t* response,
             size_t* length, uint16_t* sw) {
    // The length is cut to one byte, so a request for 256 bytes is recorded as 00. That is the
    // form the rows expect after 9F00.
    const uint8_t header[5] = {cla, ins, p1, p2, static_cast<uint8_t>(*length)};
    // The command is recorded before the answer is looked up, so one that then fails in transport
    // still shows in the list.
    sent.push_back(CScriptedReader::Hex(header, sizeof header));
    // Running out of answers behaves like a transport failure. In both cases the length and the
    // status word are left as they were.
    if (next >= answers.size() || answers[next] == "fail") {
      ++next;
      return CKR_DEVICE_ERROR;
    }
    const Bytes a = CScriptedReader::Bytes(answers[next++]);
    // The last two bytes are the status word, so an answer must hold at least those two.
    const size_t data = a.size() - 2;
    // Data beyond the caller's room is dropped, and the length reports what was copied.
    const size_t n = data < *length ? data : *length;
    for (size_t i = 0; i < n; ++i) response[i] = a[i];
    *length = n;
    *sw = static_cast<uint16_t>((a[data] << 8) | a[data + 1]);
    // This result speaks for the transport only. An answer of 6A82 also returns CKR_OK here, and
    // the word is judged later by the map.
    return CKR_OK;
  }
};

// The size starts at this value, so a row can tell a select that set no size from one that set it
// to zero.
constexpr uint32_t kUntouched = 0xDEAD;

TEST(CardSelectForm, FetchJudgeAndSize) {
  // The defaults are the ISO behaviour: class 00, a fetch after 61xx or 9Fxx but not after 6Cxx,
  // the word judged after the fetch, and the size read from the file control parameters.
  const CardSelectForm iso{};
  // Designated initialisers must follow the order in which the fields are declared, so keep the
  // order when adding one.
  const CardSelectForm setcos{.cla = 0x80, .responseCla = 0x80, .fetch = CardFetch::kWaitingOr6C};
  // This form would fetch after 6Cxx, but the map is asked first. StrictMap refuses 6C08 and 9F0C,
  // so their rows expect no GET RESPONSE, while 9F00 passes and is fetched.
  const CardSelectForm judged{.fetch = CardFetch::kWaitingOr6C, .judgeFirst = true};
  const CardSelectForm twoClasses{.cla = 0x80, .responseCla = 0x00};
  // The fetch follows even a plain 9000, with Le fixed at 12, which is 0C in the recorded command.
  // A refused word still stops it.
  const CardSelectForm fixed{
      .fetch = CardFetch::kAlways, .fetchLength = 12, .judgeFirst = true, .fileSize = &CardHeaderFileSize};
  const CardSelectForm never{.fetch = CardFetch::kNever};
  const CardSelectForm header{.fileSize = &CardHeaderFileSize};
  const CardSelectForm noSize{.fileSize = nullptr};
  const std::string fcp = "6F0A 8102 0123 820101 83024401 9000";
  // The header form has no tags: the size is the second pair of bytes, 0x0456.
  const std::string headerAnswer = "0000 0456 4401 01 9000";
  struct Case {
    const char* name;
    const CardSelectForm* form;
    std::vector<std::string> answers;
    std::vector<std::string> sent;
    CK_RV rv;
    uint32_t size;
  };
  const Case cases[] = {
      {"ISO: 61xx fetched with Le xx", &iso, {"6110", fcp}, {"00A4080000", "00C0000010"}, CKR_OK, 0x123},
      {"ISO: 9F00 fetched with Le 256", &iso, {"9F00", fcp}, {"00A4080000", "00C0000000"}, CKR_OK, 0x123},
      {"ISO: data at once, nothing fetched", &iso, {fcp}, {"00A4080000"}, CKR_OK, 0x123},
      {"ISO: data and 61xx, nothing fetched", &iso, {"6F02 8102 6105"}, {"00A4080000"}, CKR_OK, kUntouched},
      {"ISO: 6Cxx neither fetched nor taken", &iso, {"6C10"}, {"00A4080000"}, CKR_DEVICE_ERROR, kUntouched},
      {"ISO: the fetched answer's word decides",
       &iso,
       {"6110", "6A82"},
       {"00A4080000", "00C0000010"},
       CKR_PIN_INCORRECT,
       kUntouched},
      {"ISO: 9Fxx fetched before it is judged",
       &iso,
       {"9F0C", fcp},
       {"00A4080000", "00C000000C"},
       CKR_OK,
       0x123},
      {"ISO: an error word ends it", &iso, {"6A82"}, {"00A4080000"}, CKR_PIN_INCORRECT, kUntouched},
      {"ISO: a failed SELECT sends nothing more",
       &iso,
       {"fail"},
       {"00A4080000"},
       CKR_DEVICE_ERROR,
       kUntouched},
      {"ISO: a failed fetch ends it",
       &iso,
       {"6110", "fail"},
       {"00A4080000", "00C0000010"},
       CKR_DEVICE_ERROR,
       kUntouched},
      {"ISO: five bytes name no size", &iso, {"6F03810201 9000"}, {"00A4080000"}, CKR_OK, kUntouched},
      {"6C fetched, in the card's class",
       &setcos,
       {"6C20", fcp},
       {"80A4080000", "80C0000020"},
       CKR_OK,
       0x123},
      {"judged first: 9Fxx not fetched", &judged, {"9F0C"}, {"00A4080000"}, CKR_DEVICE_ERROR, kUntouched},
      {"judged first: 9F00 fetched", &judged, {"9F00", fcp}, {"00A4080000", "00C0000000"}, CKR_OK, 0x123},
      {"judged first: 6C the map refuses, not fetched",
       &judged,
       {"6C08"},
       {"00A4080000"},
       CKR_DEVICE_ERROR,
       kUntouched},
      {"GET RESPONSE in its own class",
       &twoClasses,
       {"6110", fcp},
       {"80A4080000", "00C0000010"},
       CKR_OK,
       0x123},
      {"always fetched with the fixed Le",
       &fixed,
       {"9000", headerAnswer},
       {"00A4080000", "00C000000C"},
       CKR_OK,
       0x456},
      {"always, but not past a refused word",
       &fixed,
       {"6A82"},
       {"00A4080000"},
       CKR_PIN_INCORRECT,
       kUntouched},
      {"never fetched, 61xx taken as it is", &never, {"6110"}, {"00A4080000"}, CKR_OK, kUntouched},
      {"size from a header answer", &header, {headerAnswer}, {"00A4080000"}, CKR_OK, 0x456},
      {"no size wanted", &noSize, {fcp}, {"00A4080000"}, CKR_OK, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange{{}, c.answers};
    uint32_t size = kUntouched;
    // The values 08 and 00 are P1 and P2 and reappear in each recorded SELECT. No data is passed,
    // since the exchange doesn't record any.
    const CK_RV rv = CardSelectWith(
        *c.form, 0x08, 0x00, nullptr, 0, &size,
        [&](uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
            uint8_t* response, size_t* length,
            uint16_t* sw) { return exchange.Send(cla, ins, p1, p2, data, lc, response, length, sw); },
        StrictMap);
    EXPECT_EQ(rv, c.rv);
    // Comparing the whole list catches an extra GET RESPONSE as well as a missing one.
    EXPECT_EQ(exchange.sent, c.sent);
    EXPECT_EQ(size, c.size);
  }
}

TEST(CardSelectPath, TheFormsOfAPath) {
  struct Case {
    const char* path;
    // The flag matters only for a path that is just 3F00: the root is then named by its identifier
    // instead of by empty data. 3F0050154401 is sent the same way with either value.
    bool mfById;
    const char* sent;  // P1, then the data
    bool application;
  };
  // A longer path loses its leading 3F00 and goes out with P1 08. Two bytes that are not the root
  // count as a bare identifier, sent with P1 00 after the application callback has run. A path of
  // four bytes without the root is sent whole with P1 08 and needs no application. A lone byte 3F
  // is not taken for the root.
  const Case cases[] = {
      {"3F00", false, "00", false},
      {"3F00", true, "00 3F00", false},
      {"3F0050154401", false, "08 50154401", false},
      {"3F0050154401", true, "08 50154401", false},
      {"5015", false, "00 5015", true},
      {"5015", true, "00 5015", true},
      {"50154401", false, "08 50154401", false},
      {"3F", true, "08 3F", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CardPath keep;
    std::string sent;
    bool application = false;
    // The send callback returns an error on purpose, so the check below shows that its result is
    // handed back unchanged.
    const CK_RV rv = CardSelectPath(
        Path(c.path, &keep), c.mfById,
        [&](uint8_t p1, const uint8_t* data, size_t lc) {
          // The application comes before the SELECT it is for.
          EXPECT_EQ(sent, "");
          sent = CScriptedReader::Hex(&p1, 1) + (lc > 0 ? " " + CScriptedReader::Hex(data, lc) : "");
          return CKR_PIN_INCORRECT;
        },
        [&] {
          // The text must still be empty here, which proves that the application is selected
          // before the file. The same check in the send callback proves that SELECT is sent once.
          EXPECT_EQ(sent, "");
          application = true;
        });
    EXPECT_EQ(rv, CKR_PIN_INCORRECT);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(application, c.application);
  }
}

// By name: P1 04 in the driver's class, an answer asked for, never
// fetched, the word judged by the driver's map.
TEST(CardSelectName, OneCommandJudgedByTheMap) {
  struct Card : CCard {
    using CCard::CCard;
    // Only 9000 is accepted, so 6110 ends as an error. Together with the empty rest of the script,
    // this shows that waiting data is not fetched.
    CK_RV MapStatusWord(uint16_t sw) { return sw == kSwOk ? CKR_OK : CKR_DEVICE_ERROR; }
  };
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63};
  for (const char* word : {"9000", "6110", "6A82"}) {
    SCOPED_TRACE(word);
    for (const int protocol : {0, 1}) {
      CScriptedReader reader(protocol);
      Card card(&reader);
      // Asking for an answer adds the Le byte 00 under T=1. Under T=0 the command ends with its
      // data.
      reader.Expect(protocol == 1 ? "80 A4 04 00 05 A000000063 00" : "80 A4 04 00 05 A000000063", word);
      EXPECT_EQ(CardSelectName(card, 0x80, aid, sizeof aid),
                std::string(word) == "9000" ? CKR_OK : CKR_DEVICE_ERROR);
      EXPECT_TRUE(reader.Done()) << reader.Report();
    }
  }
}

}  // namespace
