// The origin rule of the allowed-servers list: page addresses in every
// form a hostile page or a confused parser might use, against keys with
// and without ports and paths; the list read from the machine file; how a
// page is named to the user and kept by the plug-in object.
#include <gtest/gtest.h>

#include <string>

#include "common/net/web_origin.h"
#include "tests/support/support.h"

namespace {

struct Case {
  const char* key;
  const char* address;
  bool allowed;
};

constexpr const char* kBank = "https://bank.example";
constexpr const char* kBankPort = "https://bank.example:8443";
constexpr const char* kIntranet = "http://intranet.example:8080/app/";
constexpr const char* kIntranetNoSlash = "http://intranet.example/app";

constexpr Case kCases[] = {
    // The same origin, however it is written.
    {kBank, "https://bank.example/", true},
    {kBank, "https://bank.example", true},
    {kBank, "https://BANK.Example/sign.html", true},
    {kBank, "HTTPS://bank.example/x", true},
    {kBank, "https://bank.example:443/", true},
    {kBank, "https://bank.example:/", true},
    {kBank, "https://bank.example?q=1", true},
    {kBank, "https://bank.example#top", true},
    {"HTTPS://Upper.Example", "https://upper.example/", true},
    {"https://bank.example:443", "https://bank.example/", true},
    // Userinfo in every form: never the host.
    {kBank, "https://bank.example:1@evil.net/", false},
    {kBank, "https://bank.example@evil.net/", false},
    {kBank, "https://bank.example:443@evil.net/", false},
    {kBank, "https://a@bank.example@evil.net/", false},
    {kBank, "https://user:secret@bank.example/", true},
    {kBank, "https://evil.net/@bank.example", false},
    {kBank, "https://evil.net?@bank.example/", false},
    {kBank, "https://evil.net#@bank.example/", false},
    {kBankPort, "https://x:8443@bank.example/", false},
    // Ports: the key's, or the scheme's default.
    {kBank, "https://bank.example:8443/", false},
    {kBank, "https://bank.example:80/", false},
    {kBank, "http://bank.example/", false},
    {kBankPort, "https://bank.example:8443/x", true},
    {kBankPort, "https://bank.example:08443/x", true},
    {kBankPort, "https://bank.example/", false},
    {kBankPort, "https://bank.example:443/", false},
    {kBank, "https://bank.example:99999/", false},
    {kBank, "https://bank.example:44x/", false},
    // Lookalike hosts: no prefix or suffix match inside a host.
    {kBank, "https://bank.example.evil.net/", false},
    {kBank, "https://bank.examplex/", false},
    {kBank, "https://evilbank.example/", false},
    {kBank, "https://www.bank.example/", false},
    // A trailing dot, a percent escape, a non-ASCII letter: another host.
    {kBank, "https://bank.example./", false},
    {"https://bank.example.", "https://bank.example./", true},
    {"https://bank.example.", "https://bank.example/", false},
    {kBank, "https://bank%2Eexample/", false},
    {kBank, "https://b%61nk.example/", false},
    {kBank, "https://b\xC3\xA4nk.example/", false},
    {"https://b\xC3\xA4nk.example", "https://B\xC3\xA4NK.example/", true},
    {"https://b\xC3\xA4nk.example", "https://B\xC3\x84NK.example/", false},
    {"https://xn--bnk-sna.example", "https://b\xC3\xA4nk.example/", false},
    // What a parser may read differently does not parse.
    {kBank, "https://bank.example\\@evil.net/", false},
    {kBank, " https://bank.example/", false},
    {kBank, "https://bank.example/\t", false},
    {kBank, "https://bank.example/\x7F", false},
    {kBank, "https:bank.example", false},
    {kBank, "https:/bank.example", false},
    {kBank, "https:///bank.example", false},
    {kBank, "https://[::1]/", false},
    {"https://[::1]:8443", "https://[::1]:8443/", true},
    {"https://[::1]:8443", "https://[0:0::1]:8443/", false},
    {kBank, "https://[bank.example]/", false},
    // Relative forms are no page address.
    {kBank, "//bank.example/", false},
    {kBank, "bank.example", false},
    {kBank, "/index.html", false},
    {kBank, "", false},
    {kBank, "file:///bank.example/x", false},
    {kBank, "about:unknown", false},
    // A key that is no absolute address allows nothing.
    {"bank.example", "https://bank.example/", false},
    {"https://", "https://bank.example/", false},
    {"file://", "file:///etc/passwd", false},
    // A key with a path: pages of its origin below that path.
    {kIntranet, "http://intranet.example:8080/app/page.html", true},
    {kIntranet, "http://INTRANET.example:8080/app/page.html", true},
    {"HTTP://Intranet.Example:8080/app/", "http://intranet.example:8080/app/x", true},
    {kIntranet, "http://intranet.example:8080/app/", true},
    {kIntranet, "http://intranet.example:8080/app", false},
    {kIntranet, "http://intranet.example:8080/application", false},
    {kIntranet, "http://intranet.example:8080/app/../admin/", false},
    {kIntranet, "http://intranet.example:8080/app/%2E%2e/admin/", false},
    {kIntranet, "http://intranet.example:8080/app/./x", false},
    {kIntranet, "http://intranet.example/app/page.html", false},
    {kIntranet, "http://x@intranet.example:8080/app/?q=/y", true},
    {kIntranet, "http://intranet.example:8080/x?/app/", false},
    {kIntranetNoSlash, "http://intranet.example/app", true},
    {kIntranetNoSlash, "http://intranet.example/app/x", true},
    {kIntranetNoSlash, "http://intranet.example/app?x", true},
    {kIntranetNoSlash, "http://intranet.example/apple", false},
    {"http://intranet.example/", "http://intranet.example/anything", true},
};

// Page paths below a path key that a server may read as another path: the
// path is compared as written, and what decoding or a path parameter could
// turn into "..", "/" or another escape is refused.
constexpr const char* kApp = "https://host.example/app";
constexpr Case kPathCases[] = {
    {kApp, "https://host.example/app/x", true},
    {kApp, "https://host.example/app", true},
    {kApp, "https://HOST.example/app/x", true},
    {kApp, "https://host.example/app/a%20b", true},
    {kApp, "https://host.example/app/%41", true},
    {kApp, "https://host.example/app/100%25", true},
    {kApp, "https://host.example/app/%25zz", true},
    {kApp, "https://host.example/app/x?a=..;/y", true},
    {kApp, "https://host.example/app/..;/x", false},
    {kApp, "https://host.example/app;jsessionid=1/x", false},
    {kApp, "https://host.example/app/x;", false},
    {kApp, "https://host.example/app/%2e%2e/x", false},
    {kApp, "https://host.example/app/%2E./x", false},
    {kApp, "https://host.example/app/x%2e", false},
    {kApp, "https://host.example/app/%252e%252e/x", false},
    {kApp, "https://host.example/app/%252E%252E/x", false},
    {kApp, "https://host.example/app/%25%32%65%25%32%65/x", false},
    {kApp, "https://host.example/app/%%32%65%%32%65/x", false},
    {kApp, "https://host.example/app/..%2fx", false},
    {kApp, "https://host.example/app/..%2Fx", false},
    {kApp, "https://host.example/app%2f..%2fx", false},
    {kApp, "https://host.example/app/..%5cx", false},
    {kApp, "https://host.example/app/%255cx", false},
    {kApp, "https://host.example/APP/x", false},
    {kApp, "https://host.example/App", false},
    {kApp, "https://host.example/%61pp/x", false},
    // Without a path the key takes every path of its origin as it is.
    {"https://host.example", "https://host.example/app/..;/x", true},
    {"https://host.example/", "https://host.example/APP/%252e", true},
};

TEST(WebOrigin, BelowAPathKeyThePathIsComparedAsWrittenAndAmbiguousPathsAreRefused) {
  for (const Case& c : kPathCases)
    EXPECT_EQ(WebKeyAllows(c.key, c.address), c.allowed) << "key " << c.key << " address " << c.address;
}

TEST(WebOrigin, EachVerdictIsTheOriginRules) {
  static_assert(sizeof kCases / sizeof kCases[0] >= 25);
  for (const Case& c : kCases)
    EXPECT_EQ(WebKeyAllows(c.key, c.address), c.allowed) << "key " << c.key << " address " << c.address;
}

TEST(WebOrigin, TheListIsTheMachineFilesNonZeroKeysOfAtMost63Characters) {
  testsupport::TempTree tree;
  const std::string longKey = "https://" + std::string(52, 'a') + ".example";  // 68 characters
  testsupport::WriteConfigFile(true,
                               "[AllowedServers]\nhttps://bank.example=1\nhttps://zero.example=0\n"
                               "https://port.example:8443=1\n" +
                                   longKey + "=1\n" + longKey.substr(0, 63) + "x=1\n");
  testsupport::WriteConfigFile(false, "[AllowedServers]\nhttps://user.example=1\nhttps://zero.example=1\n");
  const struct {
    std::string address;
    bool allowed;
  } cases[] = {
      {"https://bank.example/page", true},
      {"https://bank.example:1@evil.net/", false},
      {"https://zero.example/", false},
      {"https://user.example/", false},
      {"https://port.example:8443/", true},
      {"https://port.example/", false},
      {longKey + "/", false},
      {longKey.substr(0, 63) + "/", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebAllowedServer(c.address), c.allowed) << c.address;
}

TEST(WebOrigin, DataAddressesOfThePagesOriginOrOfTheListAreFetched) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true, "[AllowedServers]\nhttps://trusted.example=1\n");
  const char* page = "https://shop.example/a/page.html";
  const struct {
    const char* page;
    const char* address;
    bool allowed;
    const char* why;  // a part of the reason, for a refused one
  } cases[] = {
      {page, "data.bin", true, ""},
      {page, "../b/data.bin", true, ""},
      {page, "?x=1", true, ""},
      {page, "https://SHOP.example:443/x", true, ""},
      {page, "//shop.example/x", true, ""},
      {page, "//other.example/x", false, "https://other.example is not the page's (https://shop.example)"},
      {page, "https://trusted.example/x", true, ""},
      {page, "https://trusted.example:1@intranet.corp/payroll.txt", false, "https://intranet.corp"},
      {page, "https://shop.example:8443/x", false, "https://shop.example:8443"},
      {page, "https:intranet.corp/x", false, "does not parse"},
      {page, "ht%tp://x/", false, "does not parse"},
      {page, "https://shop.example\\@intranet.corp/", false, "backslash"},
      {page, "data .bin", false, "blank"},
      {"about:unknown", "https://shop.example/x", false, "(none)"},
      {"about:unknown", "//shop.example/x", false, "no origin"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(WebFetchAllowed(c.page, c.address, &why), c.allowed) << c.address;
    if (!c.allowed) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.address << ": " << why;
    }
  }
}

TEST(WebOrigin, APageIsNamedByItsOriginAndKeptWithoutUserinfoQueryAndFragment) {
  const struct {
    const char* address;
    const char* shown;
    const char* kept;
  } cases[] = {
      {"https://bank.example:1@evil.net/x?y#z", "https://evil.net", "https://evil.net/x"},
      {"HTTPS://User:Secret@Bank.Example:443/a/b?q#f", "https://bank.example", "https://bank.example/a/b"},
      {"https://b\xC3\xA4nk.example:8443", "https://b%C3%A4nk.example:8443",
       "https://b\xC3\xA4nk.example:8443/"},
      {"http://[::1]:80/", "http://[::1]", "http://[::1]/"},
      {"about:unknown", "about:unknown", "about:unknown"},
      {"file:///home/u/page.html", "file:///home/u/page.html", "file:///home/u/page.html"},
      {"https://bank.example\\@evil\n.net", "https://bank.example?@evil?.net",
       "https://bank.example\\@evil\n.net"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebShownAddress(c.address), c.shown) << c.address;
    EXPECT_EQ(WebPageAddress(c.address), c.kept) << c.address;
  }
}

}  // namespace
