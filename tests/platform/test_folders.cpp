#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
