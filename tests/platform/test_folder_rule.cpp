// The rule for folders that hold what others must not change: each case a
// small tree under the test's root, judged as named and as its links lead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/folder_rule.h"
#include "tests/support/support.h"

namespace {

using platform::FolderVerdict;

// Stands for another user. Only root can give files away, so whatever uses this id is skipped for
// an ordinary caller.
constexpr uid_t kNobody = 65534;

// The mode is set with chmod after creation because the umask would strip bits from it. For "/a/b"
// with 0777 only b gets that mode, while a missing parent gets the default one. An owner of 0
// means the folder stays with the caller. A failed ASSERT leaves just this helper, so the calling
// test goes on.
void MakeFolder(const std::string& path, mode_t mode, uid_t owner = 0) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  if (owner != 0) {
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  }
}

TEST(FolderRule, EachPartOfThePathAsNamedAndAsItsLinksLead) {
  const struct {
    const char* what;
    // Set where the case hands a folder or link to another user, which takes root.
    bool needsRoot;
    // Builds the tree below the top before the path is judged.
    std::function<void(const std::string& top)> make;
    const char* folder;  // below the test's top folder
    FolderVerdict verdict;
    // Empty when nothing is refused. For a link it can be the target and not the name in the path.
    const char* part;  // the part the verdict is about, below the top
    // The prefix picks the form of Reason() to expect: "it: " when the named folder itself is
    // refused, "above: " when another part is. Empty skips the check.
    const char* reason;
  } cases[] = {
      {"a folder not made yet below safe ones", false, [](const std::string&) {}, "a/b", FolderVerdict::kSafe,
       "", ""},
      {"a folder others may write", false, [](const std::string& t) { MakeFolder(t + "/a", 0777); }, "a",
       FolderVerdict::kWritable, "a", "it: others may write to it (mode 0777)"},
      {"a folder its group may write", false, [](const std::string& t) { MakeFolder(t + "/a", 0775); }, "a",
       FolderVerdict::kWritable, "a", "it: others may write to it (mode 0775)"},
      {"a folder below one others may write", false,
       [](const std::string& t) { MakeFolder(t + "/a/b", 0777); }, "a/b/c", FolderVerdict::kWritable, "a/b",
       "above: others may write to it (mode 0777)"},
      {"a folder below a sticky one", false, [](const std::string& t) { MakeFolder(t + "/s", 01777); },
       "s/mine", FolderVerdict::kSafe, "", ""},
      {"the sticky folder itself", false, [](const std::string& t) { MakeFolder(t + "/s", 01777); }, "s",
       FolderVerdict::kWritable, "s", "it: others may write to it (mode 1777)"},
      {"a file where the folder is to be", false,
       [](const std::string& t) { testsupport::WriteFile(t + "/f", "x"); }, "f", FolderVerdict::kNotFolder,
       "f", "it: it is no folder"},
      {"a file above it", false, [](const std::string& t) { testsupport::WriteFile(t + "/f", "x"); }, "f/a",
       FolderVerdict::kNotFolder, "f", "above: it is no folder"},
      {"a link to a folder others may write", false,
       [](const std::string& t) {
         MakeFolder(t + "/open", 0777);
         // The expected part is "open", since the mode that matters belongs to the folder the link
         // leads to.
         std::filesystem::create_directory_symlink(t + "/open", t + "/link");
       },
       "link/a", FolderVerdict::kWritable, "open", "above: others may write to it (mode 0777)"},
      {"a link to a file", false,
       [](const std::string& t) {
         testsupport::WriteFile(t + "/f", "x");
         // The link is the last part of the path, yet the reason has the "above" form, because the
         // refused part is the file f and not the path as named.
         std::filesystem::create_symlink(t + "/f", t + "/link");
       },
       "link", FolderVerdict::kNotFolder, "f", "above: it is no folder"},
      {"a folder of another user", true, [](const std::string& t) { MakeFolder(t + "/a", 0755, kNobody); },
       "a", FolderVerdict::kOwner, "a", "it: it belongs to user 65534"},
      {"a folder of another user's in a sticky folder", true,
       [](const std::string& t) {
         MakeFolder(t + "/s", 01777);
         // The folder is both foreign and open to all. Expecting kOwner pins down that the owner
         // is reported ahead of the mode, and the missing parts below do not hide it.
         MakeFolder(t + "/s/cfg", 0777, kNobody);
       },
       "s/cfg/pkcs11/modules", FolderVerdict::kOwner, "s/cfg", "above: it belongs to user 65534"},
      {"another user's link in a sticky folder, to a folder of ours", true,
       [](const std::string& t) {
         MakeFolder(t + "/s", 01777);
         MakeFolder(t + "/mine", 0755);
         std::filesystem::create_directory_symlink(t + "/mine", t + "/s/cfg");
         // lchown changes the link itself, where chown would change the folder it names. That
         // folder is ours with 0755, so only the link's owner can cause the refusal.
         ASSERT_EQ(lchown((t + "/s/cfg").c_str(), kNobody, kNobody), 0);
       },
       "s/cfg/a", FolderVerdict::kOwner, "s/cfg", "above: it belongs to user 65534"},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && geteuid() != 0) continue;
    // A new tree for each case, so no folder or link of an earlier one is left on the path.
    testsupport::TempTree tree;
    const std::string top = tree.Path("top");
    // Sets the mode outright, so that the umask cannot make the top itself the refused part.
    MakeFolder(top, 0755);
    c.make(top);
    const platform::FolderJudgement judged = platform::FolderJudge(top + "/" + c.folder);
    EXPECT_EQ(judged.verdict, c.verdict) << c.what << ": " << judged.Reason();
    // For a refused "a/b/c" with part "a/b" this expects the full path of a/b. A case without a
    // part expects an empty string, not the top.
    EXPECT_EQ(judged.part, std::string(c.part).empty() ? "" : top + "/" + c.part) << c.what;
    const std::string reason = c.reason;
    if (reason.rfind("it: ", 0) == 0) {
      EXPECT_EQ(judged.Reason(), reason.substr(4)) << c.what;
    } else if (reason.rfind("above: ", 0) == 0) {
      // With part "f" and "above: it is no folder", the 7 characters of the prefix go and the
      // expected text is the quoted path of f, then " above it: it is no folder".
      EXPECT_EQ(judged.Reason(), "'" + judged.part + "' above it: " + reason.substr(7)) << c.what;
    }
  }
}

TEST(FolderRule, RelativePathsAreRefused) {
  EXPECT_EQ(platform::FolderJudge("relative/path").verdict, FolderVerdict::kRelative);
  // An empty path has no leading slash and counts as relative.
  EXPECT_EQ(platform::FolderJudge("").verdict, FolderVerdict::kRelative);
  EXPECT_EQ(platform::FolderMakeJudged("relative", 0755).verdict, FolderVerdict::kRelative);
}

TEST(FolderRule, MakingMakesTheMissingPartsAndJudgesWhatIsThere) {
  testsupport::TempTree tree;
  const std::string top = tree.Path("top");
  MakeFolder(top, 0755);
  // Two missing levels and a trailing slash: both are made by one call.
  const platform::FolderJudgement made = platform::FolderMakeJudged(top + "/a/b/", 0755);
  EXPECT_TRUE(made.Safe()) << made.Reason();
  EXPECT_TRUE(std::filesystem::is_directory(top + "/a/b"));
  // A refused folder is left as it was: nothing made below it.
  MakeFolder(top + "/open", 0777);
  EXPECT_EQ(platform::FolderMakeJudged(top + "/open/x", 0755).verdict, FolderVerdict::kWritable);
  EXPECT_FALSE(std::filesystem::exists(top + "/open/x"));
  // A folder that cannot be made says why.
  testsupport::WriteFile(top + "/file", "x");
  EXPECT_EQ(platform::FolderMakeJudged(top + "/file/x", 0755).verdict, FolderVerdict::kNotFolder);
  if (geteuid() == 0) {
    // Another user took the name in a sticky folder first: seen once made.
    MakeFolder(top + "/s", 01777);
    // The sticky parent would pass, so the verdict has to come from the owner of "taken".
    MakeFolder(top + "/s/taken", 0755, kNobody);
    const platform::FolderJudgement taken = platform::FolderMakeJudged(top + "/s/taken/mine", 0755);
    EXPECT_EQ(taken.verdict, FolderVerdict::kOwner);
    EXPECT_FALSE(std::filesystem::exists(top + "/s/taken/mine"));
  }
}

TEST(FolderRule, RootLeavesAUsersFoldersToThatUser) {
  testsupport::TempTree tree;
  const std::string top = tree.Path("top");
  MakeFolder(top, 0755);
  // The nearest folder that exists is the top, which is the caller's own.
  EXPECT_FALSE(platform::FolderIsAUsersForRoot(top + "/not/there"));
  EXPECT_FALSE(platform::FolderIsAUsersForRoot("relative"));
  if (geteuid() != 0) {
    EXPECT_FALSE(platform::FolderIsAUsersForRoot(top)) << "only root asks";
    return;
  }
  MakeFolder(top + "/home", 0700, kNobody);
  EXPECT_TRUE(platform::FolderIsAUsersForRoot(top + "/home"));
  // Neither .config nor vrn exists, so the answer has to come from home, the nearest folder above
  // them that does.
  EXPECT_TRUE(platform::FolderIsAUsersForRoot(top + "/home/.config/vrn/"));
}

}  // namespace
