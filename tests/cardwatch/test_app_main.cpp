// The card tool's main dialog over a SoftHSM2 token behind the test module:
// its tree and list against pkcs11-tool through the same module, the menu
// rules for each kind of node, help, about, the user message and the ends
// of the program.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeWidget>

#include "cardwatch/app/card_watch_app.h"
#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/image_strip.h"
#include "cardwatch/app/mechanism_names.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "tests/cardwatch/cardwatch_app_support.h"

namespace {

using namespace cardwatch;

// The entries whose state the rules set, in the order of the rule strings:
// '1' enabled, '0' disabled, '-' left as it was.
constexpr int kRuled[] = {kCmdLogin,   kCmdLogout,       kCmdChangePin,  kCmdChangePuk,
                          kCmdUnblock, kCmdDeleteObject, kCmdDeleteCard, kCmdShow,
                          kCmdExport,  kCmdInstall,      kCmdImportPfx,  kCmdMakeDefault};

// Reads the menu state in the order of kRuled and copies each '-' from the rule, so the result can
// be compared with the rule itself. For "00000001110-" the entries 7 to 9 (show, export, install)
// must be enabled, entries 0 to 6 and 10 disabled, and the last, kCmdMakeDefault, may be either.
// The rule needs one character for each entry of kRuled: a shorter one is indexed past its end, a
// longer one can never compare equal.
std::string MenuState(const CCardWatchDlg& dialog, const std::string& rule) {
  std::string state;
  for (size_t i = 0; i < std::size(kRuled); ++i)
    state += rule[i] == '-' ? '-' : dialog.Enabled(kRuled[i]) ? '1' : '0';
  return state;
}

class MainDialog : public cwtest::CardToolTest {
 protected:
  // The first object node with the text and image.
  QTreeWidgetItem* Child(CCardWatchDlg& dialog, const std::string& text, int image) {
    // Only the first reader is searched, and its children must be there already: the tree fills
    // them in when the reader is selected, so callers select it first.
    QTreeWidgetItem* reader = dialog.tree()->topLevelItem(0);
    // The label alone does not identify a node: "Ali Veli" names a certificate, a private key and
    // a public key. The icon tells them apart, compared as rendered 16-pixel images because QIcon
    // has no comparison of its own.
    const QImage wanted = ImageList()[image].pixmap(16).toImage();
    for (int i = 0; i < reader->childCount(); ++i) {
      QTreeWidgetItem* child = reader->child(i);
      if (child->text(0).toStdString() == text && child->icon(0).pixmap(16).toImage() == wanted) return child;
    }
    // The failure is recorded without leaving the test, and the reader is returned instead of null
    // so that callers can go on using the result as a node.
    ADD_FAILURE() << "no node " << text;
    return reader;
  }
  // As a fixture member it outlasts the dialogs, which are locals of the test bodies.
  cwtest::CRecordingUi ui_;
};

TEST_F(MainDialog, TheTreeIsWhatPkcs11ToolSeesThroughTheModule) {
  Populate();
  CCardWatchDlg dialog(Options(false));
  dialog.show();
  const std::vector<std::pair<std::string, bool>> expected = ToolSlots();
  // Has to stop the test on a mismatch, since the loop below indexes expected by the tree's
  // positions.
  ASSERT_EQ(dialog.tree()->topLevelItemCount(), static_cast<int>(expected.size()));
  const std::vector<QIcon> images = ImageList();
  for (int i = 0; i < dialog.tree()->topLevelItemCount(); ++i) {
    QTreeWidgetItem* reader = dialog.tree()->topLevelItem(i);
    EXPECT_EQ(reader->text(0).toStdString(), expected[i].first);
    const int image = expected[i].second ? kImageReaderWithCard : kImageReaderEmpty;
    EXPECT_EQ(reader->icon(0).pixmap(16).toImage(), images[image].pixmap(16).toImage()) << i;
    // No reader has been selected yet, so none may have object nodes: they are listed on
    // selection, not when the tree is built.
    EXPECT_EQ(reader->childCount(), 0);
  }
  // SoftHSM2 orders its objects differently in every process: the tree
  // holds pkcs11-tool's objects as a set, in the tool's own order.
  QTreeWidgetItem* card = dialog.tree()->topLevelItem(0);
  dialog.tree()->setCurrentItem(card);
  EXPECT_EQ(Sorted(Children(card)), Sorted(ToolLabels(false)));
  // The reader stays selected through the login. Its children and the rows of the list must
  // therefore be refreshed by the login itself, without a new selection.
  Login(dialog, cwtest::kPin);
  EXPECT_EQ(Sorted(Children(card)), Sorted(ToolLabels(true)));
  EXPECT_EQ(Rows(dialog.list())[0],
            std::make_pair(std::string("Kart durumu"), std::string("Qiro karta giriş yapıldı.")));
  // Each node's rows are those of its own object: the tree's order is the
  // one the tool's position lookups keep.
  const std::vector<std::string> labels = Children(card);
  // The labels are taken once, before the selection moves, and position i in them must stay the
  // position of child i. Row 1 of every object holds its label, so a lookup that mixed up two
  // positions shows as another object's name, unless the two share a label.
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    dialog.tree()->setCurrentItem(card->child(i));
    const auto rows = Rows(dialog.list());
    ASSERT_GE(rows.size(), 2u) << labels[i];
    EXPECT_EQ(rows[1].second, labels[i]) << i;
  }
  // The reader without a card.
  dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(1));
  EXPECT_EQ(Rows(dialog.list()),
            (std::vector<std::pair<std::string, std::string>>{{"Kart durumu", "Qiro kartı takılı değil."}}));
}

// The view makes the first reader current when it first gets the focus: it
// is then the selected node, highlighted, with its rows.
TEST_F(MainDialog, TheReaderTheFocusMakesCurrentIsShownSelected) {
  CCardWatchDlg dialog(Options(false));
  dialog.show();
  // Qt gives the keyboard focus only to a widget in the active window, so the window is activated
  // before the tree asks for the focus. Both take effect through events, which processEvents then
  // delivers.
  dialog.activateWindow();
  dialog.tree()->setFocus();
  QApplication::processEvents();
  QTreeWidgetItem* current = dialog.tree()->currentItem();
  ASSERT_NE(current, nullptr) << "the focus made no node current";
  EXPECT_EQ(current, dialog.tree()->topLevelItem(0));
  // Being current and being selected are separate states in Qt's item views. A node can have the
  // focus without the highlight, so both are checked, and the selection must hold this node alone.
  EXPECT_TRUE(current->isSelected());
  EXPECT_EQ(dialog.tree()->selectedItems(), QList<QTreeWidgetItem*>{current});
  ASSERT_FALSE(Rows(dialog.list()).empty());
  EXPECT_EQ(Rows(dialog.list())[0].first, "Kart durumu");
  cwtest::Picture(&dialog, "first-reader");
}

TEST_F(MainDialog, TheTokensRowsNameItsMechanisms) {
  CCardWatchDlg dialog(Options(false));
  dialog.show();
  dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0));
  const auto rows = Rows(dialog.list());
  const cwtest::RunResult info = Tool({"-L"});
  std::string serial;
  for (const std::string& line : cwtest::SplitText(info.output, '\n')) {
    // rfind with position 0 tests for a prefix. The value is what follows the first colon,
    // trimmed. Each matching line overwrites the serial, so the last one in the output is compared
    // with the first reader's row.
    if (cwtest::TrimText(line).rfind("serial num", 0) == 0)
      serial = cwtest::TrimText(line.substr(line.find(':') + 1));
  }
  // Six rows come before the mechanisms and one empty row after them, so a token with a single
  // mechanism gives 6 + 1 + 1 = 8. The checks below index up to row 6 and rely on this.
  ASSERT_GE(rows.size(), 8u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("Kart durumu"), std::string("Qiro karta giriş yapılmadı.")));
  EXPECT_EQ(rows[1], std::make_pair(std::string(), std::string()));
  EXPECT_EQ(rows[2], std::make_pair(std::string("Üretici"), std::string("SoftHSM project")));
  EXPECT_EQ(rows[3], std::make_pair(std::string("Model"), std::string("SoftHSM v2")));
  EXPECT_EQ(rows[4], std::make_pair(std::string("Seri No"), serial));
  EXPECT_EQ(rows[5], std::make_pair(std::string(), std::string()));
  EXPECT_EQ(rows[6].first, "Mekanizmalar:");
  // One row a mechanism, the first beside the heading, one empty row after.
  const cwtest::RunResult listed = Tool({"-M"});
  size_t mechanisms = 0;
  for (const std::string& line : cwtest::SplitText(listed.output, '\n')) {
    // pkcs11-tool indents its mechanism lines by two spaces, which keeps its heading lines out of
    // the count.
    if (line.rfind("  ", 0) == 0) ++mechanisms;
  }
  ASSERT_EQ(rows.size(), 7 + mechanisms);
  EXPECT_EQ(rows.back(), std::make_pair(std::string(), std::string()));
  std::vector<std::string> names;
  // Starts at row 6, where the heading shares its row with the first mechanism, and stops before
  // the closing empty row. The later rows must leave the first column empty.
  for (size_t i = 6; i + 1 < rows.size(); ++i) {
    if (i > 6) {
      EXPECT_TRUE(rows[i].first.empty());
    }
    names.push_back(rows[i].second);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "SHA_256"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "RSA_PKCS"), names.end());
  // A mechanism without a known name still gets its row, so "yok" has to appear among the names of
  // this token.
  EXPECT_NE(std::find(names.begin(), names.end(), "yok"), names.end());
  cwtest::Picture(&dialog, "main-token");
}

TEST(MechanismNames, TheKnownOnesByTheirNameTheRestAsYok) {
  // Unnamed values lie between named ones: 0x250 and 0x270 have names while 0x260 gives "yok", and
  // so does 0x11 beside 0x12. A lookup by range would fail here.
  const std::pair<CK_MECHANISM_TYPE, const char*> cases[] = {{0x0, "RSA_PKCS_KEY_PAIR_GEN"},
                                                             {0x1, "RSA_PKCS"},
                                                             {0x4, "MD2_RSA_PKCS"},
                                                             {0x6, "SHA1_RSA_PKCS"},
                                                             {0x12, "DSA_SHA1"},
                                                             {0x11, "yok"},
                                                             {0x20, "DH_PKCS_KEY_PAIR_GEN"},
                                                             {0x120, "DES_KEY_GEN"},
                                                             {0x122, "DES_CBC"},
                                                             {0x130, "DES2_KEY_GEN"},
                                                             {0x134, "DES3_MAC"},
                                                             {0x210, "MD5"},
                                                             {0x220, "SHA_1"},
                                                             {0x250, "SHA_256"},
                                                             {0x270, "SHA_512"},
                                                             {0x40, "yok"},
                                                             {0x260, "yok"},
                                                             {0x1081, "yok"},
                                                             {0x80000000, "yok"}};
  // EXPECT_STREQ compares the characters; a plain comparison of the two const char pointers would
  // compare addresses.
  for (const auto& [type, name] : cases) EXPECT_STREQ(GetMechanismName(type), name) << std::hex << type;
}

// The steps run in order and share one dialog as long as the administrator setting stays the same,
// so a login made in one step holds for those after it. Moving a step across a "login" step
// changes which rule applies to it.
TEST_F(MainDialog, TheMenuFollowsTheRulesForEachKindOfNode) {
  Populate();
  struct Step {
    const char* what;
    bool administrator;
    const char* node;  // "reader", "empty" or an object's label
    int image;
    const char* rule;
  };
  // Read a rule against kRuled: "100110000000" enables entries 0, 3 and 4, which are login, change
  // PUK and unblock. After an administrator's login "011000100000" enables logout, change PIN and
  // delete card instead. Without the administrator option the delete entries stay disabled,
  // whatever node is selected.
  const Step steps[] = {
      {"a reader with a card", true, "reader", 0, "100110000000"},
      {"a reader without one", true, "empty", 0, "000000000000"},
      {"a certificate before login", true, "Ali Veli", kImageCertificate, "00000001110-"},
      {"logged in, administrator", true, "login", 0, "011000100000"},
      {"a certificate, administrator", true, "Ali Veli", kImageCertificate, "000001011101"},
      {"a data object, administrator", true, "notlar", kImageData, "000001000000"},
      {"a private key, administrator", true, "Ali Veli", kImagePrivateKey, "000001000000"},
      {"a public key, administrator", true, "Ali Veli", kImagePublicKey, "000001000000"},
      {"a secret key, administrator", true, "gizli", kImageSecretKey, "00000100000-"},
      {"logged in, no administrator", false, "login", 0, "011000000000"},
      {"a certificate, no administrator", false, "Ali Veli", kImageCertificate, "00000001110-"},
      {"a secret key, no administrator", false, "gizli", kImageSecretKey, "00000000000-"},
      {"a private key, no administrator", false, "Ali Veli", kImagePrivateKey, "00000000000-"},
      {"the reader again", false, "reader", 0, "011000000000"},
  };
  std::unique_ptr<CCardWatchDlg> dialog;
  bool administrator = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!dialog || administrator != step.administrator) {
      // One module in the process: the old dialog lets go of it first.
      dialog.reset();
      // The reset above is needed although the assignment would also destroy the old dialog:
      // make_unique builds the new one before the assignment lets go of the old, and the two would
      // overlap.
      dialog = std::make_unique<CCardWatchDlg>(Options(step.administrator));
      dialog->show();
      administrator = step.administrator;
      // A new dialog has nothing selected. Selecting the reader fills in the object nodes that
      // Child looks for.
      dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0));
    }
    const std::string node = step.node;
    if (node == "reader") {
      // Selecting the node that is already current changes nothing in Qt and sends no signal.
      // Clearing the current node first makes the rules run again even when the reader was
      // selected before.
      dialog->tree()->setCurrentItem(nullptr);
      dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0));
    } else if (node == "empty") {
      dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(1));
    } else if (node == "login") {
      dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0));
      Login(*dialog, cwtest::kPin);
    } else {
      dialog->tree()->setCurrentItem(Child(*dialog, node, step.image));
    }
    EXPECT_EQ(MenuState(*dialog, step.rule), step.rule);
    EXPECT_TRUE(dialog->Enabled(kCmdExit) && dialog->Enabled(kCmdAbout) && dialog->Enabled(kCmdHelp));
  }
  // The rows of a certificate.
  dialog->tree()->setCurrentItem(Child(*dialog, "Ali Veli", kImageCertificate));
  // The last dialog outlives the loop because its pointer is declared outside it. It is still
  // logged in, without the administrator option.
  EXPECT_EQ(Rows(dialog->list()),
            (std::vector<std::pair<std::string, std::string>>{{"Nesne Tipi", "Sertifika"},
                                                              {"Sertifika Sahibi", "Ali Veli"},
                                                              {"Sertifika ID", "01"},
                                                              {"Sertifika Seri No", "1234"}}));
  cwtest::Picture(dialog.get(), "main-certificate");
}

TEST_F(MainDialog, TheMenuStartsAsTheTemplateHasIt) {
  // No node is selected and the dialog is not even shown, so these states come from the menu's
  // construction and not from the rules. Change PUK and unblock start enabled, although selecting
  // a reader without a card disables both.
  CCardWatchDlg dialog(Options(false));
  const std::pair<int, bool> start[] = {
      {kCmdLogin, false},       {kCmdLogout, false},       {kCmdChangePin, false},  {kCmdChangePuk, true},
      {kCmdUnblock, true},      {kCmdDeleteObject, false}, {kCmdDeleteCard, false}, {kCmdExit, true},
      {kCmdShow, false},        {kCmdExport, false},       {kCmdInstall, false},    {kCmdImportPfx, false},
      {kCmdMakeDefault, false}, {kCmdAbout, true},         {kCmdHelp, true}};
  for (const auto& [id, enabled] : start) EXPECT_EQ(dialog.Enabled(id), enabled) << std::hex << id;
  std::vector<std::string> menus;
  for (QAction* menu : dialog.menuBar()->actions()) menus.push_back(menu->text().toStdString());
  EXPECT_EQ(menus, (std::vector<std::string>{"Yönetim", "Sertifika", "Yardım"}));
  // The PIN entry sits in a submenu, which the menu bar's own list above does not show; the
  // action's parent is that submenu.
  EXPECT_EQ(qobject_cast<QMenu*>(dialog.Action(kCmdChangePin)->parent())->title().toStdString(),
            "Parola İşlemleri");
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Qiro Kart İzleme Aracı");
  EXPECT_EQ(dialog.list()->headerItem()->text(0).toStdString(), "Parametre");
  EXPECT_EQ(dialog.list()->headerItem()->text(1).toStdString(), "Değer");
  EXPECT_EQ(dialog.OnUserMessage(), 0x534B0000u);
}

TEST_F(MainDialog, HelpOpensTheHelpFileBesideTheProgram) {
  const std::string record = tree_.Path("opened");
  cwtest::WriteProgram(tree_.Path("opener"),
                       "printf '%s' \"$*\" > " + record + ".part && mv " + record + ".part " + record + "\n");
  CCardWatchDlg dialog(Options(false));
  dialog.SetHelpOpener(tree_.Path("opener"));
  dialog.OnCommand(kCmdHelp);
  EXPECT_EQ(cwtest::WaitForFile(record),
            platform::WithSeparator(platform::FolderOf(platform::ProgramFilePath())) + "qiroyardim.chm");
  // The end hook's value is still at its start value of -1: opening the help must not end the
  // program.
  EXPECT_EQ(ended_, -1);
}

TEST_F(MainDialog, AboutShowsTheNameAndVersion) {
  CCardWatchDlg dialog(Options(false));
  dialog.show();
  std::string title, line;
  // Has to be arranged before OnCommand, which does not return while the box is open. The handler
  // fills title and line by reference and clicks the button, which closes the box and lets
  // OnCommand return.
  cwtest::WhenModal<QDialog>([&](QDialog* about) {
    title = about->windowTitle().toStdString();
    for (QLabel* label : about->findChildren<QLabel*>()) {
      // Labels without text are passed over; if several have text, the last one found is kept.
      if (!label->text().isEmpty()) line = label->text().toStdString();
    }
    cwtest::Picture(about, "about");
    about->findChild<QPushButton*>("id1")->click();
  });
  dialog.OnCommand(kCmdAbout);
  EXPECT_EQ(title, " Qiro Kart İzleme Aracı Hakkında");
  EXPECT_EQ(line, "Qiro Kart İzleme Aracı Sürüm 1.0");
}

TEST_F(MainDialog, TheCloseBoxAndExitEndWithStatusOne) {
  {
    CCardWatchDlg dialog(Options(false));
    dialog.show();
    dialog.close();
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(dialog.ExitStatus(), 1);
    // The module must be let go on closing already, while the dialog object still exists, and not
    // only in its destructor.
    EXPECT_FALSE(dialog.access().Loaded());
  }
  // Put back so that the second check cannot pass on the 1 left by the close box. The first dialog
  // is destroyed at the end of its block, before the second one is made.
  ended_ = -1;
  CCardWatchDlg dialog(Options(false));
  dialog.OnCommand(kCmdExit);
  EXPECT_EQ(ended_, 1);
}

// The program itself: made in the death test's own process.
class Program : public cwtest::CardToolTest {
 protected:
  // The fixture makes no application of its own here; RunProgram makes one in the child process.
  Program() : CardToolTest(false) {}
  // Runs the whole program and drives it from inside. The zero timer is queued before Run and
  // fires once the event loop turns, when the dialog can be found among the top-level windows. The
  // function does not return: std::exit passes Run's status on to EXPECT_EXIT.
  static void RunProgram(std::function<void(CCardWatchDlg*)> drive, cardwatch::CCardWatchOptions options) {
    cwtest::EnsureApplication();
    QTimer::singleShot(0, [drive] {
      for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = dynamic_cast<CCardWatchDlg*>(window)) drive(dialog);
      }
    });
    // With no end hook set, the end of the program shows as the status Run returns.
    options.onEnd = nullptr;
    std::exit(CCardWatchApp::Run(0, nullptr, std::move(options)));
  }
};

TEST_F(Program, OkOnAnEmptyLoginFieldEndsTheProgramWithStatusZero) {
  // In this style the child runs the test binary anew up to the EXPECT_EXIT in question, so each
  // of the two programs starts in a fresh process instead of a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProgram(
                  [](CCardWatchDlg* dialog) {
                    dialog->tree()->setCurrentItem(dialog->tree()->topLevelItem(0));
                    // The click is arranged before the command, since the login box keeps
                    // OnCommand from returning. The PIN field is left untouched, and OK on it must
                    // give status 0.
                    cwtest::WhenModal<CLoginDlg>(
                        [](CLoginDlg* login) { login->findChild<QPushButton*>("id1")->click(); });
                    dialog->OnCommand(kCmdLogin);
                  },
                  Options(false)),
              ::testing::ExitedWithCode(0), "");
  // The counterpart: closing the dialog gives 1, so the 0 above belongs to the empty login and not
  // to every end.
  EXPECT_EXIT(RunProgram([](CCardWatchDlg* dialog) { dialog->close(); }, Options(false)),
              ::testing::ExitedWithCode(1), "");
}

}  // namespace
