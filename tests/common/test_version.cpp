// Versions as four numbers: the texts read (dotted and eight digits, and
// what is refused), the order field by field, the text written back, and
// the version of a file's record.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/base/resource.h"
#include "common/base/version.h"
#include "platform/resources.h"
#include "tests/support/support.h"

namespace {

using Fields = std::array<uint16_t, 4>;

// Eight digits are read as two per field, so "02030105" gives 2, 3, 1, 5. Dotted text takes two to
// four fields, and those left out become 0: "2.3.1" gives 2, 3, 1, 0. A run of seven or nine
// digits fits neither form. A field above 65535 has its own result, even when it has too many
// digits for a 64-bit number.
TEST(Version, TextsAreReadAsFourNumbersOrRefusedWithTheReason) {
  const struct {
    const char* text;
    VersionParse result;
    Fields fields;  // when read
  } cases[] = {
      {"02030105", VersionParse::kOk, {2, 3, 1, 5}},
      {"00000000", VersionParse::kOk, {0, 0, 0, 0}},
      {"99999999", VersionParse::kOk, {99, 99, 99, 99}},
      {"2.3.1.100", VersionParse::kOk, {2, 3, 1, 100}},
      {"2.3.1.5", VersionParse::kOk, {2, 3, 1, 5}},
      {"02.03.01.05", VersionParse::kOk, {2, 3, 1, 5}},
      {"2.3.1", VersionParse::kOk, {2, 3, 1, 0}},
      {"1.0", VersionParse::kOk, {1, 0, 0, 0}},
      {"65535.65535.65535.65535", VersionParse::kOk, {65535, 65535, 65535, 65535}},
      {"2.3.1.65536", VersionParse::kOutOfRange, {}},
      {"70000.1", VersionParse::kOutOfRange, {}},
      {"2.3.1.99999999999999999999", VersionParse::kOutOfRange, {}},
      {"", VersionParse::kEmpty, {}},
      {"2", VersionParse::kMalformed, {}},
      {"0203010", VersionParse::kMalformed, {}},
      {"020301051", VersionParse::kMalformed, {}},
      {"0203O105", VersionParse::kMalformed, {}},
      {"2.3.1.4.5", VersionParse::kMalformed, {}},
      {"2..1", VersionParse::kMalformed, {}},
      {".2.3", VersionParse::kMalformed, {}},
      {"2.3.", VersionParse::kMalformed, {}},
      {"2.3.1.x", VersionParse::kMalformed, {}},
      {"-2.3", VersionParse::kMalformed, {}},
      {"+2.3", VersionParse::kMalformed, {}},
      {" 2.3", VersionParse::kMalformed, {}},
      {"2.3 ", VersionParse::kMalformed, {}},
      {"2,3,1,5", VersionParse::kMalformed, {}},
      {"02030105 (beta)", VersionParse::kMalformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VersionNumber version;
    // Seeded with values no row expects, so a refusal that left the version untouched would fail:
    // refused rows expect four zeros.
    version.fields = {7, 7, 7, 7};
    // Without a third argument the whole text has to be the version, which is why blanks at either
    // end and a trailing "(beta)" are refused here.
    EXPECT_EQ(VersionFromText(c.text, &version), c.result);
    EXPECT_EQ(version.fields, c.fields) << "nothing is left of a refused text";
  }
  EXPECT_STREQ(VersionParseProblem(VersionParse::kOutOfRange), "a field above 65535");
  EXPECT_STREQ(VersionParseProblem(VersionParse::kEmpty), "no version");
  EXPECT_STREQ(VersionParseProblem(VersionParse::kMalformed),
               "not a version of two to four numbers with dots or of eight digits");
  // With room for the rest, the version ends at the first blank.
  VersionNumber version;
  std::string_view rest;
  EXPECT_EQ(VersionFromText("02030105 (beta)", &version, &rest), VersionParse::kOk);
  EXPECT_EQ(version.fields, (Fields{2, 3, 1, 5}));
  EXPECT_EQ(rest, " (beta)");
  // The rest is set again on each read: it still holds " (beta)" from the call before and has to
  // come back empty.
  EXPECT_EQ(VersionFromText("2.3.1.100", &version, &rest), VersionParse::kOk);
  EXPECT_EQ(rest, "");
  // The version would end at the very first character, so there is none, and the result is kEmpty.
  // The table's " 2.3", read without room for a rest, is kMalformed instead.
  EXPECT_EQ(VersionFromText(" (beta)", &version, &rest), VersionParse::kEmpty);
}

TEST(Version, VersionsCompareFieldByFieldAsNumbers) {
  const struct {
    const char* a;
    const char* b;
    // Exactly -1, 0 or 1, since the result is compared for equality and not only by its sign.
    int order;
  } cases[] = {
      {"2.3.1.100", "2.3.1.99", 1},  {"2.3.1.100", "2.3.1.5", 1},  {"2.3.1.3", "2.3.1.100", -1},
      {"2.3.1.100", "2.3.1.100", 0}, {"02030105", "2.3.1.5", 0},   {"02030200", "2.3.1.100", 1},
      {"1.0", "01000000", 0},        {"3.0", "2.99.99.99", 1},     {"2.3.1.65535", "2.3.2.0", -1},
      {"0.9", "02030105", -1},       {"02030104", "02030105", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " against " + c.b);
    VersionNumber a, b;
    ASSERT_EQ(VersionFromText(c.a, &a), VersionParse::kOk);
    ASSERT_EQ(VersionFromText(c.b, &b), VersionParse::kOk);
    EXPECT_EQ(VersionCompare(a, b), c.order);
    // Swapping the sides has to flip the sign, and equal versions have to stay at 0.
    EXPECT_EQ(VersionCompare(b, a), -c.order);
  }
}

TEST(Version, TheTextWrittenReadsBackAsTheSameVersion) {
  const struct {
    Fields fields;
    const char* text;
  } cases[] = {
      {{2, 3, 1, 5}, "02030105"},     {{0, 0, 0, 0}, "00000000"},
      {{99, 99, 99, 99}, "99999999"}, {{2, 3, 1, 100}, "2.3.1.100"},
      {{100, 0, 0, 0}, "100.0.0.0"},  {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VersionNumber version;
    version.fields = c.fields;
    EXPECT_EQ(VersionToText(version), c.text);
    VersionNumber read;
    ASSERT_EQ(VersionFromText(VersionToText(version), &read), VersionParse::kOk);
    EXPECT_EQ(read.fields, c.fields);
  }
}

TEST(Version, TextsWithASpecialBuildOrderByTheNumbersThenTheRest) {
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"02030105 (beta)", "02030105", 1},
      {"2.3.1.100 (beta)", "2.3.1.100 (beta)", 0},
      {"2.3.1.100", "02030199 (beta)", 1},
      {"02030105", "2.3.1.5", 0},
      {"", "02030105", std::nullopt},
      {"02030105", "2.3.1.70000", std::nullopt},
      {"not a version", "02030105", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionCompareTexts(c.a, c.b), c.order) << c.a << " against " << c.b;
  }
}

TEST(Version, AFilesVersionComesFromItsRecordWhole) {
  testsupport::TempTree tree;
  const std::string file = tree.Path("lib.so");
  testsupport::WriteFile(file, "image");
  // Before a record is added, the text is empty and the read fails, so the later results can only
  // come from the record.
  EXPECT_EQ(VersionTextOfFile(file.c_str(), true), "");
  VersionNumber version;
  EXPECT_FALSE(VersionOfFile(file.c_str(), &version));
  // The file and product versions differ on purpose: reading the wrong line would give 2.3.0.0.
  const std::string record =
      "FILEVERSION 2.3.1.100\nPRODUCTVERSION 2.3.0.0\nTRANSLATION 0409 04E4\nVALUE SpecialBuild=beta\n";
  ASSERT_TRUE(HelperUpdateResource(file.c_str(), platform::kResourceVersion, 1, record.data(), record.size(),
                                   platform::kLanguageNeutral));
  ASSERT_TRUE(VersionOfFile(file.c_str(), &version));
  EXPECT_EQ(version.fields, (Fields{2, 3, 1, 100}));
  // The flag decides whether the special build follows in parentheses; the shown text further down
  // leaves it out.
  EXPECT_EQ(VersionTextOfFile(file.c_str(), false), "2.3.1.100");
  EXPECT_EQ(VersionTextOfFile(file.c_str(), true), "2.3.1.100 (beta)");
  EXPECT_EQ(VersionShownTextOfFile(file.c_str()), "2.3.1.100");
  // As people read it: trailing ".0" fields go while longer than four.
  for (const auto& [written, shown] : {std::pair{"2.1.0.0", "2.1"}, std::pair{"2.3.100.0", "2.3.100"},
                                       std::pair{"1.0.0.0", "1.0"}, std::pair{"100.0.0.0", "100"}}) {
    const std::string other =
        std::string("FILEVERSION ") + written + "\nPRODUCTVERSION 1.0.0.0\nTRANSLATION 0409 04E4\n";
    ASSERT_TRUE(HelperUpdateResource(file.c_str(), platform::kResourceVersion, 1, other.data(), other.size(),
                                     platform::kLanguageNeutral));
    EXPECT_EQ(VersionShownTextOfFile(file.c_str()), shown) << written;
  }
}

}  // namespace
