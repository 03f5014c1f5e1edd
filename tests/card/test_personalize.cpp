// Personalisation from the machine configuration: file specifications
// parsed, the section walked in file order with its switches and
// redirections, the card's create calls, and a trace without the secrets
// of security files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/profile.h"
#include "tests/card/pkcs15_describe.h"
#include "tests/support/support.h"

using pkcs15test::Hex;

namespace {

// Runs personalisation against a card that writes down what it is asked to do, so the tests can
// compare whole sequences of card calls as text. A test hands a configuration text to the fixture,
// which writes it to the configuration file and lets a fresh CProfile walk one section of it. The
// profile's calls land in the recording card's list, in order, with paths, access bytes and data
// as lowercase hex. The parser for single file specifications is also tested alone, without a
// card.
std::string Access(const uint8_t access[kFileAccessCount]) { return Hex(DerValue{access, kFileAccessCount}); }

// The hex is lowercase, so a path given as 3F0050154401 reads 3f0050154401 in the recorded calls
// and in failAt.
std::string PathText(const CardPath& path) { return Hex(DerValue{path.bytes(), path.size()}); }

// A card that records what it is asked to create.
class CCreatingCard : public CCard {
 public:
  CCreatingCard() : CCard(nullptr) {}
  std::vector<std::string> calls;
  // Matched against the path as PathText writes it, so it has to be lowercase hex without
  // separators.
  std::string failAt;  // a path whose creation fails

  // The blob is the DF's name here, but the file's contents in the two methods below. The PIN
  // record is left out of the recorded line.
  CK_RV CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount], PinRecord&,
                 const CardPath& path) override {
    return Record("DF", size, name, access, path, nullptr);
  }
  CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount], PinRecord&,
                 const CardPath& path) override {
    return Record("EF", size, contents, access, path, nullptr);
  }
  // The one create call that carries a PUK. A null puk adds nothing to the line, so a security
  // file without one reads like the other kinds.
  CK_RV CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount], PinRecord&,
                  const CardPath& path, const char* puk) override {
    return Record("SEC", size, contents, access, path, puk);
  }
  CK_RV DeleteAllFiles(PinRecord&) override {
    calls.push_back("erase");
    return CKR_OK;
  }
  CK_RV Select(const CardPath& path) override {
    calls.push_back("select " + PathText(path));
    return CKR_OK;
  }
  // Records the PIN by its bit in decimal: the security officer's bit, 80 in the access bytes,
  // shows as "verify 128".
  CK_RV VerifyPin(PinRecord& pin) override {
    calls.push_back("verify " + std::to_string(pin.pinBit));
    return CKR_OK;
  }

 private:
  // Builds "kind path size access data". With no data the line still ends in the space before it,
  // which the expected texts must repeat.
  CK_RV Record(const char* kind, uint32_t size, const DataBlob& data, const uint8_t access[kFileAccessCount],
               const CardPath& path, const char* puk) {
    std::string call = std::string(kind) + " " + PathText(path) + " " + std::to_string(size) + " " +
                       Access(access) + " " + Hex(DerValue{data.data, data.count});
    if (puk != nullptr) call += std::string(" puk=") + puk;
    // Recorded before the failure is decided, so a creation that fails is still in the list, as
    // its last entry if the walk stops there.
    calls.push_back(call);
    return PathText(path) == failAt ? CKR_DEVICE_ERROR : CKR_OK;
  }
};

struct FileSpecCase {
  const char* key;
  const char* value;
  uint32_t type;
  uint32_t size;
  const char* access;
  const char* data;
  const char* path;
};

TEST(ParseFileSpec, FieldsTypesSizesAndAccessConditions) {
  // ALW gives ff and NEV 00, and alternatives are joined by OR: PIN1|SO is 01|80 = 81. Which byte
  // a condition lands in depends on the file type: the third one fills the third byte for an EF
  // but the fourth for a DF. "auto" is size 0, "all" is 0xFFFFFFFF, and "12x" stops at the x. An
  // unknown type such as XX is no error: it returns CKR_OK with kFileTypeNone.
  const FileSpecCase cases[] = {
      {"3f005015", "DF:auto:SO:PIN1|SO:ALW:NEV", kFileTypeDF, 0, "808100ff00", "", "3f005015"},
      {"3f005015", "EF:all:ALW:SO:PIN2:NEV:0x0102", kFileTypeEF, 0xFFFFFFFF, "ff80020000", "0102", "3f005015"},
      {"3F0050154401", "sec:100:SO:SO:PIN1:NEV:0a0B", kFileTypeSec, 100, "8080010000", "0a0b", "3f0050154401"},
      {"3f000001", "KEY:12x:PIN4:PIN3:ALW|PIN1:SO", kFileTypeKey, 12, "0804ff0080", "", "3f000001"},
      {"3f00", "XX", kFileTypeNone, 0, "0000000000", "", "3f00"},
  };
  CProfile profile(nullptr, nullptr);
  for (const FileSpecCase& c : cases) {
    CardPath path;
    // Starting values that no case expects, so an output the parser left unset would show, also
    // for the XX line.
    uint32_t type = 99;
    uint32_t size = 99;
    uint8_t access[kFileAccessCount] = {1, 1, 1, 1, 1};
    CBuffer data;
    ASSERT_EQ(profile.ParseFileSpec(c.key, c.value, path, &type, &size, access, data), CKR_OK) << c.value;
    EXPECT_EQ(type, c.type) << c.value;
    EXPECT_EQ(size, c.size) << c.value;
    EXPECT_EQ(Access(access), c.access) << c.value;
    EXPECT_EQ(Hex(DerValue{data.GetData(), data.GetLength()}), c.data) << c.value;
    EXPECT_EQ(PathText(path), c.path) << c.value;
  }
}

class Personalize : public ::testing::Test {
 protected:
  // The card belongs to the fixture, so calls add up when a test runs more than one section.
  CK_RV Run(const std::string& config, const char* section) {
    testsupport::WriteConfigFile(true, config);
    CProfile profile(&card_, nullptr);
    PinRecord so;
    so.pinBit = kPinBitSo;
    // The blob needs writable bytes and points into this string, which therefore has to live until
    // Personalize returns. The count leaves out the terminating null.
    std::string name(section);
    DataBlob blob{static_cast<uint32_t>(name.size()), reinterpret_cast<uint8_t*>(name.data())};
    return profile.Personalize(so, blob);
  }
  testsupport::TempTree tree_;
  CCreatingCard card_;
};

// The order of the lines is what is tested. Redirect stands before the card's own files, so Base's
// DF is created first. Label is not a file path and causes no call. Puk comes after its security
// file and still has to reach that file's create call.
constexpr char kConfig[] =
    "[Base]\n"
    "3f005015=DF:auto:SO:SO:ALW:NEV\n"
    "[Card]\n"
    "Erase=1\n"
    "Redirect=Base\n"
    "SimpleErase=1\n"
    "3f0050154401=EF:64:ALW:SO:PIN1:NEV:0x3000\n"
    "Label=Not a file\n"
    "3f0050150001=SEC:16:SO:SO:NEV:NEV:0x31323334\n"
    "Puk=87654321\n"
    "3f0050154402=EF:auto:ALW:PIN1:PIN1:NEV\n";

TEST_F(Personalize, WalksTheSectionInFileOrder) {
  ASSERT_EQ(Run(kConfig, "Card"), CKR_OK);
  // The EF and SEC lines, which follow SimpleErase=1, end in ff, where the parser alone gives 00
  // for the same kind of specification. After the security file, the DF is selected and the PIN
  // verified before the next file is created.
  const std::vector<std::string> expected = {
      "erase",
      "DF 3f005015 0 808000ff00 ",
      "EF 3f0050154401 64 ff800100ff 3000",
      "SEC 3f0050150001 16 80800000ff 31323334 puk=87654321",
      "select 3f005015",
      "verify 128",
      "EF 3f0050154402 0 ff010100ff ",
  };
  EXPECT_EQ(card_.calls, expected);
}

TEST_F(Personalize, TheTraceShowsNoSecurityFileData) {
  const std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  ASSERT_EQ(Run(kConfig, "Card"), CKR_OK);
  // Ends tracing to the file before it is read back.
  TraceSetFile(nullptr);
  const std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("Profile - Create file '3f0050150001=SEC:16:SO:SO:NEV:NEV:<4 bytes>'"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("31323334"), std::string::npos) << text;
  EXPECT_EQ(text.find("87654321"), std::string::npos) << text;
  // An ordinary file keeps its data in the trace; the replacement by a byte count is for security
  // files.
  EXPECT_NE(text.find("3f0050154401=EF:64:ALW:SO:PIN1:NEV:0x3000"), std::string::npos) << text;
}

TEST_F(Personalize, AFailureEndsTheSectionWithItsResult) {
  card_.failAt = "3f0050154401";
  EXPECT_EQ(Run(kConfig, "Card"), CKR_DEVICE_ERROR);
  ASSERT_FALSE(card_.calls.empty());
  // rfind with position 0 tests for a prefix. The security file after the failed one must not have
  // been tried.
  EXPECT_EQ(card_.calls.back().rfind("EF 3f0050154401", 0), 0u) << "nothing after the failed file";
}

TEST_F(Personalize, MissingSectionsAndRedirectCyclesFail) {
  EXPECT_EQ(Run(kConfig, "Nowhere"), CKR_DEVICE_ERROR);
  // A leads to B and B back to A. The DF line in B stands after the redirection that closes the
  // circle, so it is not reached and no file is created.
  EXPECT_EQ(Run("[A]\nRedirect=B\n[B]\nRedirect=A\n3f00=DF:auto:SO:SO:SO:SO\n", "A"), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(card_.calls.empty());
  // A redirection to a missing section ends the section that names it.
  EXPECT_EQ(Run("[A]\nRedirect=Gone\n3f00=DF:auto:SO:SO:SO:SO\n", "A"), CKR_DEVICE_ERROR);
  EXPECT_TRUE(card_.calls.empty());
}

}  // namespace
