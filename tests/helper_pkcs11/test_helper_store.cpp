/*
 * Creates, adds, finds and deletes soft tokens inside a temporary tree, then checks the result
 * largely from outside the calling process: Python parses the user config and pkcs11-tool loads
 * the module afresh to report labels. The fixture prepares the tree, the config and the wrapper
 * before each test body, and its helpers turn tokens into paths, key maps and labels for
 * comparison. One relation runs through the tests: the token under config key n appears as slot 99
 * + n, so key 1 is slot 100, and any shift of keys also shifts slots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "tests/helper_pkcs11/helper_fixture.h"

namespace {

using helpertest::Bytes;
using helpertest::OpenSessions;

// Soft tokens of our module made and removed through the store; Python
// reads the user file, pkcs11-tool lists the slots.
class HelperStore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VRN_SANITIZED
    GTEST_SKIP() << "pkcs11-tool cannot load the sanitized module";
#endif
    // The ASSERT forms stop SetUp at the first failure, and the test body is then not run, so no
    // test works with an empty user_ or folder_.
    ASSERT_TRUE(helpertest::UseOwnModule(tree_, VRN_MODULE, ""));
    testsupport::WriteConfigFile(false, "[Soft Tokens]\nPinType=0\n");
    char user[kHelperPathSize] = {};
    ASSERT_EQ(ConfigGetPath(ConfigFile::User, user, sizeof user), kConfigOk);
    user_ = user;
    ASSERT_TRUE(HelperPkcs11GetTokensDirectory(folder_, sizeof folder_));
    struct stat st {};
    ASSERT_EQ(stat(folder_, &st), 0);
    // The mask drops the file type bits, leaving the permissions: the tokens folder must be open
    // to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
  }

  void TearDown() override {
    CWrapperPkcs11& w = WrapperPkcs11();
    // TearDown also runs when SetUp skipped or failed early, so the wrapper may not be initialized
    // here. Finalize has to come before Unload, as it calls into the loaded module.
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
  }

  // [Soft Tokens] "1", "2", ... as Python's configparser reads the user file.
  std::map<std::string, std::string> Keys() {
    std::string script = tree_.Path("keys.py");
    // Turning interpolation off keeps a % in a path literal, and optionxform = str keeps the case
    // of key names. The isdigit filter drops settings such as PinType that share the section.
    testsupport::WriteFile(script,
                           "import configparser, sys\n"
                           "c = configparser.ConfigParser(interpolation=None)\n"
                           "c.optionxform = str\n"
                           "c.read(sys.argv[1])\n"
                           "for k, v in c['Soft Tokens'].items():\n"
                           "    if k.isdigit(): print(k + '=' + v)\n");
    std::string out = helpertest::Run("/usr/bin/python3 " + script + " " + user_).output;
    std::map<std::string, std::string> keys;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      // Without a final newline, end is npos and the huge length is clamped by substr to the rest
      // of the text.
      std::string line = out.substr(at, end - at);
      size_t eq = line.find('=');
      // Splitting at the first = keeps any later one in the value. An emptied key prints as "3="
      // and is stored with an empty value, so it stays distinct from a key that is absent.
      if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return keys;
  }

  // Joins without adding a separator, so folder_ has to end with one.
  std::string Tkn(const std::string& name) const { return std::string(folder_) + name + ".tkn"; }

  // pkcs11-tool's "-L" line of a slot's token label.
  std::string LabelOf(CK_SLOT_ID slot) {
    std::string out = helpertest::Run(std::string("pkcs11-tool --module ") + VRN_MODULE + " -L 2>&1").output;
    char head[32];
    // The slot number is matched in hex as it appears in the listing: slot 100 becomes " (0x64):
    // ".
    std::snprintf(head, sizeof head, " (0x%lx): ", slot);
    size_t at = out.find(head);
    if (at == std::string::npos) return {};
    size_t label = out.find("token label        : ", at);
    // The start of the next slot bounds the search. Without it, a slot that holds no token would
    // report the label of a later slot instead of an empty string.
    size_t next = out.find("\nSlot ", at + 1);
    if (label == std::string::npos || (next != std::string::npos && label > next)) return {};
    label += std::strlen("token label        : ");
    return out.substr(label, out.find('\n', label) - label);
  }

  // Passes -1 for the three numeric settings. A wrong return code is recorded without ending the
  // test, and slot stays 0 unless the call sets it.
  CK_SLOT_ID Create(int mode, const char* label, CK_RV expected = CKR_OK) {
    CK_SLOT_ID slot = 0;
    char path[kHelperPathSize];
    EXPECT_EQ(HelperPkcs11CreateSoftToken(mode, label, -1, -1, -1, path, sizeof path, &slot), expected)
        << label;
    return slot;
  }

  testsupport::TempTree tree_;
  std::string user_;
  char folder_[kHelperPathSize] = {};
};

TEST_F(HelperStore, CreateReplaceAndDeleteKeepTheKeysInOrder) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  EXPECT_EQ(Create(3, "alpha"), 100u);
  EXPECT_EQ(Create(3, "beta"), 101u);
  char path[kHelperPathSize];
  CK_SLOT_ID slot = 0;
  ASSERT_EQ(HelperPkcs11CreateSoftToken(3, "gamma", 4, 12, 1, path, sizeof path, &slot), CKR_OK);
  EXPECT_EQ(slot, 102u);
  EXPECT_EQ(std::string(path), Tkn("gamma"));
  // Take also resets the count, which is why the check after the mode 1 call below expects 0 and
  // not 3.
  EXPECT_EQ(refresh.Take(), 3);
  using Map = std::map<std::string, std::string>;
  // Whole maps are compared, so an extra or missing numbered key fails as well as a wrong path.
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("alpha")}, {"2", Tkn("beta")}, {"3", Tkn("gamma")}}));
  int32_t value = 0;
  // The 12 given when creating gamma ends up as a setting of the section, next to the numbered
  // keys.
  EXPECT_EQ(ConfigGetInt("Soft Tokens", "PinMaxLen", &value), kConfigOk);
  EXPECT_EQ(value, 12);
  for (const char* name : {"alpha", "beta", "gamma"})
    EXPECT_TRUE(HelperFileExists(Tkn(name).c_str())) << name;
  EXPECT_EQ(LabelOf(100), "alpha");
  EXPECT_EQ(LabelOf(102), "gamma");

  // Mode 1 keeps it and changes nothing.
  struct stat before {};
  ASSERT_EQ(stat(Tkn("beta").c_str(), &before), 0);
  EXPECT_EQ(Create(1, "beta"), 101u);
  EXPECT_EQ(refresh.Take(), 0);
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("alpha")}, {"2", Tkn("beta")}, {"3", Tkn("gamma")}}));

  // Mode 2 under key 2 of three: a copy .001, gamma moves up, beta comes
  // in under the first free key; a second time .002.
  EXPECT_EQ(Create(2, "beta"), 102u);
  EXPECT_TRUE(HelperFileExists((Tkn("beta") + ".001").c_str()));
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("alpha")}, {"2", Tkn("gamma")}, {"3", Tkn("beta")}}));
  // beta already sits under the last key, 3, so taking it out and putting it back leaves the order
  // alone and the slot is 102 again. Only the number of the copy advances.
  EXPECT_EQ(Create(2, "beta"), 102u);
  EXPECT_TRUE(HelperFileExists((Tkn("beta") + ".002").c_str()));
  EXPECT_EQ(LabelOf(102), "beta");
  EXPECT_EQ(LabelOf(101), "gamma");

  // Mode 3 on key 1.
  EXPECT_EQ(Create(3, "alpha"), 102u);
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("gamma")}, {"2", Tkn("beta")}, {"3", Tkn("alpha")}}));
  // Unlike mode 2, mode 3 replaces the token without leaving a numbered copy.
  EXPECT_FALSE(HelperFileExists((Tkn("alpha") + ".001").c_str()));

  // Deleting key 2 of three moves key 3 up and empties key 3.
  EXPECT_EQ(HelperPkcs11DeleteSoftToken(101), CKR_OK);
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("gamma")}, {"2", Tkn("alpha")}, {"3", ""}}));
  EXPECT_FALSE(HelperFileExists(Tkn("beta").c_str()));
  EXPECT_EQ(LabelOf(101), "alpha");
  EXPECT_EQ(LabelOf(102), "");
  // Only soft-token slots are deleted.
  for (CK_SLOT_ID other :
       {CK_SLOT_ID{1}, CK_SLOT_ID{99}, CK_SLOT_ID{500}, CK_SLOT_ID{501}, CK_SLOT_ID{999}}) {
    // 99 lies just below the first soft-token slot; 130 further down would be key 31, which has no
    // token registered.
    EXPECT_EQ(HelperPkcs11DeleteSoftToken(other), CKR_FUNCTION_FAILED) << other;
  }
  EXPECT_EQ(HelperPkcs11DeleteSoftToken(130), CKR_FUNCTION_FAILED) << "no token there";
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("gamma")}, {"2", Tkn("alpha")}, {"3", ""}}));
  EXPECT_EQ(OpenSessions(), 0);

  // Other modes keep the registration.
  EXPECT_EQ(Create(0, "gamma"), 100u);
  EXPECT_EQ(Keys(), (Map{{"1", Tkn("gamma")}, {"2", Tkn("alpha")}, {"3", ""}}));

  HelperTokenInfo info;
  ASSERT_EQ(HelperPkcs11GetTokenDetails(101, &info, path, sizeof path), CKR_OK);
  EXPECT_STREQ(info.label, "alpha");
  EXPECT_EQ(std::string(path), Tkn("alpha"));
  // Slot 102 belongs to the emptied key 3. path still holds alpha's file from the call above, so
  // the next check proves that a failed lookup clears the buffer.
  EXPECT_EQ(HelperPkcs11GetSoftTokenPath(102, path, sizeof path), CKR_FUNCTION_FAILED);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(HelperPkcs11GetSoftTokenPath(42, path, sizeof path), CKR_FUNCTION_FAILED);
}

TEST_F(HelperStore, LabelsNeverLeaveTheTokensFolder) {
  testsupport::CFakeHostServices host;
  TraceSetFile(tree_.Path("trace.txt").c_str());
  // Create repairs: one trace per character.
  EXPECT_EQ(Create(3, "a/b"), 100u);
  EXPECT_TRUE(HelperFileExists(Tkn("a_b").c_str()));
  EXPECT_EQ(LabelOf(100), "a_b");
  EXPECT_EQ(Create(3, "../../up"), 101u);
  EXPECT_TRUE(HelperFileExists(Tkn(".._.._up").c_str()));
  // Add refuses.
  Bytes data = helpertest::ReadBytes(Tkn("a_b"));
  // Real token data makes sure the refusals below come from the label and not from empty input.
  ASSERT_FALSE(data.empty());
  for (const char* label : {"../x", "../../.config/autostart/x", "a\\b", "x\ny", ""}) {
    CK_SLOT_ID slot = 7;
    char path[kHelperPathSize] = "kept";
    EXPECT_EQ(HelperPkcs11AddSoftToken(3, label, path, sizeof path, &slot, data.data(), data.size()),
              CKR_ARGUMENTS_BAD)
        << label;
  }
  TraceSetFile(nullptr);
  // Searches the whole temporary tree for token files outside the tokens folder; any output means
  // a label led a write elsewhere.
  std::string found =
      helpertest::Run("find " + tree_.root() + " -name '*.tkn' -not -path '" + folder_ + "*'").output;
  EXPECT_EQ(found, "");
  std::string trace = testsupport::ReadFile(tree_.Path("trace.txt"));
  size_t slashes = 0;
  for (size_t at = trace.find("Character / not allowed in TokenLabel"); at != std::string::npos;
       at = trace.find("Character / not allowed in TokenLabel", at + 1)) {
    ++slashes;
  }
  // One slash from "a/b" and two from "../../up". The labels given to Add contain slashes too but
  // contribute nothing, since they are refused and not repaired.
  EXPECT_EQ(slashes, 3u);
  // A label past 32 characters is cut.
  std::string longer(40, 'L');
  // Getting slot 102, the third one, also shows that the refused adds took up no key.
  EXPECT_EQ(Create(3, longer.c_str()), 102u);
  EXPECT_TRUE(HelperFileExists(Tkn(std::string(32, 'L')).c_str()));
}

TEST_F(HelperStore, AddWritesTheDataAndFindFollowsThePath) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  EXPECT_EQ(Create(3, "source"), 100u);
  EXPECT_EQ(refresh.Take(), 1);
  Bytes data = helpertest::ReadBytes(Tkn("source"));
  char path[kHelperPathSize];
  CK_SLOT_ID slot = 0;
  // The bytes come from the token labelled "source", yet slot 101 must later show "copied": the
  // label argument wins over the one carried in the data.
  ASSERT_EQ(HelperPkcs11AddSoftToken(3, "copied", path, sizeof path, &slot, data.data(), data.size()),
            CKR_OK);
  EXPECT_EQ(slot, 101u);
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(std::string(path), Tkn("copied"));
  struct stat st {};
  ASSERT_EQ(stat(path, &st), 0);
  // The token file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LabelOf(101), "copied");
  // Mode 1 on add writes into the existing token's file.
  ASSERT_EQ(HelperPkcs11AddSoftToken(1, "copied", path, sizeof path, &slot, data.data(), data.size()),
            CKR_OK);
  EXPECT_EQ(slot, 101u);

  // A registered path whose token shows another label is found by the path.
  ASSERT_EQ(ConfigSetString("Soft Tokens", "3", Tkn("byfile").c_str()), kConfigOk);
  ASSERT_TRUE(helpertest::Script(tree_, "cp.sh", "cp '" + Tkn("source") + "' '" + Tkn("byfile") + "'\n"));
  long found = 0;
  EXPECT_TRUE(HelperPkcs11FindSoftToken("byfile", &found, path, sizeof path));
  EXPECT_EQ(found, 102);
  EXPECT_EQ(std::string(path), Tkn("byfile"));
  // A caller that needs only the slot may pass a null path with size 0.
  EXPECT_TRUE(HelperPkcs11FindSoftToken("copied", &found, nullptr, 0));
  EXPECT_EQ(found, 101);
  EXPECT_FALSE(HelperPkcs11FindSoftToken("nothing", &found, path, sizeof path));
  // A miss overwrites the 101 left by the previous search with -1, so a stale slot can't be
  // mistaken for a hit.
  EXPECT_EQ(found, -1);
  EXPECT_FALSE(HelperPkcs11FindSoftToken(nullptr, &found, path, sizeof path));
  EXPECT_EQ(OpenSessions(), 0);
}

}  // namespace
