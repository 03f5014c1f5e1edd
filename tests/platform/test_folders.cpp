#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/module.h"
#include "tests/support/support.h"

namespace {

TEST(Folders, MachinePathsMoveUnderTheTestRoot) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::MachineConfigFolder("vrn"), tree.Path("machine/etc/vrn/"));
  EXPECT_EQ(platform::MachinePath("/etc/x"), tree.Path("machine/etc/x"));
  EXPECT_EQ(platform::DefaultInstallFolder().rfind(tree.Path("machine/"), 0), 0u);
  EXPECT_EQ(platform::DefaultInstallFolder().back(), '/');
}

TEST(Folders, UserFolderFollowsXdg) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::UserConfigFolder("vrn"), tree.Path("home/.config/vrn/"));
  setenv("XDG_CONFIG_HOME", tree.Path("cfg").c_str(), 1);
  EXPECT_EQ(platform::UserConfigFolder("abc"), tree.Path("cfg/abc/"));
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(platform::UserConfigFolder("vrn"), tree.Path("home/.config/vrn/"));
}

TEST(Folders, PrivateTempFolderIsOursAndClosed) {
  testsupport::TempTree tree;
  std::string folder = platform::PrivateTempFolder("vrn");
  ASSERT_EQ(folder, tree.Path("tmp/vrn-" + std::to_string(geteuid()) + "/"));
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A folder others can enter is refused, not used.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(platform::PrivateTempFolder("vrn"), "");
  // A link planted in its place is refused too.
  std::string planted = tree.Path("tmp/abc-" + std::to_string(geteuid()));
  ASSERT_EQ(symlink(tree.Path("home").c_str(), planted.c_str()), 0);
  EXPECT_EQ(platform::PrivateTempFolder("abc"), "");
}

// A refused folder falls back to one of our own in the user's runtime
// folder ($XDG_RUNTIME_DIR, else /run/user/<uid> as a machine path), and
// the refused one is named; without a runtime folder there is none.
TEST(Folders, ARefusedFolderFallsBackToTheRuntimeFolder) {
  const std::string uid = std::to_string(geteuid());
  struct Case {
    const char* what;
    bool xdg;  // XDG_RUNTIME_DIR set (else the machine's /run/user/<uid>)
    std::function<void(const std::string& planted)> plant;
  };
  const Case cases[] = {
      {"a folder others may enter", false, [](const std::string& p) { mkdir(p.c_str(), 0755); }},
      {"a link", false, [](const std::string& p) { ASSERT_EQ(symlink("/", p.c_str()), 0); }},
      {"a plain file", false, [](const std::string& p) { testsupport::WriteFile(p, "x"); }},
      {"another user's folder", false,
       [](const std::string& p) {
         mkdir(p.c_str(), 0700);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a link in the runtime folder", true,
       [](const std::string& p) { ASSERT_EQ(symlink("/", p.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's folder" && geteuid() != 0) continue;
    testsupport::TempTree tree;
    const std::string runtime = c.xdg ? tree.Path("xdg") : tree.Path("machine/run/user/" + uid);
    const std::string planted = c.xdg ? runtime + "/vrn" : tree.Path("tmp/vrn-" + uid);
    std::string refused;
    EXPECT_EQ(platform::UserRuntimeFolder(), "");
    ASSERT_TRUE(platform::CreateFolders(runtime, 0700));
    ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    if (c.xdg) {
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
      // Without a runtime folder there is no fallback.
      ASSERT_EQ(chmod(runtime.c_str(), 0711), 0);
      c.plant(planted);
      EXPECT_EQ(platform::UserRuntimeFolder(), "");
      EXPECT_EQ(platform::PrivateTempFolder("vrn", &refused), "");
      EXPECT_EQ(refused, planted);
      refused.clear();
      ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
    }
    EXPECT_EQ(platform::UserRuntimeFolder(), runtime);
    if (c.xdg) c.plant(planted);
    const std::string folder = platform::PrivateTempFolder("vrn", &refused);
    EXPECT_EQ(folder, runtime + "/vrn-" + uid + "/");
    EXPECT_EQ(refused, planted);
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    // The same folder again, from another call (another process of the user).
    EXPECT_EQ(platform::PrivateTempFolder("vrn"), folder);
  }
}

TEST(Folders, PathPieces) {
  EXPECT_EQ(platform::FolderOf("/a/b/c.so"), "/a/b/");
  EXPECT_EQ(platform::FolderOf("c.so"), "");
  EXPECT_EQ(platform::FileNameOf("/a/b/c.so"), "c.so");
  EXPECT_EQ(platform::WithSeparator("/a"), "/a/");
  EXPECT_EQ(platform::WithSeparator("/a/"), "/a/");
  testsupport::TempTree tree;
  EXPECT_TRUE(platform::CreateFolders(tree.Path("x/y/z"), 0700));
  EXPECT_TRUE(platform::PathExists(tree.Path("x/y/z")));
}

TEST(Module, OwnFileIsThisProgram) {
  std::string own = platform::OwnFilePath();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(platform::FileNameOf(own), "platform_test_folders");
}

}  // namespace
