// The card tool's menu commands over a SoftHSM2 token behind the test
// module, judged by pkcs11-tool (through the module and on SoftHSM2
// itself), the module's call log and retry counters, and the files made.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QTreeWidget>

#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/image_strip.h"
#include "cardwatch/app/pin_dialogs.h"
#include "tests/cardwatch/cardwatch_app_support.h"
#include "tests/support/file_dialog_answer.h"

namespace {

using namespace cardwatch;

// Drives the tool's main dialog through its menu commands and checks the effect from outside. A
// test opens the dialog, which selects the first reader, usually logs in, and then sends commands;
// handlers for modal dialogs must be set up before the command that shows them. Message boxes are
// recorded in ui_, which also supplies the answers to questions, so both are reset between steps.
// Results are compared with the tree, with pkcs11-tool's view of the token and with the calls the
// module logged.
class Commands : public cwtest::CardToolTest {
 protected:
  void Open(bool administrator) {
    // Destroys the old dialog before the new one is built. Assignment alone would construct the
    // second while the first was still alive.
    dialog_.reset();
    dialog_ = std::make_unique<CCardWatchDlg>(Options(administrator));
    dialog_->show();
    SelectReader();
  }
  void SelectReader() {
    // Qt reports a change of the current item only when it really changes, so clearing it first
    // makes the reader count as newly selected even if it was current already.
    dialog_->tree()->setCurrentItem(nullptr);
    dialog_->tree()->setCurrentItem(dialog_->tree()->topLevelItem(0));
  }
  QTreeWidgetItem* Reader() { return dialog_->tree()->topLevelItem(0); }
  // Text alone does not identify a node, since objects of different kinds can share a label. The
  // picture is compared as well, rendered at 16 pixels. Gives null when nothing matches.
  QTreeWidgetItem* Node(const std::string& text, int image) {
    const QImage wanted = ImageList()[image].pixmap(16).toImage();
    for (int i = 0; i < Reader()->childCount(); ++i) {
      QTreeWidgetItem* child = Reader()->child(i);
      if (child->text(0).toStdString() == text && child->icon(0).pixmap(16).toImage() == wanted) return child;
    }
    return nullptr;
  }
  // Runs a command whose dialog gets the three values.
  template <typename Dialog>
  void WithValues(int command, const char* oldValue, const char* newValue, const char* repeat) {
    // Set up before OnCommand, because the command does not return until its modal dialog has been
    // closed by this handler.
    cwtest::WhenModal<Dialog>([=](Dialog* shown) {
      cwtest::Edit(shown, 1002)->setText(QString::fromUtf8(oldValue));
      cwtest::Edit(shown, 1003)->setText(QString::fromUtf8(newValue));
      cwtest::Edit(shown, 1004)->setText(QString::fromUtf8(repeat));
      shown->accept();
    });
    dialog_->OnCommand(command);
  }
  // Empties the record, so each call returns just the boxes shown since the last one.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto& box : ui_.boxes) texts.push_back(box.text);
    ui_.boxes.clear();
    return texts;
  }
  // The SHA-1 of the certificate written, as the store names it.
  std::string Thumbprint() {
    std::string printed =
        cwtest::Shell("openssl x509 -inform DER -noout -fingerprint -sha1 -in " + tree_.Path("ali.der"))
            .output;
    // openssl prints a name, '=', and byte pairs parted by colons. Cutting after '=' and dropping
    // the colons turns "...=AB:CD" into "ABCD", the form used in the store's file name.
    printed = cwtest::TrimText(printed.substr(printed.find('=') + 1));
    printed.erase(std::remove(printed.begin(), printed.end(), ':'), printed.end());
    return printed;
  }
  // Takes the arguments by value because it appends to them. Listing the objects gives the tool
  // something to do after the login, and its exit status tells whether the login worked.
  bool ToolLogsIn(std::vector<std::string> login) {
    login.push_back("-O");
    return Tool(login, true).status == 0;
  }

  cwtest::CRecordingUi ui_;
  std::unique_ptr<CCardWatchDlg> dialog_;
};

// The box recorded first when a new PIN is asked for. It is compared as a whole, so the blank
// before the first line break and the double blank in the second line matter.
const std::string kPinRules =
    "Girdiğiniz yeni PIN en az 4 karakter uzunluğunda olmalıdır. \nEn az 1 rakam  içermelidir.\n"
    "Türkçe karakter kullanmayınız";

// The steps build on each other: the PUK set in the second part is the one that unblocks the card
// in the third.
TEST_F(Commands, NewPinPukAndUnblockedPinLogInWithPkcs11Tool) {
  Open(false);
  Login(*dialog_, cwtest::kPin);
  ASSERT_TRUE(dialog_->Enabled(kCmdChangePin));
  WithValues<CChangePinDlg>(kCmdChangePin, "1234", "5678", "5678");
  EXPECT_EQ(Texts(), (std::vector<std::string>{kPinRules, "PIN değiştirilmiştir."}));
  EXPECT_TRUE(ToolLogsIn({"--login", "--pin", "5678"}));
  // The old PIN must fail as well; otherwise the change might only have been reported.
  EXPECT_FALSE(ToolLogsIn({"--login", "--pin", "1234"}));

  dialog_->OnCommand(kCmdLogout);
  // The PUK command is checked after the logout, as it belongs to the menu shown while nobody is
  // logged in.
  EXPECT_TRUE(dialog_->Enabled(kCmdChangePuk));
  WithValues<CChangePukDlg>(kCmdChangePuk, cwtest::kPuk, "4321abcd", "4321abcd");
  const std::vector<std::string> puk = Texts();
  // The first box is not compared here; the count makes sure that puk[1] exists.
  ASSERT_EQ(puk.size(), 2u);
  EXPECT_EQ(puk[1], "PUK değiştirilmiştir.");
  EXPECT_TRUE(ToolLogsIn({"--session-rw", "--login", "--login-type", "so", "--so-pin", "4321abcd"}));
  // The security officer was logged out again.
  EXPECT_EQ(Calls("C_Logout"), 2);

  WithValues<CUnblockDlg>(kCmdUnblock, "4321abcd", "2468", "2468");
  EXPECT_EQ(Texts(), (std::vector<std::string>{kPinRules, "Kart kilidi çözülmüş ve PIN değiştirilmiştir."}));
  EXPECT_TRUE(ToolLogsIn({"--login", "--pin", "2468"}));
  // One more than before: unblocking logs the security officer out too.
  EXPECT_EQ(Calls("C_Logout"), 3);
}

TEST_F(Commands, ANewValueThePolicyRefusesNeverReachesTheModule) {
  // Each value breaks the rules in its own way. "abcd" has no digit and "12" is too short. "abç1"
  // and "ab→1" are long enough and hold a digit, so only the character check can refuse them, and
  // it has its own text.
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"abcd", "Girdiğiniz PIN kurallara uygun değildir. Lütfen tekrar deneyiniz."},
      {"12", "Girdiğiniz PIN kurallara uygun değildir. Lütfen tekrar deneyiniz."},
      {"abç1", "Türkçe karakter kullanmayınız."},
      {"ab→1", "Türkçe karakter kullanmayınız."},
  };
  Open(false);
  Login(*dialog_, cwtest::kPin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WithValues<CChangePinDlg>(kCmdChangePin, "1234", c.value, c.value);
    EXPECT_EQ(Texts(), (std::vector<std::string>{kPinRules, c.text}));
  }
  dialog_->OnCommand(kCmdLogout);
  // The PUK falls under the same rule: "abcd" has the length but no digit.
  WithValues<CChangePukDlg>(kCmdChangePuk, cwtest::kPuk, "abcd", "abcd");
  EXPECT_EQ(Texts().back(), "Girdiğiniz PUK kurallara uygun değildir. Lütfen tekrar deneyiniz.");
  // The log shows that the refusals came before the module was asked, and the login below that the
  // old PIN still holds.
  EXPECT_EQ(Calls("C_SetPIN"), 0);
  EXPECT_TRUE(ToolLogsIn({"--login", "--pin", cwtest::kPin}));
}

TEST_F(Commands, WrongPinsAndPuksAreWordedByTheTriesLeft) {
  // Written before Open, since the module reads its script when it starts. The counters come from
  // the module, so the number of tries is fixed here.
  Script("absent 1\nuser-pin 3\nso-pin 2\n");
  Open(false);
  const char* pinTexts[] = {
      "Hatalı PIN girdiniz. Lütfen tekrar deneyiniz.",
      "Hatalı PIN girdiniz. Son denemeniz. Bir dahaki hatalı girişte PIN kilitlenecektir!",
      "PIN kilitlenmiştir. PUK ile kilidi çözebilirsiniz.",
  };
  // The count goes 3, 2, 1, 0. After the first wrong PIN 2 tries are left, after the second 1,
  // which brings the last-try warning. The third still reaches the token as a wrong PIN, but the
  // count is then 0 and the box reports the lock.
  for (const char* text : pinTexts) {
    SCOPED_TRACE(text);
    Login(*dialog_, "0000");
    EXPECT_EQ(Texts(), std::vector<std::string>{text});
    // The menu is the same after each failure, the locking one included: unblocking has to stay
    // available.
    EXPECT_TRUE(dialog_->Enabled(kCmdLogin) && dialog_->Enabled(kCmdUnblock) &&
                dialog_->Enabled(kCmdChangePuk));
    EXPECT_FALSE(dialog_->Enabled(kCmdLogout) || dialog_->Enabled(kCmdChangePin));
  }
  const char* pukTexts[] = {
      "Hatalı PUK girdiniz. Son denemeniz. Bir dahaki hatalı girişte kartınız kullanılamaz hale gelecektir!",
      "PUK kilitlenmiştir. Sistem yöneticisine başvurunuz.",
  };
  // With 2 tries for the PUK the first wrong one already leaves a single try, so the plain "try
  // again" text does not occur.
  for (const char* text : pukTexts) {
    SCOPED_TRACE(text);
    WithValues<CChangePukDlg>(kCmdChangePuk, "00000000", "4321abcd", "4321abcd");
    EXPECT_EQ(Texts().back(), text);
  }
  // The wrong PUK fails at the login, before the change itself is attempted.
  EXPECT_EQ(Calls("C_SetPIN"), 0);
}

TEST_F(Commands, AFailedLogoutKeepsTheLoggedInMenuWithoutDeleteCardForAUser) {
  Open(false);
  Login(*dialog_, cwtest::kPin);
  // The rule has no count, so every logout after the next start fails.
  Script("absent 1\nC_Logout rv 0x5\n");
  // The script is read at the module's next start: a rebuild.
  dialog_->RebuildSlotTree();
  SelectReader();
  // The rebuild restarts the module, so the login is made again under the new script.
  Login(*dialog_, cwtest::kPin);
  dialog_->OnCommand(kCmdLogout);
  // The token may still be logged in after a failed logout, so the menu must not offer a login.
  EXPECT_TRUE(dialog_->Enabled(kCmdLogout) && dialog_->Enabled(kCmdChangePin));
  EXPECT_FALSE(dialog_->Enabled(kCmdLogin) || dialog_->Enabled(kCmdUnblock) ||
               dialog_->Enabled(kCmdChangePuk));
  // Open(false) runs the tool for a user, not an administrator, and the failure must not bring
  // this command into the menu.
  EXPECT_FALSE(dialog_->Enabled(kCmdDeleteCard));
}

TEST_F(Commands, DeleteObjectAsksAndTheLaterObjectsKeepTheirOwnPlaces) {
  Populate();
  Open(true);
  Login(*dialog_, cwtest::kPin);
  const std::vector<std::string> before = ToolLabels(true);
  // The index checks further down rely on this number: 5 objects before, 4 after.
  ASSERT_EQ(before.size(), 5u);
  // The first object of the module's order goes; the last one is read after.
  QTreeWidgetItem* first = Reader()->child(0);
  const std::string firstText = first->text(0).toStdString();
  dialog_->tree()->setCurrentItem(first);
  ASSERT_TRUE(dialog_->Enabled(kCmdDeleteObject));
  ui_.answers = {IDNO};
  dialog_->OnCommand(kCmdDeleteObject);
  // The answer was no, so neither the tree nor the token may have changed.
  EXPECT_EQ(Reader()->childCount(), 5);
  EXPECT_EQ(ToolLabels(true), before);
  dialog_->tree()->setCurrentItem(Reader()->child(0));
  // Drops the first question, so the count below covers the second run alone.
  ui_.boxes.clear();
  ui_.answers = {IDYES};
  dialog_->OnCommand(kCmdDeleteObject);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_NE(ui_.boxes[0].text.find("silinecektir."), std::string::npos);
  EXPECT_EQ(Reader()->childCount(), 4);
  // SoftHSM2 orders its objects anew in each process: compared as sets.
  std::vector<std::string> left = Children(Reader()), listed = ToolLabels(true), expected = before;
  // Erases a single entry. Removing by value would also take other objects that carry the same
  // label.
  expected.erase(std::find(expected.begin(), expected.end(), firstText));
  std::sort(left.begin(), left.end());
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(left, listed);
  // The last node still reads its own object.
  QTreeWidgetItem* last = Reader()->child(3);
  dialog_->tree()->setCurrentItem(last);
  const auto rows = Rows(dialog_->list());
  ASSERT_GE(rows.size(), 2u);
  // The second row of the list holds the object's label and must agree with the node's text.
  EXPECT_EQ(rows[1].second, last->text(0).toStdString());
}

TEST_F(Commands, DeleteCardEmptiesTheCardAfterTheQuestion) {
  Populate();
  Open(true);
  Login(*dialog_, cwtest::kPin);
  ASSERT_TRUE(dialog_->Enabled(kCmdDeleteCard));
  // Read before the deletion, because the expected messages are built from the reader's text.
  const std::string name = Reader()->text(0).toStdString();
  ui_.answers = {IDNO};
  dialog_->OnCommand(kCmdDeleteCard);
  EXPECT_EQ(Texts(), std::vector<std::string>{name + " kartındaki nesneler silinecektir."});
  // After a no all 5 objects are still on the token.
  EXPECT_EQ(ToolLabels(true).size(), 5u);
  ui_.answers = {IDYES};
  dialog_->OnCommand(kCmdDeleteCard);
  EXPECT_EQ(Reader()->childCount(), 0);
  EXPECT_TRUE(ToolLabels(true).empty());
  ui_.boxes.clear();
  // On an empty card the command reports that there is nothing to delete and asks no question, so
  // this box is the only one.
  dialog_->OnCommand(kCmdDeleteCard);
  EXPECT_EQ(Texts(), std::vector<std::string>{name + " kartı boştur."});
}

TEST_F(Commands, ExportWritesTheCertificateUnderTheNameChosen) {
  Populate();
  Open(false);
  // No login comes before this: the certificate can be exported without the PIN.
  dialog_->tree()->setCurrentItem(Node("Ali Veli", kImageCertificate));
  std::string title;
  QStringList filters;
  const std::string chosen = tree_.Path("exported");
  // Capturing by reference works because the handler runs inside OnCommand, while these locals are
  // still alive.
  cwtest::WhenModal<QFileDialog>([&](QFileDialog* save) {
    title = save->windowTitle().toStdString();
    filters = save->nameFilters();
    cwtest::Picture(save, "export");
    EXPECT_TRUE(testsupport::AnswerFileDialog(save, QString::fromStdString(chosen)));
  });
  dialog_->OnCommand(kCmdExport);
  EXPECT_EQ(title, "Save file as...");
  EXPECT_EQ(filters, (QStringList{"Text files (*.cer)", "All Files (*.*)"}));
  // The default extension when none was typed.
  EXPECT_EQ(cwtest::ReadBytes(chosen + ".asc"), cwtest::ReadBytes(tree_.Path("ali.der")));
}

TEST_F(Commands, MakeDefaultMarksTheCertificateAndInstallPutsItIntoMy) {
  Populate();
  Open(true);
  Login(*dialog_, cwtest::kPin);
  dialog_->tree()->setCurrentItem(Node("Ali Veli", kImageCertificate));
  ASSERT_TRUE(dialog_->Enabled(kCmdMakeDefault));
  dialog_->OnCommand(kCmdMakeDefault);
  // Looked up again under its new text, since the mark "(***)" is part of what the node shows.
  QTreeWidgetItem* marked = Node("Ali Veli(***)", kImageCertificate);
  ASSERT_NE(marked, nullptr);
  // The install command below acts on the current item, so the selection has to survive the
  // marking.
  EXPECT_EQ(dialog_->tree()->currentItem(), marked);
  ui_.boxes.clear();
  dialog_->OnCommand(kCmdInstall);
  // The message names the certificate without the mark.
  EXPECT_EQ(Texts(), std::vector<std::string>{"Ali Veli isimli sertifika sisteminize yüklendi."});
  EXPECT_TRUE(
      std::filesystem::exists(tree_.Path("home/.local/share/vrn/certstores/MY/" + Thumbprint() + ".cer")));
  // Import PFX does nothing at all.
  const std::string log = testsupport::ReadFile(tree_.Path("log"));
  dialog_->OnCommand(kCmdImportPfx);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("log")), log);
  cwtest::Picture(dialog_.get(), "main-default");
}

}  // namespace
