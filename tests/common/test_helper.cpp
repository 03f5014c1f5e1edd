// The helpers in process: options, fields, patterns, file chores that must
// not follow links, the in-process command runner and the taskbar channel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/res/text_ids.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/taskbar_channel.h"
#include "tests/support/fake_host_services.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempTree;
using testsupport::WriteFile;

// Runs the helper functions and the platform calls beneath them inside the test process and checks
// results, output buffers and files on disk. Tests that touch files build a TempTree and look at
// it again after the call, often with a link or a blocked folder in the way. Where a helper hands
// work to the host, a CFakeHostServices in scope takes the calls and records them as text in
// order, so the same call can be tried before and after it exists. The taskbar test drives a
// receiver and a sender over a real local socket.
struct OptionCase {
  const char* line;
  const char* option;
  bool found;
  const char* value;
};

TEST(HelperTest, GetOptionFindsWordsOutsideQuotesAndTheirValues) {
  const OptionCase cases[] = {
      {"-token 3", "-token", true, "3"},  {"-view   \"my file.cer\" -x", "-view", true, "my file.cer"},
      {"-a 1 -a 2", "-a", true, "1"},     {"-name", "-name", true, ""},
      {"-other", "-name", false, ""},     {"-profile \"a -label b\" -label c", "-label", true, "c"},
      {"x-label 1", "-label", false, ""}, {"-open \"unterminated value", "-open", true, "unterminated value"},
  };
  for (const OptionCase& c : cases) {
    // Filled beforehand so that a lookup without a result has to empty the buffer: for "-other"
    // the value must be "" and not "junk".
    char value[64] = "junk";
    // The table fixes the finer rules: of two equal options the first wins, an option without a
    // value is found with an empty one, "-label" inside quotes or at the end of "x-label" does not
    // count, and a missing closing quote lets the value run to the end of the line.
    EXPECT_EQ(HelperGetOption(c.line, c.option, value, sizeof value), c.found) << c.line;
    EXPECT_STREQ(value, c.value) << c.line;
  }
  // Room for three characters and the terminator, so "abcdef" is cut to "abc" and the option still
  // counts as found.
  char small[4];
  EXPECT_TRUE(HelperGetOption("-v abcdef", "-v", small, sizeof small));
  EXPECT_STREQ(small, "abc");
}

TEST(HelperTest, GetFieldCountsFromZeroAndEmptiesBeyondTheEnd) {
  char out[8];
  HelperGetField("a;bb;ccc", ';', 1, out, sizeof out);
  EXPECT_STREQ(out, "bb");
  HelperGetField("a;bb;ccc", ';', 2, out, sizeof out);
  EXPECT_STREQ(out, "ccc");
  HelperGetField("a;bb;ccc", ';', 3, out, sizeof out);
  EXPECT_STREQ(out, "");
  // Two separators in a row enclose an empty field and are not merged; otherwise field 1 would be
  // "c".
  HelperGetField("a;;c", ';', 1, out, sizeof out);
  EXPECT_STREQ(out, "");
  // The size passed is 4 although the buffer has 8 bytes, so the cut must follow the argument.
  HelperGetField("abcdefghijk", ';', 0, out, 4);
  EXPECT_STREQ(out, "abc");
}

TEST(HelperTest, PatternsFollowWindowsRules) {
  // The cases that differ from a Unix shell: letter case is ignored, and a closing ".*" also
  // matches a name without a dot, so "~vrn*.*" finds "~vrn4711". A "?" stands for exactly one
  // character, which is why "a?c" does not match "ac".
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"~vrn*.*", "~vrn4711", true},
      {"~vrn*.*", "~VRN4711.tmp", true},
      {"*.*", "noext", true},
      {"~vrn*.*", "vrn4711", false},
      {"*.txt", "a.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"~vrn*.*", "~vrn.a.b", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::PatternMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(HelperTest, FindFilesListsFullPaths) {
  TempTree tree;
  WriteFile(tree.Path("d/~vrn1"), "x");
  WriteFile(tree.Path("d/~vrn2.dat"), "x");
  WriteFile(tree.Path("d/other"), "x");
  HelperList list;
  EXPECT_EQ(HelperFindFiles(tree.Path("d").c_str(), "~vrn*.*", &list), 2);
  // A folder is listed in no fixed order, so the entries are sorted before one is picked by index.
  std::sort(list.begin(), list.end());
  ASSERT_EQ(HelperListCount(&list), 2u);
  EXPECT_EQ(list[0], tree.Path("d/~vrn1"));
  HelperListFree(&list);
  EXPECT_EQ(HelperListCount(&list), 0u);
}

TEST(HelperTest, DeletePathRemovesLinksInsideButNotWhatTheyPointTo) {
  TempTree tree;
  WriteFile(tree.Path("outside/precious"), "keep");
  WriteFile(tree.Path("tree/a/b/file"), "x");
  // A read-only file must not stop the removal; on POSIX systems it is the folder's permission
  // that decides.
  chmod(tree.Path("tree/a/b/file").c_str(), 0400);
  // This link is the trap: a removal that descended through it would delete outside/precious.
  std::filesystem::create_directory_symlink(tree.Path("outside"), tree.Path("tree/a/link"));
  EXPECT_TRUE(HelperDeletePath(tree.Path("tree").c_str()));
  // symlink_status looks at the path itself, so even a leftover link would be noticed where exists
  // alone would follow it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree.Path("tree"))));
  EXPECT_EQ(ReadFile(tree.Path("outside/precious")), "keep");
  // A path that is itself a link loses the link only.
  std::filesystem::create_directory_symlink(tree.Path("outside"), tree.Path("alias"));
  EXPECT_TRUE(HelperDeletePath(tree.Path("alias").c_str()));
  EXPECT_EQ(ReadFile(tree.Path("outside/precious")), "keep");
}

TEST(HelperTest, DeleteFileRemovesALinkNotItsTarget) {
  TempTree tree;
  WriteFile(tree.Path("target"), "keep");
  std::filesystem::create_symlink(tree.Path("target"), tree.Path("link"));
  // Starts as true so that the check below proves the call has set it to false.
  bool deferred = true;
  EXPECT_TRUE(HelperDeleteFile(tree.Path("link").c_str(), &deferred));
  EXPECT_FALSE(deferred);
  EXPECT_EQ(ReadFile(tree.Path("target")), "keep");
  // A file that is not there counts as deleted, so callers need not look first.
  EXPECT_TRUE(HelperDeleteFile(tree.Path("missing").c_str(), &deferred));
}

TEST(HelperTest, MoveReplacesOnlyWhenAsked) {
  TempTree tree;
  WriteFile(tree.Path("a"), "A");
  WriteFile(tree.Path("b"), "B");
  // Without the replace flag an existing destination makes the move fail and stay unchanged.
  EXPECT_FALSE(HelperMoveFile(tree.Path("a").c_str(), tree.Path("b").c_str(), 0));
  EXPECT_EQ(ReadFile(tree.Path("b")), "B");
  EXPECT_TRUE(HelperMoveFile(tree.Path("a").c_str(), tree.Path("b").c_str(), kHelperMoveReplace));
  EXPECT_EQ(ReadFile(tree.Path("b")), "A");
  EXPECT_FALSE(std::filesystem::exists(tree.Path("a")));
  // Without a destination a delayed move deletes at once.
  EXPECT_TRUE(HelperMoveFile(tree.Path("b").c_str(), nullptr, kHelperMoveDelay));
  EXPECT_FALSE(std::filesystem::exists(tree.Path("b")));
}

TEST(HelperTest, CopyToTempNumbersTakenNamesAndRefusesAPlantedLink) {
  TempTree tree;
  WriteFile(tree.Path("src/report.txt"), "data");
  std::string folder = platform::PrivateTempFolder(Brand().prefix);
  ASSERT_FALSE(folder.empty());
  char first[kHelperPathSize], second[kHelperPathSize];
  // The buffer serves both ways: it holds the source path on entry and the path of the copy on
  // return. It therefore has the full path size, not just that of the source.
  std::strcpy(first, tree.Path("src/report.txt").c_str());
  std::strcpy(second, first);
  ASSERT_TRUE(HelperCopyToTemp(first));
  EXPECT_EQ(std::string(first), folder + "report.txt");
  ASSERT_TRUE(HelperCopyToTemp(second));
  // The number goes before the extension, so the copy keeps its file type.
  EXPECT_EQ(std::string(second), folder + "report1.txt");
  EXPECT_EQ(ReadFile(second), "data");
  // A link planted under the name is not written through.
  WriteFile(tree.Path("victim"), "safe");
  // The link already occupies the name other.txt, so the copy has to move on to other1.txt.
  // Opening the existing name for writing would have changed victim through the link.
  std::filesystem::create_symlink(tree.Path("victim"), folder + "other.txt");
  WriteFile(tree.Path("src/other.txt"), "evil");
  char third[kHelperPathSize];
  std::strcpy(third, tree.Path("src/other.txt").c_str());
  ASSERT_TRUE(HelperCopyToTemp(third));
  EXPECT_EQ(std::string(third), folder + "other1.txt");
  EXPECT_EQ(ReadFile(tree.Path("victim")), "safe");
}

// A private temporary folder taken by a squatter (here a folder others may
// enter) is refused, and the refusal is traced; the copy goes to the folder
// of the user's own that stands in for it.
TEST(HelperTest, CopyToTempRefusesASquattedFolderAndSaysSo) {
  TempTree tree;
  std::string folder = platform::PrivateTempFolder(Brand().prefix);
  ASSERT_FALSE(folder.empty());
  // Access for group and others is all it takes for the folder to be refused, even though it still
  // belongs to the same user.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  WriteFile(tree.Path("src/report.txt"), "data");
  std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  char path[kHelperPathSize];
  std::strcpy(path, tree.Path("src/report.txt").c_str());
  EXPECT_TRUE(HelperCopyToTemp(path));
  // Tracing is switched off before the file is read and before the tree goes out of scope.
  TraceSetFile(nullptr);
  const std::string instead = platform::FolderOf(path);
  // The trace names the refused folder without its final separator, which substr removes here, but
  // the substitute with it, as FolderOf returns it.
  EXPECT_NE(ReadFile(trace).find("Helper - Private temporary folder '" + folder.substr(0, folder.size() - 1) +
                                 "' refused, '" + instead + "' used"),
            std::string::npos)
      << ReadFile(trace);
  EXPECT_NE(instead, folder);
  EXPECT_EQ(ReadFile(path), "data");
  EXPECT_FALSE(std::filesystem::exists(folder + "report.txt"));
}

TEST(HelperTest, MakeFreeNameAppendsTheFirstFreeNumber) {
  TempTree tree;
  WriteFile(tree.Path("f.0"), "");
  WriteFile(tree.Path("f.1"), "");
  char path[kHelperPathSize];
  std::strcpy(path, tree.Path("f").c_str());
  // The name is built in place: f.0 and f.1 are taken, so the buffer ends up holding f.2.
  EXPECT_TRUE(HelperMakeFreeName(path));
  EXPECT_EQ(std::string(path), tree.Path("f.2"));
}

TEST(HelperTest, CreatePathMakesTheFoldersBeforeTheLastSeparator) {
  TempTree tree;
  // What follows the last separator is taken as a file name and left alone, so a path meant wholly
  // as folders needs a separator at its end.
  EXPECT_TRUE(HelperCreatePath(tree.Path("x/y/file.txt").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(tree.Path("x/y")));
  EXPECT_FALSE(std::filesystem::exists(tree.Path("x/y/file.txt")));
  // The host's folder creator does the work when one is installed.
  testsupport::CFakeHostServices host;
  EXPECT_TRUE(HelperCreatePath(tree.Path("p/q/").c_str()));
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0], "createFolder " + tree.Path("p/q/"));
}

TEST(HelperTest, SmallByteHelpers) {
  // An odd count, so the middle byte must stay where it is while the others trade places.
  uint8_t bytes[] = {1, 2, 3, 4, 5};
  HelperReverseBytes(bytes, sizeof bytes);
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[2], 3);
  HelperWipe(bytes, sizeof bytes);
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
  char out[32];
  // 951782400 is midnight UTC on 29 February 2000, and 3661 seconds add one hour, one minute and
  // one second. The date covers the leap day of a century year divisible by 400.
  EXPECT_STREQ(TimeFormatUtc(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", 951782400 + 3661),
               "2000-02-29 01:01:01");
}

TEST(HelperTest, WholeFilesRoundTripAndAMissingFileReadsEmpty) {
  TempTree tree;
  std::string path = tree.Path("data.bin");
  std::string bytes(200000, '\0');
  // Since 7 is odd, the low byte of i * 7 runs through all 256 values, so zeros and bytes above
  // 127 are covered too.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(HelperWriteFile(bytes.data(), bytes.size(), path.c_str()));
  std::vector<uint8_t> read;
  EXPECT_EQ(HelperReadFile(&read, path.c_str()), bytes.size());
  EXPECT_EQ(std::memcmp(read.data(), bytes.data(), bytes.size()), 0);
  EXPECT_EQ(HelperGetFileSize(path.c_str()), bytes.size());
  // The vector still holds the 200000 bytes read before, so a failed read has to clear it and not
  // merely return 0.
  EXPECT_EQ(HelperReadFile(&read, tree.Path("none").c_str()), 0u);
  EXPECT_TRUE(read.empty());
  EXPECT_FALSE(HelperFileExists(""));
  // A folder counts as existing as well, in spite of the function's name.
  EXPECT_TRUE(HelperFileExists(tree.root().c_str()));
}

TEST(HelperTest, StartInProcessRunsTheHostsCommandRunner) {
  // With no host installed there is nobody to run the command, so the call reports failure.
  EXPECT_FALSE(HelperStartMyself("-help", false));
  testsupport::CFakeHostServices host;
  EXPECT_TRUE(HelperStartMyself("-token 3", false));
  ASSERT_EQ(host.calls.size(), 1u);
  // The command line arrives unchanged, and the false in the call appears as show=0.
  EXPECT_EQ(host.calls[0], "entryAdmin -token 3 show=0");
}

TEST(HelperTest, HostServicesAnswerAsCancelledWhenNoneAreInstalled) {
  PinDialogContext context;
  context.slot = 7;
  char buffer[64] = "untouched";
  EXPECT_EQ(HostEnterPin(nullptr, &context), 0);
  EXPECT_EQ(HostEnterPassword(nullptr, CommonText::kPfxPassword, buffer, sizeof buffer), 0);
  // A cancelled password entry must leave the caller's buffer as it was.
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_FALSE(HostCardSerial(1, buffer, sizeof buffer));
  testsupport::CFakeHostServices host;
  EXPECT_EQ(HostEnterPin(nullptr, &context), 1);
  EXPECT_STREQ(context.pin, "1234");
  EXPECT_EQ(HostEnterPassword(nullptr, CommonText::kPfxPassword, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "secret");
  uint8_t der[3] = {0x30, 0x01, 0x00};
  HostCertificateStoreAdd(4, der, sizeof der, nullptr, 0, 0);
  EXPECT_TRUE(HostCardSerial(4, buffer, sizeof buffer));
  // The list holds just the four calls made since the fake was created, in order; the three
  // earlier ones were answered without it. The absent label is passed on as a null pointer and
  // recorded as such.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"enterPin slot=7 purpose=0", "enterPassword 1669 size=64",
                                                  "certificateStoreAdd slot=4 length=3 label=(null) value=0 "
                                                  "overwrite=0",
                                                  "cardSerial slot=4"}));
}

TEST(HelperTest, ShortcutIsADesktopEntryWithQuotedArguments) {
  TempTree tree;
  std::string link = tree.Path("Token Manager.desktop");
  EXPECT_TRUE(
      HelperCreateShortcut("/opt/my suite/vrn", "-token \"3 x\" 100%", "/opt/icon.png", 0, link.c_str()));
  // Name is taken from the file name without its extension. The program path is quoted because it
  // contains a blank, and "%" is doubled since a single one starts a field code in an Exec line.
  EXPECT_EQ(ReadFile(link),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Token Manager\n"
            "Exec=\"/opt/my suite/vrn\" -token \"3 x\" 100%%\nIcon=/opt/icon.png\n");
  // A line break in the arguments would begin a new line in the entry file, so it is refused.
  EXPECT_FALSE(HelperCreateShortcut("/bin/x", "a\nb", "", 0, tree.Path("bad.desktop").c_str()));
}

TEST(HelperTest, TaskbarReceiverTakesCommandsOfItsSizeOnly) {
  TempTree tree;
  std::string path = tree.Path("taskbar.sock");
  platform::CTaskbarReceiver receiver;
  ASSERT_TRUE(receiver.Open(path));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  // The socket is open to its owner alone; other users cannot connect to it and post commands.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  platform::CTaskbarSender sender;
  ASSERT_TRUE(sender.Connect(path));
  // A datagram of another size is dropped, the next command comes through.
  int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  // The structure was zeroed above, and strcpy needs a path that fits into sun_path with its
  // terminator.
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(sendto(raw, "123456789", 9, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 9);
  close(raw);
  EXPECT_TRUE(sender.Post(path, 19, 0x0300));
  uint32_t code = 0, parameter = 0;
  // One call must pass over the 9-byte datagram that is first in the queue and return the command
  // behind it.
  ASSERT_TRUE(receiver.Receive(2000, &code, &parameter));
  EXPECT_EQ(code, 19u);
  EXPECT_EQ(parameter, 0x0300u);
  // The queue is now empty: the dropped datagram does not turn up later as a command.
  EXPECT_FALSE(receiver.Receive(50, &code, &parameter));
  receiver.Close();
  // Once the receiver is closed, posting reports failure, so a sender can tell that nobody is
  // listening.
  EXPECT_FALSE(sender.Post(path, 9, 0));
}

}  // namespace

namespace {

TEST(HelperTest, CommandTextSplitsAtBlanksOutsideQuotesAndJoinsBack) {
  struct Case {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"-view \"/tmp/my file.cer\"", {"-view", "/tmp/my file.cer"}},
      {"  a   b ", {"a", "b"}},
      {"-x \"\" y", {"-x", "", "y"}},
      {"a\"b c\"d", {"ab cd"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // A quote may open in the middle of a word without ending it, so a"b c"d is the single part
    // "ab cd", and "" yields an empty part that must not be lost.
    EXPECT_EQ(platform::SplitCommandText(c.text), c.parts) << c.text;
    // The comparison is made on the parts, not the text: extra blanks are gone after a split, but
    // parts with blanks and empty ones must be quoted again by the join to survive.
    EXPECT_EQ(platform::SplitCommandText(platform::JoinCommandText(c.parts)), c.parts) << c.text;
  }
}

TEST(HelperTest, EnvironmentAnswers) {
  EXPECT_TRUE(HelperIsWinNtAtLeast(5, 0));
  EXPECT_TRUE(HelperIsWinNtAtLeast(5, 1));
  // The version reported lies from 5.1 up to, but not including, 6.0, so code that asks for 6.0
  // takes its older branch.
  EXPECT_FALSE(HelperIsWinNtAtLeast(6, 0));
  EXPECT_STREQ(HelperGetLastErrorText(true), "OK");
  // errno is set directly before each call because library calls in between may change it. Zero
  // gives the number in hex and decimal instead of a system text.
  errno = 0;
  EXPECT_STREQ(HelperGetLastErrorText(false), "0x00000000, 0");
  errno = ENOENT;
  EXPECT_STREQ(HelperGetLastErrorText(false), "No such file or directory");
  TempTree tree;
  char folder[kHelperPathSize];
  ASSERT_TRUE(HelperGetProgramsFolder(folder));
  // Who may write the machine's menu folder gets it, others their own.
  std::string expected = platform::ProgramsFolder(HelperIsAdministrator());
  EXPECT_EQ(std::string(folder), expected);
  EXPECT_EQ(platform::ProgramsFolder(false), tree.Path("home/.local/share/applications/"));
  EXPECT_EQ(platform::ProgramsFolder(true), tree.Path("machine/usr/share/applications/"));
}

}  // namespace
