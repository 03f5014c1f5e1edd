// The certificate search's core against a private slapd on 127.0.0.1
// loaded by ldapadd: the rows of simple and advanced searches, duplicates by
// e-mail address, the limit, typed filter characters that must not change
// the filter, sorting, the Installed column, and the directory entries of
// the machine file. Certificates are made by openssl (faketime for an
// expired one); ldapsearch cross-checks the escaped filters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/search/search_cert.h"
#include "common/base/config.h"
#include "common/capi/cert_store.h"
#include "common/net/ldap.h"
#include "tests/admin/search/search_fixture.h"
#include "tests/net/net_peer.h"
#include "tests/support/support.h"

namespace {

using searchtest::theDirectory;
using nettest::Shell;
using testsupport::ReadFile;
using testsupport::WriteFile;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new searchtest::SlapdEnvironment);

struct Feed {
  CSearchResults* results;
  bool simple;
  std::vector<int> answers;
};

int FeedRow(void* context, const char* text, const uint8_t* der, size_t length) {
  auto* feed = static_cast<Feed*>(context);
  if (text == nullptr || der == nullptr) return 0;
  feed->answers.push_back(feed->results->AddResultRow(text, der, length, feed->simple) ? 1 : 0);
  return feed->answers.back();
}

// One search as the search thread runs it, the rows fed straight in.
Feed Search(CSearchResults& results, const std::string& filter, bool simple) {
  Feed feed{&results, simple, {}};
  LdapConnection* connection = LdapOpen(theDirectory->slapd->Address().c_str());
  EXPECT_NE(connection, nullptr);
  LdapSearchCertificates(connection, "dc=test", filter.c_str(), FeedRow, &feed);
  LdapClose(connection);
  return feed;
}

std::vector<std::string> Column(const CSearchResults& results, int column) {
  std::vector<std::string> texts;
  for (const SearchRow& row : results.Rows())
    texts.push_back(column == 0 ? row.name : column == 1 ? row.mail : row.installed);
  return texts;
}

// What ldapsearch finds for the filter: the number of entries.
int LdapsearchCount(const std::string& filter) {
  const std::string out = theDirectory->dir + "/count.txt";
  WriteFile(theDirectory->dir + "/filter.txt", filter);
  Shell("ldapsearch -x -LLL -H " + theDirectory->slapd->Address() + " -b dc=test \"$(cat " + theDirectory->dir +
        "/filter.txt)\" dn > " + out + " 2>&1");
  const std::string text = ReadFile(out);
  int count = 0;
  for (size_t at = text.find("dn: "); at != std::string::npos; at = text.find("dn: ", at + 1)) ++count;
  return count;
}

TEST(SearchFilterTest, TypedTextIsEscapedExceptWildcards) {
  struct Case {
    const char* name;
    const char* mail;
    const char* filter;
  } cases[] = {
      {"alice", "", "(cn=*alice*)"},
      {"alice", "bob@test", "(mail=*bob@test*)"},  // the address alone when both are typed
      {"", "", ""},
      {"(", "", "(cn=*\\28*)"},
      {"*)(", "", "(cn=**\\29\\28*)"},
      {"a\\b", "", "(cn=*a\\5cb*)"},
      {"", "x)(cn=*", "(mail=*x\\29\\28cn=**)"},
      {"a*e", "", "(cn=*a*e*)"},
  };
  for (const Case& c : cases) EXPECT_EQ(SearchBuildFilter(true, c.name, c.mail, "ignored"), c.filter) << c.name;
  // Advanced mode takes the filter as typed.
  EXPECT_EQ(SearchBuildFilter(false, "a", "b", "(|(cn=a)(mail=b))"), "(|(cn=a)(mail=b))");
  EXPECT_EQ(SearchBuildFilter(true, std::string(400, 'x'), "", "").size(), 255u);
  EXPECT_TRUE(SearchIsTemplate("(serialNumber=<cardserialnumber>)"));
  EXPECT_FALSE(SearchIsTemplate("(cn=x)"));
}

TEST(SearchFilterTest, RemoveChars) {
  char text[] = " 12 34;a b; ";
  SearchRemoveChars(text, " ");
  EXPECT_STREQ(text, "1234;ab;");
  SearchRemoveChars(text, ";4");
  EXPECT_STREQ(text, "123ab");
}

TEST(SearchResultsTest, SimpleModeRowsKeepTheLongerValidDuplicate) {
  testsupport::TempTree tree;
  CSearchResults results;
  Feed feed = Search(results, SearchBuildFilter(true, "", "@test", ""), true);
  // gina's certificate has expired.
  EXPECT_EQ(Column(results, 0), (std::vector<std::string>{"alice", "Bob Builder", "carol1", "dave2"}));
  EXPECT_EQ(Column(results, 1), (std::vector<std::string>{"alice@test", "bob@test", "carol@test", "Dave@test"}));
  EXPECT_EQ(results.Found(), 4);
  for (int answer : feed.answers) EXPECT_EQ(answer, 1);
  EXPECT_EQ(LdapsearchCount("(mail=*@test*)"), 7);

  // A name alone; both typed: the address alone.
  CSearchResults byName;
  Search(byName, SearchBuildFilter(true, "Bob", "", ""), true);
  EXPECT_EQ(Column(byName, 0), (std::vector<std::string>{"Bob Builder"}));
  CSearchResults both;
  Search(both, SearchBuildFilter(true, "alice", "bob@test", ""), true);
  EXPECT_EQ(Column(both, 0), (std::vector<std::string>{"Bob Builder"}));
}

TEST(SearchResultsTest, AdvancedModeKeepsExpiredAndTakesTheCertificatesAddress) {
  testsupport::TempTree tree;
  CSearchResults results;
  Search(results, "(objectClass=inetOrgPerson)", false);
  // frank has neither a mail attribute nor an address in his certificate.
  EXPECT_EQ(Column(results, 0),
            (std::vector<std::string>{"alice", "Bob Builder", "carol1", "dave2", "erin", "gina"}));
  EXPECT_EQ(results.Rows()[4].mail, "erin@cert.test");
  EXPECT_EQ(results.Found(), 6);

  // Skipped, and the search goes on: a certificate that does not decode,
  // an entry without "cn=" and a notice without entry.
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  const std::string alice = ReadFile(theDirectory->dir + "/alice.der");
  const auto* der = reinterpret_cast<const uint8_t*>(alice.data());
  EXPECT_TRUE(results.AddResultRow("cn=hank, mail=hank@test", junk, sizeof junk, false));
  EXPECT_TRUE(results.AddResultRow("sn=nobody, mail=n@test", der, alice.size(), false));
  EXPECT_TRUE(results.AddResultRow(nullptr, nullptr, 0, false));
  EXPECT_EQ(results.Rows().size(), 6u);
}

TEST(SearchResultsTest, TheLimitStopsAfterThatManyCertificates) {
  testsupport::TempTree tree;
  CSearchResults results(1);
  Feed feed = Search(results, "(objectClass=inetOrgPerson)", false);
  EXPECT_EQ(Column(results, 0), (std::vector<std::string>{"alice"}));
  ASSERT_FALSE(feed.answers.empty());
  EXPECT_EQ(feed.answers[0], 0);
  for (int answer : feed.answers) EXPECT_EQ(answer, 0);

  // A duplicate does not count: with 4, carol2 is dropped and dave1 is the
  // fourth certificate.
  CSearchResults four(4);
  Search(four, "(objectClass=inetOrgPerson)", false);
  EXPECT_EQ(Column(four, 0), (std::vector<std::string>{"alice", "Bob Builder", "carol1", "dave1"}));
  EXPECT_EQ(four.Found(), 4);
}

TEST(SearchResultsTest, TypedFilterCharactersFindNothingExtra) {
  testsupport::TempTree tree;
  for (const char* typed : {"(", "*)(", ")(cn=*", "\\", "*)(objectClass=*"}) {
    const std::string filter = SearchBuildFilter(true, typed, "", "");
    CSearchResults results;
    Search(results, filter, true);
    EXPECT_TRUE(results.Rows().empty()) << typed;
    EXPECT_EQ(LdapsearchCount(filter), 0) << filter;
  }
  // A typed wildcard still works: alice, dave1 and dave2 (one row).
  CSearchResults results;
  Search(results, SearchBuildFilter(true, "a*e", "", ""), true);
  EXPECT_EQ(Column(results, 0), (std::vector<std::string>{"alice", "dave2"}));
}

TEST(SearchResultsTest, SortingByPrefixesAndTheInstalledColumn) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true, "[Language]\nCurrent=English (United States)\n");
  const std::string alice = ReadFile(theDirectory->dir + "/alice.der");
  const std::string bob = ReadFile(theDirectory->dir + "/bob.der");
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  ASSERT_TRUE(capi::CCertStore::Open("AddressBook")->Add(bytes(alice), alice.size(),
                                                          capi::AddDisposition::kNew, nullptr));
  ASSERT_TRUE(capi::CCertStore::Open("MY")->Add(bytes(bob), bob.size(), capi::AddDisposition::kNew, nullptr));
  CSearchResults results;
  Search(results, "(objectClass=inetOrgPerson)", false);
  EXPECT_EQ(Column(results, 2), (std::vector<std::string>{"Other People", "Private", "", "", "", ""}));

  // Sorted ascending by name at the start: the first click descends.
  results.OnSort(0);
  EXPECT_FALSE(results.SortAscending());
  EXPECT_EQ(Column(results, 0),
            (std::vector<std::string>{"gina", "erin", "dave2", "carol1", "alice", "Bob Builder"}));
  results.OnSort(0);
  EXPECT_EQ(Column(results, 0),
            (std::vector<std::string>{"Bob Builder", "alice", "carol1", "dave2", "erin", "gina"}));
  results.OnSort(1);
  EXPECT_TRUE(results.SortAscending());
  EXPECT_EQ(Column(results, 1), (std::vector<std::string>{"Dave@test", "alice@test", "bob@test", "carol@test",
                                                          "erin@cert.test", "gina@test"}));

  EXPECT_EQ(SearchCompareTexts("abc", "ab"), 0);
  EXPECT_EQ(SearchCompareTexts("", "x"), 0);
  EXPECT_LT(SearchCompareTexts("ab", "b"), 0);
  EXPECT_GT(SearchCompareTexts("a", "B"), 0);  // bytes, not letters
}

TEST(SearchDirectoryTest, NumberedEntriesOfTheMachineFile) {
  testsupport::TempTree tree;
  testsupport::WriteConfigFile(true,
                               "[Directory]\n1=Zeta|ldap://z|o=z|(cn=*)\n2=\n3=alpha|ldap://a|o=a|(mail=*)\n"
                               "Last=4|ldap://bogus|o=b|x\nMaxFound=5\n12=Beta|ldaps://b:1636|o=b|\n4=|ldap://x|o|f\n");
  testsupport::WriteConfigFile(false, "[Directory]\n5=User|ldap://u|o=u|\n");
  std::vector<SearchDirectory> list = SearchReadDirectories();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].description, "alpha");
  EXPECT_EQ(list[0].number, 3);
  EXPECT_EQ(list[1].description, "Beta");
  EXPECT_EQ(list[1].number, 12);
  EXPECT_EQ(list[2].description, "Zeta");
  EXPECT_EQ(SearchDirectoryField(*SearchReadDirectory(12), 1), "ldaps://b:1636");
  EXPECT_EQ(SearchDirectoryField(*SearchReadDirectory(1), 3), "(cn=*)");

  // 2 is empty; 4 has a value (without a description) in the machine file.
  EXPECT_EQ(SearchFreeDirectoryNumber(), 2);
  ASSERT_TRUE(SearchWriteDirectory(2, "New|ldap://n|o=n|(cn=*)"));
  // 4 is taken, 5 is the user file's.
  EXPECT_EQ(SearchFreeDirectoryNumber(), 6);
  ASSERT_TRUE(SearchWriteDirectory(1, ""));
  EXPECT_EQ(*SearchReadDirectory(1), "");
  EXPECT_EQ(SearchFreeDirectoryNumber(), 1);
  list = SearchReadDirectories();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].description, "New");
  EXPECT_EQ(list[2].number, 2);
  // The deleted entry keeps its key.
  char path[512];
  ASSERT_GE(ConfigGetPath(ConfigFile::Machine, path, sizeof path), 0);
  EXPECT_NE(ReadFile(path).find("\n1=\n"), std::string::npos) << ReadFile(path);
}

TEST(SearchDirectoryTest, SecureAddressesCheckTheServersCertificate) {
  testsupport::TempTree tree;
  // The server answers over TLS to a client that does not check it...
  const std::string out = theDirectory->dir + "/tls.txt";
  Shell("env -u LDAPNOINIT LDAPTLS_REQCERT=never ldapsearch -x -LLL -H " + theDirectory->slapd->SecureAddress() +
        " -b dc=test '(cn=alice)' dn > " + out + " 2>&1");
  EXPECT_NE(ReadFile(out).find("dn: cn=alice,dc=test"), std::string::npos) << ReadFile(out);
  // ...while the address is accepted here, the handshake made and the
  // untrusted certificate refused: no request reaches the server.
  const std::string before = theDirectory->slapd->Log();
  const int uses = LdapUseCount();
  LdapConnection* connection = LdapOpen(theDirectory->slapd->SecureAddress().c_str());
  ASSERT_NE(connection, nullptr);
  CSearchResults results;
  Feed feed{&results, false, {}};
  EXPECT_EQ(LdapSearchCertificates(connection, "dc=test", "(cn=alice)", FeedRow, &feed), 0);
  LdapClose(connection);
  EXPECT_EQ(LdapUseCount(), uses);
  EXPECT_TRUE(results.Rows().empty());
  // slapd logs the handshake on its own thread.
  std::string log;
  for (int i = 0; i < 600 && log.find("TLS established") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = theDirectory->slapd->Log().substr(before.size());
  }
  EXPECT_NE(log.find("TLS established"), std::string::npos) << log;
  EXPECT_EQ(log.find("SRCH"), std::string::npos) << log;
  // The plain address of the same server finds her.
  CSearchResults plain;
  Search(plain, "(cn=alice)", false);
  EXPECT_EQ(plain.Rows().size(), 1u);
  EXPECT_EQ(LdapOpen("ldapx://127.0.0.1"), nullptr);
}

}  // namespace
