// The token view's commands against the stand-in main library: what each
// sends, in which order and for which slot, the boxes it shows, and the
// files it writes; certificates made by openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTabBar>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/owner_draw_list.h"
#include "admin/xadmin.h"
#include "common/base/encode.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/admin_fixture.h"
#include "tests/admin/admin_window.h"

namespace {

using admintest::Base64;
using admintest::HasLine;
using admintest::Shell;
using admintest::StubTree;

using Boxes = admintest::Boxes;
using FileDialogs = admintest::FileDialogs;
// The commands are driven by the tests alone: the list's selection round
// runs now, and its timers are silenced, since under load one firing while
// a dialog is up would show another slot mid-command.
struct Window : admintest::AdminWindow {
  // The base is complete before this body runs, so the timers it set up exist by the time they are
  // silenced.
  Window() { SilenceTimers(); }
};

using Certificates = admintest::Certificates;

// Describes a card in slot 4 with one certificate and a soft token in slot 101. Every entry ends
// in a newline, so a test can append its own lines. The stub takes the first line that matches, so
// an appended line can add an answer but cannot override one given here.
std::string TokenScript(const Certificates& c) {
  return "enum SlotCard 0=4;Reader A;Ada (PIN)\n"
         "enum SlotSoft 0=101;Soft slot;Soft one\n"
         "get TokenInfo=4;Ada (PIN);1234;Maker;Card;;4;8;0\n"
         "get LoggedIn=true\n"
         "enum Certificate 0=4;4;01;Holder 1;2.5.4.3=Holder 1;2.5.4.3=Holder 1;" +
         Base64(c.der1) + "\n";
}

// A card's token page on its certificates tab, one certificate listed.
struct TokenPage {
  // Member order matters: certs is built from tree, and destruction runs backwards, so the window
  // goes first while the boxes, the certificates and the tree still exist.
  StubTree tree;
  Certificates certs{tree};
  Boxes boxes;
  // Held by pointer because the script has to be written before the window is built; a plain
  // member would be constructed ahead of the constructor's body.
  std::unique_ptr<Window> window;
  TokenPage() {
    // Any call the window makes while it is being built already finds these answers.
    tree.Script(TokenScript(certs));
    window = std::make_unique<Window>();
    window->view->ShowTokenInfo(4, 0);
  }
};

TEST(AdminCommandsTest, ImportTwiceShowsAlreadyListedWhateverTheFilesForm) {
  StubTree tree;
  Certificates certs(tree);
  // An empty DER would leave the certificate's last field in the script blank, and the comparisons
  // below would prove nothing.
  ASSERT_FALSE(certs.der1.empty());
  tree.Script(TokenScript(certs));
  for (const char* name : {"c1.der", "c1.pem", "c2.der", "c2.pem"})
    ASSERT_TRUE(std::filesystem::exists(tree.Path(name))) << name;
  Boxes boxes;
  Window window;
  window.view->ShowTokenInfo(4, 0);
  // The script has index 0 only and the stub answers "" for index 1, so exactly one row is
  // expected.
  ASSERT_EQ(window.view->List()->topLevelItemCount(), 1);
  for (const char* name : {"c1.der", "c1.pem"}) {
    SCOPED_TRACE(name);
    // Drops the calls logged so far, so the check below sees only what this import sends.
    tree.TakeLog();
    boxes.texts.clear();
    window.view->WriteCertificate(4, tree.Path(name));
    // Comparing the whole vector also proves that no second box followed.
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Certificate already exists. (E45)"});
    EXPECT_FALSE(HasLine(tree.LogLines(), "PlgInvoke handle=1 command='WriteCertificate'"));
  }
  // A new one, by the menu's file dialog: its DER as Base64; a PEM file's
  // text as it is.
  tree.TakeLog();
  boxes.texts.clear();
  FileDialogs dialogs({tree.Path("c2.der")});
  window.view->OnCommand(kCmdCertImport);
  std::vector<std::string> log = tree.TakeLog();
  // The handle is 1 because the stub counts handles afresh for each log file and this test opens
  // one window. The length is the stub's own count of the characters it received.
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='Certificate' value='" + Base64(certs.der2) +
                               "' length=" + std::to_string(Base64(certs.der2).size())));
  EXPECT_TRUE(HasLine(log, "PlgInvoke handle=1 command='WriteCertificate'"));
  EXPECT_TRUE(boxes.Saw("The import of the certificate was successful."));
  window.view->WriteCertificate(4, tree.Path("c2.pem"));
  // The stub logs the value as it stands, so the PEM text's line breaks spread this call over
  // several log lines. Only the beginning of the first one can be matched.
  EXPECT_TRUE(admintest::HasLineStarting(tree.TakeLog(),
                                         "PlgSetProperty handle=1 name='Certificate' value='-----BEGIN"));
  // A refusal is shown with its code's message.
  tree.Script(TokenScript(certs) + "invoke WriteCertificate=6\n");
  boxes.texts.clear();
  // Without an invoke line the stub answers 0, which the import above reported as success; now it
  // answers 6. The file is c2, which the script does not list, so the import gets past the
  // duplicate check and reaches the call.
  window.view->WriteCertificate(4, tree.Path("c2.der"));
  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_FALSE(boxes.Saw("The import"));
}

// Import asks for the file first: a cancelled dialog picks no token and
// shows nothing; a file chosen on another page goes to the first token.
TEST(AdminCommandsTest, ImportAsksForTheFileBeforeItPicksAToken) {
  StubTree tree;
  Certificates certs(tree);
  // The log's lines without the handle, which each window has its own of.
  const auto calls = [&tree] {
    // Works on a copy of the log: "PlgInvoke handle=2 command='X'" becomes "PlgInvoke
    // command='X'".
    std::vector<std::string> lines = tree.LogLines();
    for (std::string& line : lines) {
      const size_t handle = line.find(" handle=");
      // The search starts one past the space before "handle=", so it finds the space after the
      // number. When the handle ends the line, find gives npos and erase cuts through to the end:
      // "PlgClear handle=2" becomes "PlgClear".
      if (handle != std::string::npos) line.erase(handle, line.find(' ', handle + 1) - handle);
    }
    return lines;
  };
  const std::string activeSlot4 = "PlgSetProperty name='ActiveSlot' value='4' length=1";
  // The cancelled dialog must behave the same whether or not there is a token that could have been
  // picked.
  for (const bool tokens : {true, false}) {
    SCOPED_TRACE(tokens ? "tokens" : "none");
    tree.Script(tokens ? TokenScript(certs) : "");
    Boxes boxes;
    Window window;
    // Starts from a page that belongs to no slot, so a token picked too early would show as a
    // changed mode.
    window.view->ShowVersion();
    tree.TakeLog();
    // With no path to hand out, the dialog counts as cancelled; proposed still records that it was
    // opened.
    FileDialogs cancelled({});
    window.view->OnCommand(kCmdCertImport);
    EXPECT_EQ(cancelled.proposed.size(), 1u);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{});
    EXPECT_FALSE(admintest::HasLineStarting(calls(), "PlgSetProperty name='ActiveSlot'"));
    EXPECT_EQ(window.view->Mode(), kModeProduct);
  }
  tree.Script(TokenScript(certs));
  Boxes boxes;
  Window window;
  window.view->ShowVersion();
  tree.TakeLog();
  std::vector<std::string> atDialog;
  // A hook of its own instead of FileDialogs, because the log has to be captured at the moment the
  // dialog opens.
  HelperSetFileDialogHookForTest([&](bool, std::string* path) {
    atDialog = calls();
    *path = tree.Path("c2.der");
    return true;
  });
  window.view->OnCommand(kCmdCertImport);
  // The hook holds references to this test's locals, so it is removed before they go out of scope.
  HelperSetFileDialogHookForTest(nullptr);
  // Nothing at all may reach the library before the file is chosen, not even a query.
  EXPECT_EQ(atDialog, std::vector<std::string>{});
  const std::vector<std::string> log = calls();
  const auto active = std::find(log.begin(), log.end(), activeSlot4);
  const auto write = std::find(log.begin(), log.end(), "PlgInvoke command='WriteCertificate'");
  ASSERT_NE(write, log.end());
  // If the slot was never set, active is end(), which is not below write, so this check covers a
  // missing line as well as a wrong order.
  EXPECT_LT(active, write);
  EXPECT_EQ(window.view->Mode(), kModeToken);
  // Slot 4 is the first one the script enumerates.
  EXPECT_EQ(window.view->CurrentSlot(), 4);
  EXPECT_TRUE(boxes.Saw("The import of the certificate was successful."));
}

TEST(AdminCommandsTest, ExportAsksBeforeReplacingAndWritesTheDer) {
  TokenPage page;
  StubTree& tree = page.tree;
  Certificates& certs = page.certs;
  Boxes& boxes = page.boxes;
  Window& window = *page.window;
  const std::string existing = tree.Path("existing.cer");
  testsupport::WriteFile(existing, "old");
  // Existing file: No shows the dialog again, where a new name is chosen.
  boxes.answers = {IDNO};
  {
    // One path for each time the dialog opens: the existing file first, then a name without an
    // extension, which is written as exported.cer.
    FileDialogs dialogs({existing, tree.Path("exported")});
    window.view->OnCommand(kCmdCertExport);
    EXPECT_EQ(dialogs.proposed.size(), 2u);
  }
  EXPECT_TRUE(boxes.Saw("File exists."));
  EXPECT_EQ(testsupport::ReadFile(existing), "old");
  EXPECT_EQ(testsupport::ReadFile(tree.Path("exported.cer")), certs.der1);
  // A second check that does not rest on certs.der1: openssl must read the export as DER and print
  // the same fingerprint as for the PEM file.
  EXPECT_EQ(
      Shell("openssl x509 -inform DER -in '" + tree.Path("exported.cer") + "' -noout -fingerprint -sha1"),
      Shell("openssl x509 -in '" + tree.Path("c1.pem") + "' -noout -fingerprint -sha1"));
  // Yes replaces it.
  boxes.answers = {IDYES};
  // A single path is enough here, since Yes does not bring the dialog back.
  FileDialogs dialogs({existing});
  window.view->OnCommand(kCmdCertExport);
  EXPECT_EQ(testsupport::ReadFile(existing), certs.der1);
}

TEST(AdminCommandsTest, DeleteAsksFirstAndSendsTheDer) {
  TokenPage page;
  StubTree& tree = page.tree;
  Certificates& certs = page.certs;
  Boxes& boxes = page.boxes;
  Window& window = *page.window;
  boxes.answers = {IDNO};
  window.view->OnCommand(kCmdCertDelete);
  // The log has not been taken since the page was built, so this covers every call up to now.
  EXPECT_FALSE(HasLine(tree.LogLines(), "PlgInvoke handle=1 command='DeleteCertificate'"));
  boxes.answers = {IDYES};
  tree.TakeLog();
  // Delete on the certificates tab is the same command.
  window.view->OnCommand(kCmdDelete);
  const std::vector<std::string> log = tree.TakeLog();
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='Certificate' value='" + Base64(certs.der1) +
                               "' length=" + std::to_string(Base64(certs.der1).size())));
  EXPECT_TRUE(HasLine(log, "PlgInvoke handle=1 command='DeleteCertificate'"));
  EXPECT_TRUE(boxes.Saw("The delete of the certificate was successful."));
  // On another tab there is no certificate to take.
  window.view->Tabs()->setCurrentIndex(1);
  // Lets events queued by the tab change run before the command looks at the page.
  QApplication::processEvents();
  boxes.texts.clear();
  window.view->OnCommand(kCmdCertExport);
  EXPECT_TRUE(boxes.Saw("No certificate is chosen."));
  // The refused command also brings the view back to the certificates tab, index 0.
  EXPECT_EQ(window.view->CurrentTab(), 0);
}

// The value of the last "CKA_VALUE" set, decoded.
std::vector<uint8_t> LastBoxValue(const std::vector<std::string>& log) {
  std::string base64;
  const std::string head = "PlgSetProperty handle=1 name='CKA_VALUE' value='";
  // Each match overwrites the one before, so the last value set wins; with no match the text stays
  // empty. The value ends at the next quote, a character Base64 does not contain.
  for (const std::string& line : log)
    if (line.rfind(head, 0) == 0)
      base64 = line.substr(head.size(), line.find('\'', head.size()) - head.size());
  // Decoding turns four characters into at most three bytes, so this is ample room; the extra byte
  // keeps the buffer from being empty when there is no text.
  std::vector<uint8_t> value(base64.size() + 1);
  const int length = Base64Decode(value.data(), value.size(), base64.data(), base64.size());
  // A zero or negative length from the decoder becomes an empty vector.
  value.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return value;
}

TEST(AdminCommandsTest, BoxPairsAreSavedForTheSlotShown) {
  StubTree tree;
  Certificates certs(tree);
  // The box starts with one pair, served as object 0, so that the insert has something to merge
  // with.
  const std::vector<uint8_t> start = AdminEncodeBox({{"Phone", "123"}});
  tree.Script(TokenScript(certs) + "enum Object 0=Varnel;" + Base64(std::string(start.begin(), start.end())) +
              "\n");
  Boxes boxes;
  Window window;
  window.view->ShowTokenInfo(4, 1);
  ASSERT_EQ(window.view->List()->topLevelItemCount(), 1);
  // Plays the user: once the dialog is shown it fills in the name and the value, then presses
  // button 1. Other events are left alone so the fields are set once.
  UiSetDialogHook([](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    probe.SetText(376, "Mail");
    probe.SetText(404, "ada@example.org");
    probe.Click(1);
  });
  // The search moved the active slot meanwhile.
  window.app.SetActiveSlot(7);
  tree.TakeLog();
  window.view->OnCommand(kCmdInsert);
  UiSetDialogHook(nullptr);
  std::vector<std::string> log = tree.TakeLog();
  const auto update = std::find(log.begin(), log.end(), "PlgInvoke handle=1 command='UpdateObject'");
  ASSERT_NE(update, log.end());
  const auto active =
      std::find(log.begin(), log.end(), "PlgSetProperty handle=1 name='ActiveSlot' value='4' length=1");
  // Fails as well when slot 4 was never set, since active would then be end().
  EXPECT_LT(active, update);
  for (const char* line : {"PlgSetProperty handle=1 name='CKA_PRIVATE' value='0x00' length=4",
                           "PlgSetProperty handle=1 name='Base64' value='true' length=4",
                           "PlgSetProperty handle=1 name='CKA_APPLICATION' value='Varnel' length=6"})
    EXPECT_TRUE(HasLine(log, line)) << line;
  // The list is sorted, and the value follows it.
  EXPECT_EQ(AdminDecodeBox(LastBoxValue(log)),
            (AdminBoxPairs{{"Mail", "ada@example.org"}, {"Phone", "123"}}));
  // The encoded box is filled up to a multiple of 64 bytes, and the decoding above yields the two
  // pairs alone despite that filling.
  EXPECT_EQ(LastBoxValue(log).size() % 64, 0u);

  // The stand-in keeps its box: the page shows "Phone" alone again, and
  // deleting the last pair leaves 64 zero bytes.
  window.view->ShowTokenInfo(4, 1);
  ASSERT_EQ(window.view->List()->topLevelItemCount(), 1);
  window.view->List()->setCurrentItem(window.view->List()->topLevelItem(0));
  window.view->OnCommand(kCmdDelete);
  EXPECT_EQ(window.view->List()->topLevelItemCount(), 0);
  EXPECT_EQ(LastBoxValue(tree.TakeLog()), std::vector<uint8_t>(64, 0));
  // Neither the insert nor the delete shows a message box when it succeeds.
  EXPECT_TRUE(boxes.texts.empty());
}

TEST(AdminCommandsTest, SoftTokensMadeExportedAndDeleted) {
  StubTree tree;
  Certificates certs(tree);
  const std::string tokenFile = tree.Path("tokens/Soft one.tkn");
  std::filesystem::create_directories(tree.Path("tokens"));
  // The length is given because of the NUL inside: 11 characters, the NUL and 6 more make 18.
  // Without it the string would stop at 11, and a copy cut short at the NUL would go unnoticed.
  testsupport::WriteFile(tokenFile, std::string("token file \0 bytes", 18));
  // The token file's path is one of the TokenInfo fields, which is where the export can learn what
  // to copy. ActiveSlot is answered as 101 whatever was last set.
  tree.Script(
      "enum SlotCard 0=4;Reader A;Ada (PIN)\nenum SlotSoft 0=101;Soft slot;Soft one\n"
      "get TokenInfo=101;Soft one;0;Varnel;Soft;" +
      tokenFile + ";4;64;0\nget ActiveSlot=101\n");
  Boxes boxes;
  Window window;
  window.view->ShowTokenInfo(101, 0);

  // Export: a copy only the user reads, replacing an existing file.
  const std::string out = tree.Path("export.tkn");
  // At 28 bytes this is longer than the 18 of the token file, so a copy that did not truncate
  // would leave a tail behind.
  testsupport::WriteFile(out, "older content that is longer");
  // Starts with wider permissions, so the check for owner read and write below proves that
  // replacing a file narrows them too.
  chmod(out.c_str(), 0644);
  {
    FileDialogs dialogs({out});
    window.view->OnCommand(kCmdSoftExport);
    // The proposal is the label with the extension.
    EXPECT_EQ(dialogs.proposed, std::vector<std::string>{"Soft one.tkn"});
  }
  EXPECT_EQ(testsupport::ReadFile(out), testsupport::ReadFile(tokenFile));
  // cmp prints nothing when the files are equal, so "same" is the whole output.
  EXPECT_EQ(Shell("cmp '" + out + "' '" + tokenFile + "' && echo same"), "same\n");
  EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Unlike the certificate export, this one asks nothing about the existing file and reports no
  // success.
  EXPECT_TRUE(boxes.texts.empty());

  // New from a .tkn file: its content is the token.
  const std::string tkn = tree.Path("My (new) token.tkn");
  testsupport::WriteFile(tkn, "TKN");
  std::vector<std::string> proposed;
  // Records the label each dialog proposes and accepts it. It stays in place for both CreateToken
  // calls below.
  UiSetDialogHook([&proposed](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    proposed.push_back(probe.Text(391));
    probe.Click(1);
  });
  tree.TakeLog();
  window.view->CreateToken(tkn.c_str());
  std::vector<std::string> log = tree.TakeLog();
  // "TKN" is VEtO in Base64. In the label each parenthesis becomes a space, so "My (new) token"
  // keeps its 14 characters. The two empty values clear the properties once the call is done.
  const std::vector<std::string> expected = {
      "PlgSetProperty handle=1 name='TokenData' value='VEtO' length=4",
      "PlgSetProperty handle=1 name='TokenLabel' value='My  new  token' length=14",
      "PlgInvoke handle=1 command='CreateToken'",
      "PlgSetProperty handle=1 name='TokenLabel' value='' length=0",
      "PlgSetProperty handle=1 name='TokenData' value='' length=0",
  };
  auto at = log.begin();
  for (const std::string& line : expected) {
    // Each search goes on from the last match, so the lines must come in this order, though others
    // may stand between them. Once one is missing, at stays at end() and the rest fail too.
    at = std::find(at, log.end(), line);
    EXPECT_NE(at, log.end()) << line;
  }
  EXPECT_FALSE(HasLine(log, "PlgInvoke handle=1 command='WriteCertificate'"));
  EXPECT_TRUE(boxes.Saw("The import of the soft token was successful."));
  // The dialog shows the file's name with its parentheses, so they are replaced only after the
  // label is accepted.
  EXPECT_EQ(proposed, std::vector<std::string>{"My (new) token"});

  // From a PKCS #12 file: an empty token, then the file imported into it.
  const std::string p12 = tree.Path("keys.p12");
  Shell("openssl pkcs12 -export -passout pass:secret -inkey '" + tree.Path("k1.pem") + "' -in '" +
        tree.Path("c1.pem") + "' -out '" + p12 + "'");
  // The command's output is not looked at, so this is where a failed openssl run would show.
  ASSERT_TRUE(std::filesystem::exists(p12));
  tree.TakeLog();
  window.view->CreateToken(p12.c_str());
  UiSetDialogHook(nullptr);
  log = tree.TakeLog();
  // A PKCS #12 file begins with the byte 0x30, whose first six bits give 'M' in Base64. Such a
  // value would mean the file had been sent as the token itself.
  EXPECT_FALSE(admintest::HasLineStarting(log, "PlgSetProperty handle=1 name='TokenData' value='M"));
  const auto create = std::find(log.begin(), log.end(), "PlgInvoke handle=1 command='CreateToken'");
  const auto write = std::find(log.begin(), log.end(), "PlgInvoke handle=1 command='WriteCertificate'");
  EXPECT_LT(create, write);
  // Needed beside the order check, which a missing write would pass, since end() lies behind every
  // line.
  EXPECT_NE(write, log.end());
  EXPECT_EQ(proposed.back(), "keys");
  EXPECT_TRUE(HasLine(log, "PlgSetProperty handle=1 name='TokenLabel' value='keys' length=4"));

  // Delete: only after Yes.
  boxes.answers = {IDNO};
  window.view->ShowTokenInfo(101, 0);
  window.view->OnCommand(kCmdSoftDelete);
  EXPECT_FALSE(HasLine(tree.LogLines(), "PlgInvoke handle=1 command='DeleteToken'"));
  // The slot list's selection timer, started by the imports' refresh, may
  // have fired while the question was up and shown another slot.
  boxes.answers = {IDYES};
  window.view->ShowTokenInfo(101, 0);
  window.view->OnCommand(kCmdSoftDelete);
  EXPECT_TRUE(HasLine(tree.LogLines(), "PlgInvoke handle=1 command='DeleteToken'"));
  EXPECT_TRUE(boxes.Saw("The delete of the soft token was successful."));
}

TEST(AdminCommandsTest, NoTokenShownGivesTheRightErrors) {
  TokenPage page;
  StubTree& tree = page.tree;
  Boxes& boxes = page.boxes;
  Window& window = *page.window;
  // The page shows the card in slot 4, and the two commands answer differently: export says the
  // token is of the wrong kind, delete that no soft token is chosen. After Clear, export gives the
  // latter message too.
  window.view->OnCommand(kCmdSoftExport);
  window.view->OnCommand(kCmdSoftDelete);
  window.view->Clear();
  window.view->OnCommand(kCmdSoftExport);
  EXPECT_EQ(boxes.texts,
            (std::vector<std::string>{"Only soft tokens may be exported. (E36)",
                                      "No soft token chosen, select a soft token and try again. (E41)",
                                      "No soft token chosen, select a soft token and try again. (E41)"}));
  // Insert and Delete act on the token page only.
  tree.TakeLog();
  window.view->ShowVersion();
  window.view->OnCommand(kCmdInsert);
  window.view->OnCommand(kCmdDelete);
  EXPECT_FALSE(admintest::HasLineStarting(tree.LogLines(), "PlgInvoke"));
}

TEST(AdminCommandsTest, PasswordCommandsForTheirSlots) {
  StubTree tree;
  Window window;
  tree.TakeLog();
  // The command number carries the slot: 31004 is 31000 + 4 and changes a password, 31600 is 31500
  // + 100 and unlocks one. The bare bases, with nothing added, must not invoke anything.
  window.main->OnCommand(31000);
  window.main->OnCommand(31500);
  EXPECT_FALSE(admintest::HasLineStarting(tree.LogLines(), "PlgInvoke"));
  window.main->OnCommand(31004);
  window.main->OnCommand(31600);
  // The log was last taken before the first two commands, so this exact match also proves that
  // they set no property.
  EXPECT_EQ(tree.TakeLog(), (std::vector<std::string>{
                                "PlgSetProperty handle=1 name='ActiveSlot' value='4' length=1",
                                "PlgInvoke handle=1 command='ChangePassword'",
                                "PlgSetProperty handle=1 name='ActiveSlot' value='100' length=3",
                                "PlgInvoke handle=1 command='UnlockPassword'",
                            }));
}

TEST(AdminCommandsTest, DroppedFilesAreImported) {
  TokenPage page;
  StubTree& tree = page.tree;
  Boxes& boxes = page.boxes;
  Window& window = *page.window;
  tree.TakeLog();
  window.view->DropFiles({tree.Path("c2.der"), tree.Path("c1.pem")});
  const std::vector<std::string> log = tree.TakeLog();
  // Two files but one write: c1 is already listed and gets the box instead, which also shows that
  // the drop goes on past its first file.
  EXPECT_EQ(std::count(log.begin(), log.end(), "PlgInvoke handle=1 command='WriteCertificate'"), 1);
  EXPECT_TRUE(boxes.Saw("Certificate already exists."));
  // The tokens page takes none.
  window.view->ShowTokensPage();
  window.view->DropFiles({tree.Path("c2.der")});
  EXPECT_FALSE(admintest::HasLineStarting(tree.TakeLog(), "PlgInvoke"));
}

}  // namespace
