#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/module.h"
#include "platform/service_manager.h"
#include "tests/support/support.h"

namespace {

// The folder under the user's secret name that stands in for a refused one
// when there is no runtime folder: its key in the user's configuration
// folder, made by the first call.
std::string KeyedFolder(const testsupport::TempTree& tree, const std::string& prefix) {
  const std::string key = testsupport::ReadFile(tree.Path("home/.config/" + prefix + "/temp-folder.key"));
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  return tree.Path("tmp/" + prefix + "-" + std::to_string(geteuid()) + "-" + key + "/");
}

TEST(Folders, MachinePathsMoveUnderTheTestRoot) {
  testsupport::TempTree tree;
  EXPECT_EQ(platform::MachineConfigFolder("vrn"), tree.Path("machine/etc/vrn/"));
  EXPECT_EQ(platform::MachinePath("/etc/x"), tree.Path("machine/etc/x"));
  EXPECT_EQ(platform::DefaultInstallFolder().rfind(tree.Path("machine/"), 0), 0u);
  EXPECT_EQ(platform::DefaultInstallFolder().back(), '/');
}

// All a pipe brings until its writers close it.
std::string ReadAndClose(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// What the folder layer answers in a child run as another user (nobody):
// "users" or "machine" for MachineFolderIsUsers, then the folders.
std::string AnswersAsNobody() {
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    std::string text = "no uid";
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      text = std::string(platform::MachineFolderIsUsers("vrn") ? "users" : "machine") + " " +
             (platform::MayWriteMachineFolder("vrn") ? "may-write" : "read-only") + " " +
             platform::MachineConfigFolder("vrn") + " " + platform::DefaultInstallFolder("vrn") + " " +
             platform::UserUnitFolder("vrn");
    }
    ssize_t ignored = write(channel[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(channel[1]);
  const std::string text = ReadAndClose(channel[0]);
  waitpid(child, nullptr, 0);
  return text;
}

TEST(Folders, AUserWithoutAnInstallForAllUsersKeepsTheMachinesFilesInTheUsersFolders) {
  testsupport::TempTree tree;
  EXPECT_FALSE(platform::MachineFolderIsUsers("vrn")) << "never for root";
  EXPECT_TRUE(platform::MayWriteMachineFolder("vrn"));
  if (geteuid() != 0) GTEST_SKIP() << "the cases below need root to run a child as nobody";
  chmod(tree.root().c_str(), 0755);
  const std::string home = tree.Path("home/"), machine = tree.Path("machine/");
  const std::string system = platform::DefaultInstallFolder("vrn");  // root's answer
  // The root and the machine folder are root's: nobody can make /etc/vrn.
  EXPECT_EQ(AnswersAsNobody(), "users read-only " + home + ".config/vrn/machine/ " + home +
                                   ".local/lib/vrn/ " + home + ".config/systemd/user/");
  // An install for all users made /etc/vrn: its files count.
  std::filesystem::create_directories(machine + "etc/vrn");
  EXPECT_EQ(AnswersAsNobody(),
            "machine read-only " + machine + "etc/vrn/ " + system + " " + machine + "etc/systemd/user/");
  // A root the user may write (a test's own): the machine's folders there.
  std::filesystem::remove_all(machine + "etc");
  ASSERT_EQ(chown(machine.c_str(), 65534, 65534), 0);
  EXPECT_EQ(AnswersAsNobody(),
            "machine may-write " + machine + "etc/vrn/ " + system + " " + machine + "etc/systemd/user/");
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
  const std::string instead = platform::PrivateTempFolder("vrn");
  EXPECT_EQ(instead, KeyedFolder(tree, "vrn"));
  // A link planted in its place is refused too.
  std::string planted = tree.Path("tmp/abc-" + std::to_string(geteuid()));
  ASSERT_EQ(symlink(tree.Path("home").c_str(), planted.c_str()), 0);
  const std::string abc = platform::PrivateTempFolder("abc");
  EXPECT_EQ(abc, KeyedFolder(tree, "abc"));
  EXPECT_NE(KeyedFolder(tree, "abc").substr(tree.Path("tmp/abc-").size()),
            instead.substr(tree.Path("tmp/vrn-").size()));
}

// A refused folder falls back to one of our own in the user's runtime
// folder ($XDG_RUNTIME_DIR, else /run/user/<uid> as a machine path), and
// the refused one is named; without a runtime folder, to one under the
// user's secret name.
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
      // Without a runtime folder: the folder under the secret name.
      ASSERT_EQ(chmod(runtime.c_str(), 0711), 0);
      c.plant(planted);
      EXPECT_EQ(platform::UserRuntimeFolder(), "");
      const std::string keyed = platform::PrivateTempFolder("vrn", &refused);
      EXPECT_EQ(keyed, KeyedFolder(tree, "vrn"));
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

// The folder under the secret name is the same for every call (every
// process of the user), private, and its key a private file of the user's
// configuration folder; a key folder or key file that others may change
// gives none.
TEST(Folders, TheFolderUnderTheSecretNameIsOneAndPrivate) {
  testsupport::TempTree tree;
  const std::string uid = std::to_string(geteuid());
  // Taken first, open to all.
  const std::string squatted = tree.Path("tmp/vrn-" + uid);
  ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0);
  ASSERT_EQ(chmod(squatted.c_str(), 0777), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
  }
  std::string refused;
  const std::string folder = platform::PrivateTempFolder("vrn", &refused);
  EXPECT_EQ(refused, squatted);
  ASSERT_EQ(folder, KeyedFolder(tree, "vrn"));
  EXPECT_EQ(platform::PrivateTempFolder("vrn"), folder);
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  const std::string key = tree.Path("home/.config/vrn/temp-folder.key");
  ASSERT_EQ(lstat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The squatted folder is left as it was.
  ASSERT_EQ(lstat(squatted.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);
  // A key others could change is no key.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(platform::PrivateTempFolder("vrn"), "");
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(chmod(tree.Path("home/.config/vrn").c_str(), 0777), 0);
  EXPECT_EQ(platform::PrivateTempFolder("vrn"), "");
  ASSERT_EQ(chmod(tree.Path("home/.config/vrn").c_str(), 0700), 0);
  EXPECT_EQ(platform::PrivateTempFolder("vrn"), folder);
}

// What the folder layer reported about new keys, in order.
std::vector<std::pair<std::string, std::string>> newKeys;
void RecordNewKey(const std::string& taken, const std::string& instead) {
  newKeys.emplace_back(taken, instead);
}

// The folder under the secret name, made once with the plain name taken.
std::string FirstKeyedFolder(const testsupport::TempTree& tree) {
  const std::string plain = tree.Path("tmp/vrn-" + std::to_string(geteuid()));
  EXPECT_EQ(mkdir(plain.c_str(), 0777), 0);
  EXPECT_EQ(chmod(plain.c_str(), 0777), 0);
  const std::string folder = platform::PrivateTempFolder("vrn");
  EXPECT_EQ(folder, KeyedFolder(tree, "vrn"));
  return folder;
}

// A cleaner removed the folder under the secret name and something that is
// no private folder of ours took the name: the next call writes a new key
// (reported once, by the call that wrote it), its folder is private, every
// later call finds that one, and what took the old name stays as it was.
TEST(Folders, AFolderUnderTheSecretNameFoundTakenGetsANewKey) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> plant;
    bool rootOnly;
  };
  const Case cases[] = {
      {"a folder others may enter",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
       },
       false},
      {"a folder of ours the group may enter",
       [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0750), 0); }, false},
      {"a link to a private folder of ours",
       [](const std::string& p) {
         ASSERT_EQ(symlink(platform::UserConfigFolder("vrn").c_str(), p.c_str()), 0);
       },
       false},
      {"a plain file", [](const std::string& p) { testsupport::WriteFile(p, "x"); }, false},
      {"another user's private folder",
       [](const std::string& p) {
         ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && geteuid() != 0) continue;
    testsupport::TempTree tree;
    const std::string first = FirstKeyedFolder(tree);
    ASSERT_FALSE(first.empty());
    const std::string taken = first.substr(0, first.size() - 1);
    ASSERT_EQ(rmdir(taken.c_str()), 0);
    c.plant(taken);
    struct stat planted {};
    ASSERT_EQ(lstat(taken.c_str(), &planted), 0);
    newKeys.clear();
    platform::PrivateTempFolderOnNewKey(&RecordNewKey);
    const std::string folder = platform::PrivateTempFolder("vrn");
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder, first);
    EXPECT_EQ(folder, KeyedFolder(tree, "vrn"));
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(tree.Path("home/.config/vrn/temp-folder.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(newKeys, (std::vector<std::pair<std::string, std::string>>{{taken, folder}}));
    // Every later call (another process of the user) finds the same one.
    EXPECT_EQ(platform::PrivateTempFolder("vrn"), folder);
    EXPECT_EQ(newKeys.size(), 1u);
    struct stat after {};
    ASSERT_EQ(lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    platform::PrivateTempFolderOnNewKey(nullptr);
  }
}

// Processes of the user that find the name taken at the same moment agree
// on one new key: one of them writes it, the others read it.
TEST(Folders, ProcessesThatFindTheNameTakenAtOnceAgreeOnOneNewKey) {
  testsupport::TempTree tree;
  const std::string first = FirstKeyedFolder(tree);
  const std::string taken = first.substr(0, first.size() - 1);
  ASSERT_EQ(rmdir(taken.c_str()), 0);
  ASSERT_EQ(mkdir(taken.c_str(), 0777), 0);
  ASSERT_EQ(chmod(taken.c_str(), 0777), 0);
  constexpr int kChildren = 8;
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      close(channel[0]);
      newKeys.clear();
      platform::PrivateTempFolderOnNewKey(&RecordNewKey);
      const std::string folder = platform::PrivateTempFolder("vrn");
      const std::string line = folder + " " + std::to_string(newKeys.size()) + "\n";
      ssize_t ignored = write(channel[1], line.data(), line.size());
      (void)ignored;
      _exit(0);
    }
    children.push_back(child);
  }
  close(channel[1]);
  const std::string text = ReadAndClose(channel[0]);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  const std::string folder = KeyedFolder(tree, "vrn");
  EXPECT_NE(folder, first);
  size_t written = 0, lines = 0;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    const std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.substr(0, line.find(' ')), folder) << line;
    written += std::stoul(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(lines, static_cast<size_t>(kChildren)) << text;
  EXPECT_EQ(written, 1u) << text;
}

TEST(Folders, PathPieces) {
  EXPECT_EQ(platform::FolderOf("/a/b/c.so"), "/a/b/");
  EXPECT_EQ(platform::FolderOf("c.so"), "");
  EXPECT_EQ(platform::FileNameOf("/a/b/c.so"), "c.so");
  EXPECT_EQ(platform::WithSeparator("/a"), "/a/");
  EXPECT_EQ(platform::WithSeparator("/a/"), "/a/");
  EXPECT_EQ(platform::WithoutSeparator("/a//"), "/a");
  EXPECT_EQ(platform::WithoutSeparator("/a"), "/a");
  EXPECT_EQ(platform::WithoutSeparator("//"), "/");
  EXPECT_EQ(platform::WithoutSeparator(""), "");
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
