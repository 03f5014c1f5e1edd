// Desktop entries: the Exec value read back word for word (blanks, quotes,
// backslashes, '%' and '$' in a path), values the format refuses, the Exec
// of the entry's own group, and an entry written again only when it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/shell.h"
#include "tests/support/support.h"

namespace {

// Gives 0 when the file cannot be read by stat. Comparing the number before and after a write
// tells whether the file was replaced by a new one or left alone.
ino_t Inode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(Shell, ExecValuesReadBackWordForWord) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/vrn/vrn"},
      {"/opt/vrn/vrn", "-about"},
      {"/opt/my vrn/vrn", "-start"},
      {"/opt/100% $HOME/vrn", "-help"},
      {"/opt/quote\"back\\slash`tick/vrn", "a b", ""},
      {"/opt/x/vrnxadm", "-sign", "/home/u/a;b|c&d.txt"},
  };
  for (const auto& words : cases) {
    // The path and its arguments are passed apart but split back into one list, path first. A case
    // with a single word gives an empty argument list.
    const std::vector<std::string> arguments(words.begin() + 1, words.end());
    const std::string exec = platform::DesktopExecValue(words[0], arguments);
    std::vector<std::string> back;
    ASSERT_TRUE(platform::DesktopExecSplit(exec, &back)) << exec;
    // The empty last argument of the quote case must come back as a word of its own, not vanish
    // between blanks.
    EXPECT_EQ(back, words) << exec;
  }
}

TEST(Shell, ExecValuesTheFormatRefusesAreNotSplit) {
  std::vector<std::string> words;
  // No word at all, a quote that is never closed, and characters that the format reserves and
  // allows only inside quotes.
  for (const char* exec : {"", "   ", "\"/opt/open quote", "/opt/a;b", "/opt/$x", "/opt/a|b"})
    EXPECT_FALSE(platform::DesktopExecSplit(exec, &words)) << exec;
  // The field code %f stands for a file the launcher would fill in and is dropped, while %%
  // becomes a percent sign: four words in the text, three in the result.
  ASSERT_TRUE(platform::DesktopExecSplit("/usr/bin/viewer %f --x %%done", &words));
  EXPECT_EQ(words, (std::vector<std::string>{"/usr/bin/viewer", "--x", "%done"}));
}

TEST(Shell, TheExecOfTheEntrysOwnGroupIsRead) {
  testsupport::TempTree tree;
  const std::string entry = tree.Path("a.desktop");
  // Three lines must be passed over: an Exec in a group before, the key ExecX that merely begins
  // alike, and an Exec in the action group after. The right one has blanks around its equals sign,
  // and the two backslashes in the file read back as one.
  testsupport::WriteFile(entry,
                         "# comment\n[Other Group]\nExec=/wrong\n[Desktop Entry]\nName=A\nExecX=/no\n"
                         "Exec = \"/opt/my\\\\ vrn/vrn\" -start\n[Desktop Action x]\nExec=/wrong/too\n");
  std::vector<std::string> words;
  ASSERT_TRUE(platform::DesktopEntryExec(entry, &words));
  EXPECT_EQ(words, (std::vector<std::string>{"/opt/my\\ vrn/vrn", "-start"}));
  testsupport::WriteFile(entry, "[Desktop Entry]\nName=A\n");
  // A group without an Exec key fails in the same way as a missing file.
  EXPECT_FALSE(platform::DesktopEntryExec(entry, &words));
  EXPECT_FALSE(platform::DesktopEntryExec(tree.Path("missing.desktop"), &words));
}

TEST(Shell, AnEntryIsWrittenOnlyWhenItChanges) {
  testsupport::TempTree tree;
  const std::string entry = tree.Path("b.desktop");
  // Empty fields leave no line behind: the text below has no Comment, Icon or Categories. Only the
  // path is quoted, for its blank; -about needs no quotes.
  ASSERT_TRUE(
      platform::DesktopEntryWrite(entry, {"About", "", "/opt/my vrn/vrn", {"-about"}, "", "", {}, {}}));
  EXPECT_EQ(testsupport::ReadFile(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=About\nExec=\"/opt/my vrn/vrn\" -about\n");
  struct stat info {};
  stat(entry.c_str(), &info);
  // The mask strips the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  const ino_t first = Inode(entry);
  ASSERT_TRUE(
      platform::DesktopEntryWrite(entry, {"About", "", "/opt/my vrn/vrn", {"-about"}, "", "", {}, {}}));
  // The same entry again leaves the same inode, so the file was not replaced.
  EXPECT_EQ(Inode(entry), first);
  ASSERT_TRUE(
      platform::DesktopEntryWrite(entry, {"About", "", "/opt/my vrn/vrn", {"-help"}, "", "", {}, {}}));
  // A single changed argument is enough. The new inode shows that a new file took the old one's
  // place, rather than the old one being written over.
  EXPECT_NE(Inode(entry), first);
  // A refused entry makes the write fail.
  EXPECT_FALSE(platform::DesktopEntryWrite(entry, {"Two\nlines", "", "/x", {}, "", "", {}, {}}));
}

TEST(Shell, AnEntryCarriesItsCommentIconAndCategoriesWhenGiven) {
  platform::DesktopEntry entry{"Hilfe",
                               "Hilfe zur Chipkarten-Software lesen",
                               "/opt/my vrn/vrn",
                               {"-help"},
                               "vrn",
                               "System;Security;",
                               {},
                               {}};
  EXPECT_EQ(platform::DesktopEntryText(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Hilfe\n"
            "Comment=Hilfe zur Chipkarten-Software lesen\nExec=\"/opt/my vrn/vrn\" -help\nIcon=vrn\n"
            "Categories=System;Security;\n");
  // Goes through the three optional text fields by member pointer, so each is broken alone while
  // the others stay valid.
  for (std::string platform::DesktopEntry::*key :
       {&platform::DesktopEntry::comment, &platform::DesktopEntry::icon,
        &platform::DesktopEntry::categories}) {
    platform::DesktopEntry broken = entry;
    // With the icon, for example, the text would hold Icon=vrn followed by a second Exec line. The
    // whole entry is refused, not just the field.
    broken.*key += "\nExec=/bin/other";
    EXPECT_EQ(platform::DesktopEntryText(broken), "") << "a line break would add a key";
  }
}

TEST(Shell, AnEntryCarriesItsNameAndCommentInEachLanguageGiven) {
  platform::DesktopEntry entry{"Hilfe",
                               "Hilfe lesen",
                               "/opt/vrn/vrn",
                               {"-help"},
                               "",
                               "",
                               {{"de", "Hilfe"}, {"fr", "Aide"}, {"sv", ""}},
                               {{"fr", "Lire l'aide"}, {"pt_PT", "Ler a ajuda"}}};
  // Translations follow directly after the plain key, in the order given. The empty Swedish name
  // gets no line, while the German one is kept although it equals the plain name.
  EXPECT_EQ(
      platform::DesktopEntryText(entry),
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Hilfe\nName[de]=Hilfe\nName[fr]=Aide\n"
      "Comment=Hilfe lesen\nComment[fr]=Lire l'aide\nComment[pt_PT]=Ler a ajuda\nExec=/opt/vrn/vrn -help\n");
  // A comment in other languages only: without the comment itself, none.
  platform::DesktopEntry bare = entry;
  // The translated comments are still in the entry; searching for "Comment" finds those lines too,
  // so none of them may be written.
  bare.comment.clear();
  EXPECT_EQ(platform::DesktopEntryText(bare).find("Comment"), std::string::npos);
  // The language is checked as well as the text: "fr]=x\nExec" would close the bracket early and
  // begin a line of its own, and an empty language would give Name[]=.
  for (const platform::LocalizedValue& broken :
       {platform::LocalizedValue{"fr", "Aide\nExec=/bin/other"},
        platform::LocalizedValue{"fr]=x\nExec", "Aide"}, platform::LocalizedValue{"", "Aide"}}) {
    // A fresh copy each time, so that one broken value cannot hide the next.
    platform::DesktopEntry planted = entry;
    planted.names.push_back(broken);
    EXPECT_EQ(platform::DesktopEntryText(planted), "") << broken.locale << " " << broken.text;
  }
}

TEST(Shell, ReplaceIfChangedKeepsAFileThatReadsTheSame) {
  testsupport::TempTree tree;
  const std::string path = tree.Path("file");
  // The order matters, as each case is compared with the file the one before it left. The third
  // has the same text but another mode, which counts as a change; the last two show that empty
  // text is written once and then kept.
  const struct {
    const char* text;
    mode_t mode;
    bool rewritten;
  } cases[] = {
      {"one", 0644, true}, {"one", 0644, false}, {"one", 0755, true},
      {"two", 0755, true}, {"", 0755, true},     {"", 0755, false},
  };
  // No file exists yet, and Inode gives 0 for that, so the first write counts as a change.
  ino_t last = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::ReplaceFileIfChanged(path, c.text, c.mode)) << c.text;
    EXPECT_EQ(Inode(path) != last, c.rewritten) << c.text << " " << c.mode;
    EXPECT_EQ(testsupport::ReadFile(path), c.text);
    struct stat info {};
    stat(path.c_str(), &info);
    // The wider mask takes in the setuid, setgid and sticky bits, so none of them may be set by
    // the way.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    last = Inode(path);
  }
  // A missing parent folder is not created; the call fails.
  EXPECT_FALSE(platform::ReplaceFileIfChanged(tree.Path("no such folder/file"), "x", 0644));
}

}  // namespace
