// The setup steps in process: versions and the copy they decide, the
// configuration merge, the values setup writes, the component step with
// signed, tampered and failing sibling doubles and the command texts they
// get, and the library-name rule of SetupIsInstalled.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/resource.h"
#include "main/setup/setup.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/resources.h"
#include "tests/main/setup/setup_fixture.h"

namespace {

using setuptest::CSetupTest;
using setuptest::FlipByte;
using setuptest::Inode;

// Builds the inputs of the setup steps. A version comes from a record attached to otherwise
// arbitrary bytes, so a row can vary version and content separately.
class SetupTest : public CSetupTest {
 protected:
  // A small file carrying a version record (no record for an empty version).
  std::string Versioned(const std::string& name, const std::string& version, const std::string& special = "",
                        const std::string& body = "body") {
    // A repeated name starts the file over, which lets the loops below reuse one name for all
    // rows.
    const std::string path = tree_.Path("files/" + name);
    testsupport::WriteFile(path, body);
    if (!version.empty()) {
      std::string record =
          "FILEVERSION " + version + "\nPRODUCTVERSION " + version + "\nTRANSLATION 0409 04E4\n";
      // An empty special build writes no line at all, so it stands for a file without one.
      if (!special.empty()) record += "VALUE SpecialBuild=" + special + "\n";
      // An ASSERT cannot be used here, since it returns without a value and this method returns a
      // string.
      EXPECT_TRUE(HelperUpdateResource(path.c_str(), platform::kResourceVersion, 1, record.data(),
                                       record.size(), platform::kLanguageNeutral));
    }
    return path;
  }
};

TEST_F(SetupTest, VersionTextsAreComparedWithTheirSpecialBuild) {
  const struct {
    const char* a;
    const char* aSpecial;
    const char* b;
    const char* bSpecial;
    int sign;
  } cases[] = {
      {"2.1.0.7", "", "2.1.0.7", "", 0},     {"2.1.0.7", "", "2.1.0.8", "", -1},
      {"2.1.0.8", "", "2.1.0.7", "", 1},     {"2.1.0.7", "", "", "", -1},
      {"", "", "2.1.0.7", "", -1},           {"", "", "", "", -1},
      {"2.1.0.7", "beta", "2.1.0.7", "", 1}, {"2.1.0.7", "beta", "2.1.0.7", "beta", 0},
      {"102.1.0.7", "", "2.1.0.7", "", 1},   {"2.3.1.100", "", "2.3.1.0", "", 1},
      {"2.3.1.100", "", "2.3.1.99", "", 1},  {"2.3.1.5", "", "2.3.1.100", "", -1},
      {"2.3.1.99", "", "2.3.1.100", "", -1}, {"2.3.1.100", "beta", "2.3.1.100", "beta", 0},
  };
  for (const auto& c : cases) {
    // The two bodies differ, so a result of 0 can only come from the version records.
    const std::string a = Versioned("a", c.a, c.aSpecial, "first");
    const std::string b = Versioned("b", c.b, c.bSpecial, "second");
    const int got = SetupCompareVersions(a.c_str(), b.c_str());
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " " << c.aSpecial << " / " << c.b << " " << c.bSpecial;
  }
}

TEST_F(SetupTest, CopyIfNewerCopiesWhatDiffersAndLeavesTheSameAlone) {
  const struct {
    const char* name;
    const char* sourceVersion;
    const char* targetVersion;
    const char* sourceBody;
    const char* targetBody;  // null: no target
    bool copied;
  } cases[] = {
      {"no target", "1.0.0.0", "", "new", nullptr, true},
      {"same version, other bytes", "1.0.0.0", "1.0.0.0", "new", "old", false},
      {"older source", "1.0.0.0", "2.0.0.0", "new", "old", true},
      {"newer source", "3.0.0.0", "2.0.0.0", "new", "old", true},
      {"a field above 99", "2.3.1.100", "2.3.1.0", "new", "old", true},
      {"no versions, other bytes", "", "", "new", "old", true},
      {"no versions, the same bytes", "", "", "same", "same", false},
  };
  for (const auto& c : cases) {
    const std::string source = Versioned("source", c.sourceVersion, "", c.sourceBody);
    const std::string target = tree_.Path("target/file");
    // A fresh folder for each row makes the count of files below belong to this row alone.
    std::filesystem::remove_all(tree_.Path("target"));
    std::filesystem::create_directories(tree_.Path("target"));
    if (c.targetBody != nullptr) {
      // Versioned writes below files/ only, so the old target is made there and its bytes are
      // carried over.
      testsupport::WriteFile(target,
                             testsupport::ReadFile(Versioned("old", c.targetVersion, "", c.targetBody)));
      chmod(target.c_str(), 0644);
    }
    const ino_t before = Inode(target);
    const std::string old = testsupport::ReadFile(target);
    // Starts out true, so the false expected below has to be written by the call.
    bool restart = true;
    ASSERT_TRUE(SetupCopyIfNewer(source.c_str(), target.c_str(), &restart)) << c.name;
    EXPECT_FALSE(restart) << c.name;
    if (c.copied) {
      EXPECT_EQ(testsupport::ReadFile(target), testsupport::ReadFile(source)) << c.name;
      EXPECT_NE(Inode(target), before) << c.name << ": written beside and renamed over";
    } else {
      EXPECT_EQ(Inode(target), before) << c.name;
      EXPECT_EQ(testsupport::ReadFile(target), old) << c.name;
    }
    // Nothing is left beside the target.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tree_.Path("target")))
      files += entry.exists();
    EXPECT_EQ(files, 1u) << c.name;
  }
  bool restart = false;
  EXPECT_FALSE(SetupCopyIfNewer(tree_.Path("missing").c_str(), tree_.Path("target/x").c_str(), &restart));
  // The target's folder is not made by the copy; a missing one is a failure.
  EXPECT_FALSE(SetupCopyIfNewer(Versioned("s", "").c_str(), tree_.Path("no folder/x").c_str(), &restart));
}

// Section and key names match without regard to case: directory under [install] in the source
// replaces Directory under [Install]. Lines before the first section and lines beginning with ; or
// # are not taken over, while what only the target has stays.
TEST_F(SetupTest, TheMergeTakesTheSourcesKeysAndKeepsTheTargetsOwn) {
  const std::string target = tree_.Path("etc/target.ini");
  const std::string source = tree_.Path("setup/source.ini");
  testsupport::WriteFile(target,
                         "; the installed file\n[Install]\nDirectory=/opt/old/\nVersion=01000000\n"
                         "[Trace]\nadmin=/tmp/keep.txt\n");
  testsupport::WriteFile(
      source,
      "before=any section\n; comment=skipped\n[install]\ndirectory=/opt/new/\n# also=skipped\n"
      "[Admin Utility]\nWinLogon=0\nTaskbarIcon=1\n[Empty]\nKey=\n");
  ASSERT_TRUE(SetupMergeConfig(target.c_str(), source.c_str()));
  const struct {
    const char* section;
    const char* key;
    const char* value;  // null: absent
  } cases[] = {
      {"Install", "Directory", "/opt/new/"},  // both: the source's value
      {"Install", "Version", "01000000"},     // the target's own
      {"Trace", "admin", "/tmp/keep.txt"},    // the target's own section
      {"Admin Utility", "WinLogon", "0"},     // only the source's: added
      {"Admin Utility", "TaskbarIcon", "1"}, {"Empty", "Key", ""},
      {"Install", "before", nullptr},  // before the first section
      {"Install", "; comment", nullptr},     {"Install", "# also", nullptr},
      {"Admin Utility", "# also", nullptr},
  };
  CConfig config;
  config.Open(false, target.c_str());
  for (const auto& c : cases) {
    // An empty value must really be written: "Key=" under [Empty] has to turn this text into "".
    char value[256] = "<untouched>";
    const int32_t code = config.GetStringFrom(true, c.section, c.key, value, sizeof value);
    if (c.value == nullptr) {
      EXPECT_NE(code, kConfigOk) << c.section << " " << c.key;
    } else {
      EXPECT_EQ(code, kConfigOk) << c.section << " " << c.key;
      EXPECT_STREQ(value, c.value) << c.section << " " << c.key;
    }
  }
  config.Close();
  EXPECT_EQ(testsupport::ReadFile(target).rfind("; the installed file\n", 0), 0u) << "comments stay";

  // A second merge changes nothing: the file is not rewritten.
  const ino_t before = Inode(target);
  ASSERT_TRUE(SetupMergeConfig(target.c_str(), source.c_str()));
  EXPECT_EQ(Inode(target), before);
}

TEST_F(SetupTest, SetConfigWritesVersionFolderAndLanguageOnceOnly) {
  WriteMachine("");
  // The folder has a space and a closing slash, and both have to reach the file unchanged.
  ASSERT_TRUE(SetupSetConfig("Deutsch", "/opt/other vrn/"));
  char machine[512] = {};
  ConfigGetPath(ConfigFile::Machine, machine, sizeof machine);
  char user[512] = {};
  ConfigGetPath(ConfigFile::User, user, sizeof user);
  CConfig config;
  config.Open(false, machine);
  char value[256] = {};
  ASSERT_EQ(config.GetStringFrom(true, "Install", "Directory", value, sizeof value), kConfigOk);
  EXPECT_STREQ(value, "/opt/other vrn/");
  ASSERT_EQ(config.GetStringFrom(true, "Install", "Version", value, sizeof value), kConfigOk);
  // The test program carries the library's texts but no version record.
  EXPECT_STREQ(value, "");
  ASSERT_EQ(config.GetStringFrom(true, "Language", "Current", value, sizeof value), kConfigOk);
  EXPECT_STREQ(value, "Deutsch");
  // Opening again moves the same object on to the user's file. The language has to be in both
  // files; folder and version are looked for in the machine's only.
  config.Open(false, user);
  ASSERT_EQ(config.GetStringFrom(true, "Language", "Current", value, sizeof value), kConfigOk);
  EXPECT_STREQ(value, "Deutsch");
  config.Close();
  const ino_t machineInode = Inode(machine);
  const ino_t userInode = Inode(user);
  ASSERT_TRUE(SetupSetConfig("Deutsch", "/opt/other vrn/"));
  EXPECT_EQ(Inode(machine), machineInode);
  EXPECT_EQ(Inode(user), userInode);
  // The repeat leaves both files untouched but still counts as done, hence a second OK line.
  EXPECT_EQ(TraceLines("Setup - SetConfig ... OK").size(), 2u);
}

TEST_F(SetupTest, TheComponentCommandsAreThePartsTexts) {
  WriteMachine("");
  const std::string csp = Place("vrncsp.so", install_);
  const std::string plugin = Place("vrnplg.so", install_);
  const std::string folder = "-path \"" + install_.substr(0, install_.size() - 1) + "\"";
  // 136 bytes at two digits each give the 272 digits checked below.
  std::string signature(136, '\0');
  std::string hex;
  for (int i = 0; i < 136; ++i) {
    // The bytes run 3, 10, 17 and so on, reach 255 at i = 36 and go on with 6. That covers values
    // that need a leading zero as well as bytes above 127.
    signature[i] = static_cast<char>(i * 7 + 3);
    char digits[3];
    // Without the cast a byte above 127 could be widened as a negative number and print as eight
    // digits, of which the buffer would keep only "ff".
    std::snprintf(digits, sizeof digits, "%.2x", static_cast<unsigned char>(signature[i]));
    hex += digits;
  }
  ASSERT_EQ(hex.size(), 272u);
  // A signature of fewer than 136 bytes is filled up with zeros: the bytes 00 03 give 0003 and 268
  // zeros, 272 digits again. For the provider WinLogon=0 takes -addcardsregistry away, while 1 and
  // a missing key keep it. An uninstall names neither folder nor signature, even with the file
  // present.
  const struct {
    const char* name;
    const char* sig;  // null: no signature file
    const char* config;
    bool install;
    const char* path;
    std::string expected;
  } cases[] = {
      {"plug-in", nullptr, "", true, plugin.c_str(), "-install " + folder + " -silent"},
      {"provider with its signature", "whole", "", true, csp.c_str(),
       "-install " + folder + " -signature " + hex + " -addcardsregistry -silent"},
      {"a short signature file counts zeros", "short", "", true, csp.c_str(),
       "-install " + folder + " -signature 0003" + std::string(268, '0') + " -addcardsregistry -silent"},
      {"a longer one its first 136 bytes", "long", "", true, csp.c_str(),
       "-install " + folder + " -signature " + hex + " -addcardsregistry -silent"},
      {"provider without one", nullptr, "", true, csp.c_str(),
       "-install " + folder + " -addcardsregistry -silent"},
      {"WinLogon=0", nullptr, "[Admin Utility]\nWinLogon=0\n", true, csp.c_str(),
       "-install " + folder + " -silent"},
      {"WinLogon=1", nullptr, "[Admin Utility]\nWinLogon=1\n", true, csp.c_str(),
       "-install " + folder + " -addcardsregistry -silent"},
      {"uninstall", "whole", "", false, csp.c_str(), "-uninstall -silent"},
  };
  for (const auto& c : cases) {
    WriteMachine(c.config);
    const std::string sig = install_ + "vrncsp.sig";
    // The row before may have left a signature, which would otherwise turn up in this row's
    // command.
    std::filesystem::remove(sig);
    if (c.sig != nullptr) {
      const std::string what = c.sig;
      // The length is given because the text starts with a null byte and would otherwise count as
      // empty.
      testsupport::WriteFile(sig, what == "whole"   ? signature
                                  : what == "short" ? std::string("\x00\x03", 2)
                                                    : signature + "more bytes after");
    }
    EXPECT_EQ(SetupComponentCommand(c.install, c.path, nullptr), c.expected) << c.name;
  }
  // A folder given by the caller replaces the install folder, and all its closing slashes are cut.
  EXPECT_EQ(SetupComponentCommand(true, plugin.c_str(), "/other/place///"),
            "-install -path \"/other/place\" -silent");
}

TEST_F(SetupTest, ASignedComponentIsLoadedCopiedAndCalled) {
  WriteMachine("");
  const std::string source = Place("vrnplg.so", tree_.Path("setup"));
  bool restart = true;
  ASSERT_TRUE(SetupInstallComponent(true, source.c_str(), install_.c_str(), &restart));
  EXPECT_FALSE(restart);
  EXPECT_TRUE(Loaded("vrnplg.so"));
  EXPECT_EQ(testsupport::ReadFile(install_ + "vrnplg.so"), testsupport::ReadFile(source));
  EXPECT_EQ(Calls(), std::vector<std::string>{"vrnplg.so -install -path \"" +
                                              install_.substr(0, install_.size() - 1) + "\" -silent"});
  EXPECT_EQ(TraceLines("Setup - Component Install ").size(), 2u);
  EXPECT_EQ(TraceLines("Setup - Component Install OK").size(), 1u);

  ForgetCalls();
  // Uninstalling takes the installed copy itself and no target. The entry has to be called before
  // the file is deleted, since it is the file's own code.
  ASSERT_TRUE(SetupInstallComponent(false, (install_ + "vrnplg.so").c_str(), nullptr, &restart));
  EXPECT_EQ(Calls(), std::vector<std::string>{"vrnplg.so -uninstall -silent"});
  EXPECT_FALSE(std::filesystem::exists(install_ + "vrnplg.so"));
}

TEST_F(SetupTest, AComponentWithOneByteChangedIsNeverLoadedCopiedOrCalled) {
  WriteMachine("");
  const std::string source = Place("vrncsp.so", tree_.Path("setup"));
  // The byte is changed after the library is in place, so its signature no longer fits the
  // content.
  FlipByte(source);
  bool restart = false;
  EXPECT_FALSE(SetupInstallComponent(true, source.c_str(), install_.c_str(), &restart));
  // Loading a library already runs its constructors, so the check has to come before the load and
  // not just before the call.
  EXPECT_FALSE(Loaded("vrncsp.so")) << "its constructor ran";
  EXPECT_FALSE(std::filesystem::exists(install_ + "vrncsp.so"));
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(TraceLines("Setup - Library '" + source + "' refused: its signature does not verify").size(), 1u);
  EXPECT_EQ(TraceLines("Setup - Component Install FAILED").size(), 1u);

  // Uninstalling such a file deletes it without running it.
  const std::string installed = install_ + "vrnxgina.so";
  std::filesystem::copy_file(source, installed);
  // The step reports failure although the file is gone, because the component's own uninstall
  // never ran.
  EXPECT_FALSE(SetupInstallComponent(false, installed.c_str(), nullptr, &restart));
  EXPECT_FALSE(std::filesystem::exists(installed));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SetupTest, AComponentWhoseEntryFailsFailsItsStep) {
  WriteMachine("");
  // The double is called and answers with 3, which fails the step; the single call counted below
  // shows that it is not tried again.
  setenv("VRN_TEST_SIBLING_RESULT", "3", 1);
  const std::string source = Place("vrnxgina.so", tree_.Path("setup"));
  bool restart = false;
  EXPECT_FALSE(SetupInstallComponent(true, source.c_str(), install_.c_str(), &restart));
  EXPECT_EQ(TraceLines("Setup - Failed to install library '" + source + "'").size(), 1u);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(SetupTest, OtherFilesAreOnlyCopiedAndAMissingLibraryFails) {
  WriteMachine("");
  // A text file without signature or version is accepted, because it is copied and never loaded.
  const std::string notes = Versioned("vrnxnotes.txt", "");
  bool restart = false;
  ASSERT_TRUE(SetupInstallComponent(true, notes.c_str(), install_.c_str(), &restart));
  EXPECT_EQ(testsupport::ReadFile(install_ + "vrnxnotes.txt"), "body");
  EXPECT_FALSE(
      SetupInstallComponent(true, tree_.Path("setup/vrnplg.so").c_str(), install_.c_str(), &restart));
}

TEST_F(SetupTest, IsInstalledLooksForTheLibraryOfTheName) {
  WriteMachine("");
  const std::string library = install_ + "vrn.so";
  std::filesystem::copy_file(Versioned("vrn.so", "1.2.3.4"), library);
  const struct {
    const char* folder;
    const char* name;
    const char* version;
    // With false the question is turned round: is a different version there? 01020305 then gives
    // true and 01020304 false.
    bool mustEqual;
    bool installed;
  } cases[] = {
      {nullptr, "vrn.dll", nullptr, true, true},     {nullptr, "/any/folder/vrn.exe", nullptr, true, true},
      {nullptr, "vrn", nullptr, true, true},         {nullptr, "vrn.so", "01020304", true, true},
      {nullptr, "vrn.so", "01020305", true, false},  {nullptr, "vrn.so", "01020305", false, true},
      {nullptr, "vrn.so", "01020304", false, false}, {nullptr, "vrnp11.dll", nullptr, true, false},
      {"/nowhere", "vrn.dll", nullptr, true, false}, {nullptr, "vrn.so", "1.2.3.4", true, true},
      {nullptr, "vrn.so", "1.2.3.104", true, false}, {nullptr, "vrn.so", "not a version", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetupIsInstalled(c.folder, c.name, c.version, c.mustEqual), c.installed)
        << c.name << " " << (c.version != nullptr ? c.version : "-");
  // A library without a version record is not an installed one.
  std::filesystem::copy_file(Versioned("vrnp11.so", ""), install_ + "vrnp11.so");
  EXPECT_FALSE(SetupIsInstalled(nullptr, "vrnp11.dll", nullptr, true));
  EXPECT_TRUE(SetupIsInstalled(install_.c_str(), "vrn.dll", nullptr, true));
}

// A program gets a single word, without the folder or the -silent that a library is given.
TEST_F(SetupTest, ProgramsAreCheckedCopiedAndRunWithTheirWord) {
  WriteMachine("");
  const std::string tool = Place("vrnxtool", tree_.Path("setup"));
  bool restart = false;
  ASSERT_TRUE(SetupExecutable(true, tool.c_str(), install_.c_str(), &restart));
  EXPECT_EQ(Calls(), std::vector<std::string>{"vrnxtool -install"});
  EXPECT_TRUE(std::filesystem::exists(install_ + "vrnxtool"));
  ForgetCalls();
  ASSERT_TRUE(SetupExecutable(false, (install_ + "vrnxtool").c_str(), nullptr, &restart));
  EXPECT_EQ(Calls(), std::vector<std::string>{"vrnxtool -uninstall"});
  EXPECT_FALSE(std::filesystem::exists(install_ + "vrnxtool"));

  ForgetCalls();
  // The first run has shown that this program works, so the changed byte alone can be why it is
  // refused now.
  FlipByte(tool);
  EXPECT_FALSE(SetupExecutable(true, tool.c_str(), install_.c_str(), &restart));
  EXPECT_TRUE(Calls().empty()) << "a changed program never runs";
  EXPECT_FALSE(std::filesystem::exists(install_ + "vrnxtool"));
  EXPECT_FALSE(SetupExecutable(true, "vrnxtool", install_.c_str(), &restart)) << "a path without a folder";
}

}  // namespace
