// The signer in process over the suite's test module, where no token key
// is needed: flag values, the data properties and their decoding, the
// key-usage filter, what the commands answer without what they need, and
// the addresses a page may have fetched. The signatures themselves are
// checked by openssl in check_plg_signer.py.
#include <cstring>
#include <string>
#include <vector>

#include "main/plg/plg.h"
#include "main/plg/plg_codec.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;

class SignerTest : public CMainTest {
 protected:
  void SetUp() override {
    CMainTest::SetUp();
    // One server is listed with 1 and one with 0, so the address test can tell an allowed entry
    // from one that is merely present. The servers must be in place before a test makes its CPlg.
    UseModule(maintest::kTwoTokens, "[AllowedServers]\nhttps://trusted.example=1\nhttps://off.example=0\n");
  }
};

// Builds the string from the range and not from a pointer, so a zero byte in the data would not
// cut it short.
std::string Bytes(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

// The whole value is compared without regard to case, and it is neither trimmed nor read as a
// number: " 1" and "11" both clear the flag.
TEST_F(SignerTest, FlagValuesSetWithOneTrueOrYesAndClearWithAnythingElse) {
  const struct {
    const char* value;
    bool set;
  } cases[] = {{"1", true},  {"true", true}, {"TRUE", true}, {"Yes", true}, {"yes", true}, {"on", false},
               {"0", false}, {"", false},    {"11", false},  {" 1", false}, {"y", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PlgFlagValue(c.value), c.set) << c.value;
    CPlg plg;
    plg.SetProperty("MIME", c.value);
    // Tests only the MIME bit, because URLEncode is set from the start and the flags as a whole
    // are not zero.
    EXPECT_EQ((plg.Signer().Flags() & kSignerMime) != 0, c.set) << c.value;
    plg.Finalize();
  }
}

// Base64 and WSXBase64 share one bit. Exportable is not a flag of the signer, so its bit is 0 and
// both settings must leave the flags as they were.
TEST_F(SignerTest, EachFlagNameSetsItsBitAndOnlyUrlEncodeIsSetAtFirst) {
  const struct {
    const char* name;
    uint32_t bit;
  } cases[] = {
      {"Base64", kSignerBase64},
      {"WSXBase64", kSignerBase64},
      {"URLEncode", kSignerUrlEncode},
      {"IncludeRootCaCert", kSignerIncludeRootCaCert},
      {"IncludeCaCert", kSignerIncludeCaCert},
      {"Authentication", kSignerAuthentication},
      {"Detached", kSignerDetached},
      {"other", kSignerOther},
      {"AllowExternalCert", kSignerAllowExternalCert},
      {"MIME", kSignerMime},
      {"Exportable", 0},
  };
  for (const auto& c : cases) {
    CPlg plg;
    EXPECT_EQ(plg.Signer().Flags(), kSignerUrlEncode);
    plg.SetProperty(c.name, "0");
    // For URLEncode this expects no flags at all; for the other names clearing a bit that was not
    // set must change nothing.
    EXPECT_EQ(plg.Signer().Flags(), kSignerUrlEncode & ~c.bit) << c.name;
    plg.SetProperty(c.name, "1");
    EXPECT_EQ(plg.Signer().Flags(), kSignerUrlEncode | c.bit) << c.name;
    plg.Clear();
    EXPECT_EQ(plg.Signer().Flags(), kSignerUrlEncode) << c.name;
    plg.Finalize();
  }
}

// DataToBeSigned is percent-decoded: "+" and "%20" become spaces, "%41" becomes "A", and "%2z"
// stays as it is because it is not a hex pair. Data takes base64, either bare, between BEGIN and
// END lines, or as a MIME body that says it is base64. A MIME body with another encoding gives no
// data.
TEST_F(SignerTest, TheDataPropertiesDecodeAsTheirFormsSay) {
  const struct {
    const char* name;
    const char* value;
    std::string data;
  } cases[] = {
      {"DataToBeSigned", "a+b%20c%2z%41%e4", std::string("a b c%2zA\xe4")},
      {"datatobesigned", "Gr%C3%BC%C3%9Fe",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      {"Data", "aGVsbG8=", "hello"},
      {"Data", "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n", "hello"},
      {"Data",
       "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment;\r\n\tfilename=\"in.txt\"\r\n\r\naGVsbG8=\r\n",
       "hello"},
      {"Data", "mime-version: 1.0\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain", ""},
      {"Data", "!!!", ""},
      {"Data", "", ""},
  };
  for (const auto& c : cases) {
    CPlg plg;
    // Puts data in first, so that the cases expecting nothing show that a text which fails to
    // decode, or is empty, removes the earlier data.
    plg.SetProperty("DataToBeSigned", "old");
    plg.SetProperty(c.name, c.value);
    EXPECT_EQ(Bytes(plg.Signer().Data()), c.data) << c.name << " " << c.value;
    plg.Finalize();
  }
}

// The filter is one byte, so 300 is cut to 300 - 256 = 44, and a value that is no number gives 0.
// KeyUsage2 sets it as well, although the number names a key position. The shorter "KeyUsag" does
// not match and leaves 0xFF.
TEST_F(SignerTest, TheKeyUsageFilterTakesKeyUsageAndNamesThatBeginWithIt) {
  const struct {
    const char* name;
    const char* value;
    uint8_t filter;
  } cases[] = {{"KeyUsage", "64", 64},  {"keyusage", "128", 128}, {"KeyUsage2", "32", 32},
               {"KeyUsage", "300", 44}, {"KeyUsage", "x", 0},     {"KeyUsag", "1", 0xFF}};
  for (const auto& c : cases) {
    CPlg plg;
    plg.SetProperty(c.name, c.value);
    EXPECT_EQ(plg.Signer().KeyUsageFilter(), c.filter) << c.name << "=" << c.value;
    plg.Reset();
    EXPECT_EQ(plg.Signer().KeyUsageFilter(), 0xFF) << "reset";
    plg.Finalize();
  }
}

// The order of the checks shows in the results: with data present, a bad version answers 4 before
// the missing certificate can answer 2. Command names are matched without regard to case, as
// "sign" shows.
TEST_F(SignerTest, CommandsWithoutWhatTheyNeedAnswerTheirCodes) {
  const struct {
    const char* script;  // name=value lines
    const char* command;
    int32_t result;
    const char* trace;
  } cases[] = {
      {"", "Sign", 5, "PlgSigner - No data"},
      {"ExpectedVersion=99999999\nDataToBeSigned=x\n", "Sign", 4, "PlgSigner - Bad version"},
      {"DataToBeSigned=x\n", "sign", 2, "PlgSigner - No certificate"},
      {"", "Verify", 6, "PlgSigner - No data"},
      {"Data=aGVsbG8=\nDetached=1\n", "Verify", 6, "PlgSigner - No supported yet"},
      {"Data=aGVsbG8=\n", "Verify", 1627, "PlgSigner - Failed to verify signature"},
      {"", "Encrypt", 6, "PlgSigner - No data"},
      {"Data=aGVsbG8=\n", "Encrypt", 6, "PlgSigner - No encryption algorithm"},
      {"Data=aGVsbG8=\nAlgorithm=1.2.840.113549.3.7\n", "Encrypt", 6, "PlgSigner - No certificate"},
      {"", "Decrypt", 6, "PlgSigner - No data"},
      {"Data=aGVsbG8=\n", "Decrypt", 6, "PlgSigner - Failed to decrypt message"},
  };
  for (const auto& c : cases) {
    // Removes the trace of the case before, since several cases expect the same line, such as
    // "PlgSigner - No data".
    std::filesystem::remove(trace_);
    CPlg plg;
    std::istringstream lines(c.script);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first equals sign only, so "Data=aGVsbG8=" keeps the padding at the end of
      // its value. A script line must contain one.
      const size_t equals = line.find('=');
      plg.SetProperty(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str());
    }
    EXPECT_EQ(plg.Invoke(c.command), c.result) << c.script << c.command;
    EXPECT_FALSE(TraceLines(c.trace).empty()) << c.trace;
    EXPECT_EQ(plg.GetProperty("Signature"), nullptr);
    // Null and not an empty text, even in the cases that set Data: the property does not give the
    // input back, and a failed command leaves no result to read.
    EXPECT_EQ(plg.GetProperty("Data"), nullptr);
    plg.Finalize();
  }
}

// An origin is scheme, host and port. The host's case and user names are ignored, and a missing
// port equals the scheme's default, 443 or 80. Relative addresses stay on the page's host, but
// "//" and "/\" lead to another one, even after a space. "c:" counts as a scheme of its own. A
// page that itself comes from an allowed server may fetch from elsewhere, and so may an object
// without a page address.
TEST_F(SignerTest, APageHasDataFetchedFromItsOwnOriginOrAnAllowedServerOnly) {
  const struct {
    const char* page;  // null: no page address
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.example/a/page", "https://shop.example/data", true},
      {"https://shop.example/a/page", "https://Shop.Example:443/data", true},
      {"http://shop.example/page", "http://shop.example:80/data", true},
      {"https://shop.example/page", "http://shop.example/data", false},
      {"https://shop.example/page", "https://shop.example:444/data", false},
      {"https://shop.example/page", "https://shop.example.evil.net/data", false},
      {"https://shop.example/page", "https://shop.example@evil.net/data", false},
      {"https://user@shop.example/page", "https://shop.example/data", true},
      {"https://shop.example/page", "data.bin", true},
      {"https://shop.example/page", "/data.bin?x=1", true},
      {"https://shop.example/page", "//evil.net/data", false},
      {"https://shop.example/page", "/\\evil.net/data", false},
      {"https://shop.example/page", " //evil.net/data", false},
      {"https://shop.example/page", "c:\\data.bin", false},
      {"https://shop.example/page", "file:///etc/passwd", false},
      {"https://shop.example/page", "https://trusted.example/data", true},
      {"https://shop.example/page", "https://trusted.example.evil.net/data", false},
      {"https://shop.example/page", "https://off.example/data", false},
      {"https://trusted.example/page", "https://anywhere.example/data", true},
      {"file:///home/u/page.html", "file:///etc/passwd", true},
      {nullptr, "file:///etc/passwd", true},
  };
  for (const auto& c : cases) {
    CPlg plg;
    // Left unset for the null case, which stands for a host that gave no page address and is
    // therefore not limited to an origin.
    if (c.page != nullptr) plg.SetProperty("Server", c.page);
    EXPECT_EQ(plg.FetchAllowed(c.url), c.allowed) << (c.page != nullptr ? c.page : "(none)") << " " << c.url;
    plg.Finalize();
  }
}

}  // namespace
