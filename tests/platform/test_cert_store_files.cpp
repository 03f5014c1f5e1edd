/*
 * Runs the on-disk certificate store against real files in a temporary tree. A store is one folder
 * holding a .cer and a .props file for a stored certificate, both named by its thumbprint, and a
 * .lock file that writers and readers in different processes meet on. The first tests take the
 * property text alone, through formatting and parsing; the later ones open a store by name, put,
 * find, read, list and delete, and then look at the folder itself for names, modes and contents.
 * The last two fork, because the lock has to hold between processes and not just between objects.
 * State passes from one handle to another through the files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cert_store_files.h"
#include "platform/fd.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using platform::CCertStoreFiles;
using platform::CCertStoreLock;
using platform::CertStoreProperties;
using platform::CertStoreResult;
using Bytes = std::vector<uint8_t>;

// The layer never looks inside the DER, so any bytes under any well-formed
// thumbprint stand for a certificate here.
std::string Thumbprint(int n) {
  // Forty digits and the terminating NUL. The digits must be uppercase, since the store refuses
  // lowercase ones: 0xC0FFEE becomes 34 zeros followed by C0FFEE.
  char text[41];
  std::snprintf(text, sizeof text, "%040X", n);
  return text;
}
// Only the low eight bits of n survive the cast, so contents differ between certificates only
// while n stays below 256. The largest n used here is 124.
Bytes Der(int n) { return Bytes{0x30, 0x03, 0x02, 0x01, static_cast<uint8_t>(n)}; }

// Provider name and type 1 are fixed here and spelled out again in the expected property texts, so
// a change must be made in both places.
CertStoreProperties KeyProvider(const std::string& container, uint32_t keySpec) {
  CertStoreProperties properties;
  properties.hasKeyProvider = true;
  properties.keyProvider = {"QIRO Smart Card CSP v1.0", container, 1, keySpec};
  return properties;
}

// Uses lstat, so a link reports its own mode and not its target's. A path that can't be read gives
// 0, which fails the comparisons with 0600 and 0700. The mask keeps the set-id and sticky bits, so
// a stray one would show as well.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Lists hidden names too, so a temporary file left behind by a write breaks an exact comparison.
std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. In byte order '.' comes before the digits, which is why .lock
  // stands first in the expected lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Members are destroyed in reverse order, so the open stores go before the tree that holds their
// files.
class CertStoreFilesTest : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value. The
  // reference stays good for the whole test, as the store lives in stores_.
  CCertStoreFiles& Open(const char* name) {
    std::optional<CCertStoreFiles>& store = stores_.emplace_back();
    EXPECT_EQ(CCertStoreFiles::Open("vrn", name, &store), CertStoreResult::kOk) << name;
    return *store;
  }
  std::string RootFolder() const { return tree_.Path("home/.local/share/vrn/certstores/"); }

  testsupport::TempTree tree_;
  // A deque keeps references to its elements valid when it grows at the end. With a vector, a
  // second Open in one test could leave the first reference dangling.
  std::deque<std::optional<CCertStoreFiles>> stores_;
};

TEST_F(CertStoreFilesTest, PropertyRecordsAreWrittenLineByLine) {
  struct Case {
    CertStoreProperties properties;
    const char* text;
  };
  CertStoreProperties named;
  named.friendlyName = "Mine";
  CertStoreProperties described;
  described.description = "for mail";
  CertStoreProperties full = KeyProvider("Ali Veli", 2);
  full.friendlyName = "Kart";
  // An equals sign in a value is written as it is; it reads back whole because only the first one
  // on a line separates key from value.
  full.description = "a=b";
  // An empty container still gets its "Container=" line. The parser takes a provider for a key
  // only when both lines are there, so without the empty line hasKeyProvider would read back
  // false.
  CertStoreProperties noContainer = KeyProvider("", 1);
  noContainer.keyProvider.providerType = 24;
  // Usable for no purpose, and for two.
  CertStoreProperties noPurpose = KeyProvider("c", 2);
  // The flag with an empty list is written as a bare "EnhancedKeyUsage=", while no flag writes no
  // line. That keeps "no purpose allowed" apart from "nothing said about purposes" after reading
  // back.
  noPurpose.hasEnhancedKeyUsage = true;
  CertStoreProperties twoPurposes;
  twoPurposes.hasEnhancedKeyUsage = true;
  twoPurposes.enhancedKeyUsage = "1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4";
  const Case cases[] = {
      {CertStoreProperties{}, ""},
      {named, "FriendlyName=Mine\n"},
      {described, "Description=for mail\n"},
      {full,
       "FriendlyName=Kart\nDescription=a=b\nKeyProvider=QIRO Smart Card CSP v1.0\nContainer=Ali Veli\n"
       "ProvType=1\nKeySpec=2\n"},
      {noContainer, "KeyProvider=QIRO Smart Card CSP v1.0\nContainer=\nProvType=24\nKeySpec=1\n"},
      {noPurpose,
       "KeyProvider=QIRO Smart Card CSP v1.0\nContainer=c\nProvType=1\nKeySpec=2\nEnhancedKeyUsage=\n"},
      {twoPurposes, "EnhancedKeyUsage=1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4\n"},
  };
  for (const Case& c : cases) {
    // Starts filled, so a formatter that appended would fail; the empty record must leave an empty
    // text.
    std::string text = "left over";
    ASSERT_TRUE(platform::CertStorePropertiesFormat(c.properties, &text)) << c.text;
    EXPECT_EQ(text, c.text);
    // What is written reads back as it was.
    CertStoreProperties back = platform::CertStorePropertiesParse(text);
    EXPECT_EQ(back.friendlyName, c.properties.friendlyName);
    EXPECT_EQ(back.description, c.properties.description);
    EXPECT_EQ(back.hasKeyProvider, c.properties.hasKeyProvider);
    EXPECT_EQ(back.keyProvider.provider, c.properties.keyProvider.provider);
    EXPECT_EQ(back.keyProvider.container, c.properties.keyProvider.container);
    EXPECT_EQ(back.keyProvider.providerType, c.properties.keyProvider.providerType);
    EXPECT_EQ(back.keyProvider.keySpec, c.properties.keyProvider.keySpec);
    EXPECT_EQ(back.hasEnhancedKeyUsage, c.properties.hasEnhancedKeyUsage);
    EXPECT_EQ(back.enhancedKeyUsage, c.properties.enhancedKeyUsage);
  }
}

TEST_F(CertStoreFilesTest, ALineBreakInAnyTextRefusesTheRecord) {
  using Field = std::string& (*)(CertStoreProperties&);
  // The explicit reference return lets the assignment below reach the record's own field.
  // Returning by value would yield a copy, and the lambda would not convert to Field.
  const Field fields[] = {
      [](CertStoreProperties& p) -> std::string& { return p.friendlyName; },
      [](CertStoreProperties& p) -> std::string& { return p.description; },
      [](CertStoreProperties& p) -> std::string& { return p.keyProvider.provider; },
      [](CertStoreProperties& p) -> std::string& { return p.keyProvider.container; },
      [](CertStoreProperties& p) -> std::string& { return p.enhancedKeyUsage; },
  };
  for (Field field : fields) {
    for (const char* breaking : {"a\nb", "a\rb", "\n"}) {
      // hasEnhancedKeyUsage stays false here, so the last field would not be written at all; a
      // line break in it must refuse the record all the same.
      CertStoreProperties properties = KeyProvider("c", 1);
      field(properties) = breaking;
      // A refused record leaves the caller's text untouched.
      std::string text = "kept";
      EXPECT_FALSE(platform::CertStorePropertiesFormat(properties, &text));
      EXPECT_EQ(text, "kept");
    }
  }
}

TEST_F(CertStoreFilesTest, ParsingTakesTheKnownKeysAndSkipsTheRest) {
  struct Case {
    const char* text;
    const char* friendlyName;
    bool hasKeyProvider;
    const char* container;
    uint32_t providerType;
    uint32_t keySpec;
  };
  // A missing number reads as 1, but a line that is there counts by its leading digits: "2junk"
  // gives 2 and "abc" gives 0. The last line needs no newline, and a container without a provider
  // is kept although it names no key.
  const Case cases[] = {
      {"", "", false, "", 1, 1},
      {"FriendlyName=x", "x", false, "", 1, 1},
      {"Colour=red\nno equals sign\nFriendlyName=y\n", "y", false, "", 1, 1},
      {"FriendlyName=a=b\n", "a=b", false, "", 1, 1},
      // A provider without its container names no key.
      {"KeyProvider=P\nProvType=7\n", "", false, "", 7, 1},
      {"Container=C\n", "", false, "C", 1, 1},
      {"KeyProvider=P\nContainer=C\nKeySpec=2\n", "", true, "C", 1, 2},
      {"KeyProvider=P\nContainer=C\nProvType=abc\nKeySpec=2junk\n", "", true, "C", 0, 2},
      // Later lines win; a carriage return stays part of the value.
      {"FriendlyName=one\nFriendlyName=two\r\n", "two\r", false, "", 1, 1},
  };
  for (const Case& c : cases) {
    CertStoreProperties p = platform::CertStorePropertiesParse(c.text);
    EXPECT_EQ(p.friendlyName, c.friendlyName) << c.text;
    EXPECT_EQ(p.hasKeyProvider, c.hasKeyProvider) << c.text;
    EXPECT_EQ(p.keyProvider.container, c.container) << c.text;
    EXPECT_EQ(p.keyProvider.providerType, c.providerType) << c.text;
    EXPECT_EQ(p.keyProvider.keySpec, c.keySpec) << c.text;
  }
}

TEST_F(CertStoreFilesTest, StoreNamesMeetWithoutCaseInOneFolder) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* folder;
  };
  // 64 characters is the longest name accepted; 65 is refused further down.
  const std::string longest(64, 'z'), longestFolder(64, 'Z');
  // The folder is the name in uppercase, so "my" and "My" reach the same files. The well-known
  // stores also get one fixed spelling as their name, while another name keeps the caller's:
  // "Other-1_x" stays so but lives in OTHER-1_X.
  const Case cases[] = {
      {"my", "MY", "MY"},
      {"My", "MY", "MY"},
      {"root", "ROOT", "ROOT"},
      {"ca", "CA", "CA"},
      {"addressBOOK", "AddressBook", "ADDRESSBOOK"},
      {"Other-1_x", "Other-1_x", "OTHER-1_X"},
      {longest.c_str(), longest.c_str(), longestFolder.c_str()},
  };
  for (const Case& c : cases) {
    std::optional<CCertStoreFiles> store;
    std::string folder;
    ASSERT_EQ(CCertStoreFiles::Open("vrn", c.name, &store, &folder), CertStoreResult::kOk) << c.name;
    EXPECT_EQ(store->Name(), c.canonical);
    EXPECT_EQ(store->Folder(), RootFolder() + c.folder + "/");
    EXPECT_EQ(folder, store->Folder());
    EXPECT_EQ(ModeOf(store->Folder()), 0700u) << c.name;
  }
  const std::string tooLong(65, 'a');
  // A name becomes a path component, so separators, dots, blanks, control characters and non-ASCII
  // letters must be refused before any path is built from it.
  for (const char* bad : {"", "../MY", "a/b", ".", "M Y", "MY\n", "Ä", tooLong.c_str()}) {
    std::optional<CCertStoreFiles> store;
    EXPECT_EQ(CCertStoreFiles::Open("vrn", bad, &store), CertStoreResult::kInvalidParameter) << bad;
    EXPECT_FALSE(store.has_value());
  }
  std::optional<CCertStoreFiles> none;
  EXPECT_EQ(CCertStoreFiles::Open("vrn", nullptr, &none), CertStoreResult::kInvalidParameter);
  // The folder follows XDG_DATA_HOME when it is absolute, and the prefix.
  setenv("XDG_DATA_HOME", tree_.Path("data").c_str(), 1);
  EXPECT_EQ(platform::CertStoreRootFolder("abc"), tree_.Path("data/abc/certstores/"));
  // A relative value is ignored and the path under the home folder is used again. The variable is
  // read at each call, so the change takes effect at once.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(platform::CertStoreRootFolder("vrn"), RootFolder());
}

TEST_F(CertStoreFilesTest, AFolderThatIsNotTheUsersOwnIsRefused) {
  ASSERT_TRUE(platform::CreateFolders(RootFolder(), 0700));
  // The link leads to an existing folder inside the test's own tree, so it is the link itself that
  // must cause the refusal.
  ASSERT_EQ(symlink(tree_.Path("home").c_str(), (RootFolder() + "MY").c_str()), 0);
  testsupport::WriteFile(RootFolder() + "CA", "a file");
  struct Case {
    const char* name;
    CertStoreResult result;
  };
  std::vector<Case> cases = {{"MY", CertStoreResult::kRefused}, {"CA", CertStoreResult::kCreateFailed}};
  // Only root can give a folder to another user, so this case is added only then.
  if (geteuid() == 0) {
    ASSERT_TRUE(platform::CreateFolders(RootFolder() + "ROOT", 0700));
    ASSERT_EQ(chown((RootFolder() + "ROOT").c_str(), 65534, 65534), 0);
    cases.push_back({"ROOT", CertStoreResult::kRefused});
  }
  for (const Case& c : cases) {
    std::optional<CCertStoreFiles> store;
    std::string folder;
    EXPECT_EQ(CCertStoreFiles::Open("vrn", c.name, &store, &folder), c.result) << c.name;
    EXPECT_FALSE(store.has_value());
    // The path comes back even when opening fails, so a caller can name the folder in its message.
    EXPECT_EQ(folder, RootFolder() + c.name + "/");
  }
}

TEST_F(CertStoreFilesTest, PutFindAndDeleteKeepBothFilesPrivateAndInStep) {
  // With no umask to help, the 0600 checked below must come from the modes the store sets itself.
  // The old mask is put back before any assertion can follow a changed one.
  const mode_t saved = umask(0);
  CCertStoreFiles& my = Open("MY");
  const std::string thumbprint = Thumbprint(0xC0FFEE);
  ASSERT_EQ(my.Put(thumbprint, Der(1), KeyProvider("first", 1)), CertStoreResult::kOk);
  umask(saved);
  const std::string stem = my.Folder() + thumbprint;
  EXPECT_EQ(ModeOf(stem + ".cer"), 0600u);
  EXPECT_EQ(ModeOf(stem + ".props"), 0600u);
  EXPECT_EQ(testsupport::ReadFile(stem + ".cer"), std::string("\x30\x03\x02\x01\x01", 5));
  EXPECT_EQ(testsupport::ReadFile(stem + ".props"),
            "KeyProvider=QIRO Smart Card CSP v1.0\nContainer=first\nProvType=1\nKeySpec=1\n");

  // Put replaces the certificate and its properties.
  ASSERT_EQ(my.Put(thumbprint, Der(2), KeyProvider("second", 2)), CertStoreResult::kOk);
  Bytes der;
  CertStoreProperties properties;
  // A second handle, under another spelling, must see the replacement: nothing may be served from
  // what the first handle remembers.
  ASSERT_EQ(Open("my").Find(thumbprint, &der, &properties), CertStoreResult::kOk);
  EXPECT_EQ(der, Der(2));
  EXPECT_TRUE(properties.hasKeyProvider);
  EXPECT_EQ(properties.keyProvider.container, "second");
  EXPECT_EQ(properties.keyProvider.keySpec, 2u);
  // Null outputs turn Find into a plain question of whether the certificate is there.
  EXPECT_EQ(my.Find(thumbprint, nullptr, nullptr), CertStoreResult::kOk);
  EXPECT_EQ(my.Thumbprints(), std::vector<std::string>{thumbprint});

  EXPECT_EQ(my.Delete(thumbprint), CertStoreResult::kOk);
  // The lock file outlives the last certificate. Removing it could let two processes lock
  // different files under the same name.
  EXPECT_EQ(NamesIn(my.Folder()), std::vector<std::string>{".lock"});
  EXPECT_EQ(my.Delete(thumbprint), CertStoreResult::kNotFound);
  EXPECT_EQ(my.Find(thumbprint, &der, &properties), CertStoreResult::kNotFound);
}

TEST_F(CertStoreFilesTest, BadArgumentsAreRefusedBeforeAnyFileIsWritten) {
  CCertStoreFiles& my = Open("MY");
  CertStoreProperties broken = KeyProvider("two\nlines", 1);
  const Bytes largest(platform::kCertStoreMaxCertificateSize, 0x30);
  const Bytes tooLarge(platform::kCertStoreMaxCertificateSize + 1, 0x30);
  struct Case {
    std::string thumbprint;
    Bytes der;
    CertStoreProperties properties;
    CertStoreResult result;
  };
  // Covers both sides of each limit: exactly 40 uppercase digits pass while 39 or 41 don't, and
  // the largest size passes while one byte more doesn't. Thumbprint 3 appears only in refused
  // cases, so its name must never show up in the folder.
  const Case cases[] = {
      {Thumbprint(1), Der(1), {}, CertStoreResult::kOk},
      {Thumbprint(2), largest, {}, CertStoreResult::kOk},
      {"00000000000000000000000000000000000000ab", Der(1), {}, CertStoreResult::kInvalidParameter},
      {Thumbprint(1).substr(1), Der(1), {}, CertStoreResult::kInvalidParameter},
      {Thumbprint(1) + "0", Der(1), {}, CertStoreResult::kInvalidParameter},
      {"../../../../../../../../../../../etc/x", Der(1), {}, CertStoreResult::kInvalidParameter},
      {Thumbprint(3), Bytes{}, {}, CertStoreResult::kInvalidParameter},
      {Thumbprint(3), tooLarge, {}, CertStoreResult::kInvalidParameter},
      {Thumbprint(3), Der(3), broken, CertStoreResult::kInvalidParameter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(my.Put(c.thumbprint, c.der, c.properties), c.result) << c.thumbprint << " " << c.der.size();
  }
  // The broken properties came with a good certificate, so a missing .cer for thumbprint 3 shows
  // that the record is checked before either file is written.
  EXPECT_EQ(NamesIn(my.Folder()),
            (std::vector<std::string>{".lock", Thumbprint(1) + ".cer", Thumbprint(1) + ".props",
                                      Thumbprint(2) + ".cer", Thumbprint(2) + ".props"}));
  EXPECT_EQ(my.Find("not a thumbprint", nullptr, nullptr), CertStoreResult::kInvalidParameter);
  EXPECT_EQ(my.Delete(Thumbprint(1).substr(2)), CertStoreResult::kInvalidParameter);
  EXPECT_EQ(my.WriteProperties(Thumbprint(1), broken), CertStoreResult::kInvalidParameter);
}

TEST_F(CertStoreFilesTest, OnlyRegularCertificateFilesUnderThumbprintNamesAreRead) {
  CCertStoreFiles& ca = Open("CA");
  // Put out of order, so the sorted list expected below can't come from the order of writing.
  for (int n : {3, 1, 2}) ASSERT_EQ(ca.Put(Thumbprint(n), Der(n), {}), CertStoreResult::kOk);
  const std::string folder = ca.Folder();
  // Names that are not certificates of the store.
  testsupport::WriteFile(folder + "notes.cer", "x");
  testsupport::WriteFile(folder + "00000000000000000000000000000000000000ab.cer", "x");
  testsupport::WriteFile(folder + Thumbprint(9) + ".props", "FriendlyName=orphan\n");
  testsupport::WriteFile(folder + "." + Thumbprint(8) + ".cer.tmp123", "x");
  // Names that are, with contents no reader may take.
  const std::string link = Thumbprint(4), fifo = Thumbprint(5), large = Thumbprint(6);
  testsupport::WriteFile(tree_.Path("outside.cer"), "outside");
  ASSERT_EQ(symlink(tree_.Path("outside.cer").c_str(), (folder + link + ".cer").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that didn't guard
  // against it would hang here instead of failing.
  ASSERT_EQ(mkfifo((folder + fifo + ".cer").c_str(), 0600), 0);
  testsupport::WriteFile(folder + large + ".cer",
                         std::string(platform::kCertStoreMaxCertificateSize + 1, 'x'));
  // The list goes by name alone, so the link, the FIFO and the oversized file are in it. Whoever
  // walks it must expect Read to fail for some entries.
  EXPECT_EQ(ca.Thumbprints(),
            (std::vector<std::string>{Thumbprint(1), Thumbprint(2), Thumbprint(3), link, fifo, large}));
  for (const std::string& refused : {link, fifo, large, Thumbprint(9)}) {
    Bytes der = {1};
    EXPECT_FALSE(ca.Read(refused, &der, nullptr)) << refused;
    EXPECT_EQ(ca.Find(refused, &der, nullptr), CertStoreResult::kNotFound) << refused;
  }
  // A certificate whose property file went missing has no properties.
  ASSERT_EQ(ca.Put(Thumbprint(7), Der(7), KeyProvider("c", 2)), CertStoreResult::kOk);
  ASSERT_EQ(unlink((folder + Thumbprint(7) + ".props").c_str()), 0);
  // Filled beforehand, so the checks below show that Read clears old properties rather than
  // leaving them when the file is missing.
  CertStoreProperties properties = KeyProvider("stale", 1);
  Bytes der;
  ASSERT_TRUE(ca.Read(Thumbprint(7), &der, &properties));
  EXPECT_EQ(der, Der(7));
  EXPECT_FALSE(properties.hasKeyProvider);
  EXPECT_EQ(properties.keyProvider.container, "");
}

TEST_F(CertStoreFilesTest, AWriteClearsTheTemporaryFilesADeadWriterLeft) {
  CCertStoreFiles& my = Open("MY");
  // Temporary names are a dot, the final file name and a suffix. The next Put of the same
  // thumbprint removes them, so a crash in mid-write leaves no lasting litter.
  const std::string stem = my.Folder() + "." + Thumbprint(1);
  testsupport::WriteFile(stem + ".cer.Ab12Cd", "torn");
  testsupport::WriteFile(stem + ".props.Zz99yY", "torn");
  ASSERT_EQ(my.Put(Thumbprint(1), Der(1), {}), CertStoreResult::kOk);
  EXPECT_EQ(NamesIn(my.Folder()),
            (std::vector<std::string>{".lock", Thumbprint(1) + ".cer", Thumbprint(1) + ".props"}));
}

// What another process sees of a lock a child holds: the lock file is the
// folder's own, readers share it, a writer has it alone.
TEST_F(CertStoreFilesTest, ReadersShareTheLockAndAWriterHoldsItAlone) {
  CCertStoreFiles& my = Open("MY");
  struct Case {
    CCertStoreLock::Mode held;
    bool sharedPossible;
    bool exclusivePossible;
  };
  for (const Case& c :
       {Case{CCertStoreLock::kShared, true, false}, Case{CCertStoreLock::kExclusive, false, false}}) {
    // The child reports on ready once it has the lock, then waits on done. The probes therefore
    // run while the lock is surely held, with no sleep to guess at.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CCertStoreLock lock(my, c.held);
      char byte = lock.Held() ? 1 : 0;
      // The child leaves by _exit, here and below, so it runs no destructors: a normal return
      // would carry on with the test and tear down the parent's tree. The kernel drops its lock
      // when its descriptors close.
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      if (read(done[0], &byte, 1) != 1) _exit(3);
      _exit(0);
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1);
    // flock belongs to the open file description, so the probe opens the file anew and competes as
    // a stranger would.
    platform::CFd probe(open((my.Folder() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(probe.Valid());
    EXPECT_EQ(flock(probe.get(), LOCK_SH | LOCK_NB) == 0, c.sharedPossible) << c.held;
    // Dropped so that the exclusive attempt starts from no lock, not as an upgrade of the shared
    // one.
    flock(probe.get(), LOCK_UN);
    EXPECT_EQ(flock(probe.get(), LOCK_EX | LOCK_NB) == 0, c.exclusivePossible) << c.held;
    char byte = 0;
    ASSERT_EQ(write(done[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
  // Free again once the holder has gone.
  CCertStoreLock lock(my, CCertStoreLock::kExclusive);
  EXPECT_TRUE(lock.Held());
}

TEST_F(CertStoreFilesTest, TwoProgramsPuttingAtOnceLoseNothing) {
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      int failures = 0;
      for (int i = 0; i < 25; ++i) {
        std::optional<CCertStoreFiles> store;
        // The ranges 0 to 24 and 100 to 124 don't overlap, so each certificate has one writer and
        // a missing one was lost to the other process.
        const int n = p * 100 + i;
        if (CCertStoreFiles::Open("vrn", "MY", &store) != CertStoreResult::kOk ||
            store->Put(Thumbprint(n), Der(n), KeyProvider(std::to_string(n), 2)) != CertStoreResult::kOk) {
          ++failures;
        }
      }
      // The count of failures is the exit status; 25 at most, it fits the eight bits that waitpid
      // hands back.
      _exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  CCertStoreFiles& my = Open("MY");
  ASSERT_EQ(my.Thumbprints().size(), 50u);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 25; ++i) {
      const int n = p * 100 + i;
      Bytes der;
      CertStoreProperties properties;
      ASSERT_EQ(my.Find(Thumbprint(n), &der, &properties), CertStoreResult::kOk) << n;
      EXPECT_EQ(der, Der(n));
      EXPECT_EQ(properties.keyProvider.container, std::to_string(n));
    }
  }
}

}  // namespace
