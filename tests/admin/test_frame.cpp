// The main window, its commands and the small dialogs on Qt's offscreen
// platform against the stand-in main library, with a recording mail
// program and host program; a picture of the frame, each menu and each
// dialog goes to test-artifacts/.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/admin_main.h"
#include "admin/admin_start.h"
#include "admin/dlg_data_properties.h"
#include "admin/dlg_status.h"
#include "admin/dlg_token_name.h"
#include "admin/res/text_ids.h"
#include "admin/search/dlg_directory.h"
#include "admin/search/dlg_search_cert.h"
#include "admin/settings/dlg_reader_name.h"
#include "admin/xadmin.h"
#include "common/base/config.h"
#include "common/base/trace.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/admin_fixture.h"
#include "tests/admin/admin_window.h"
#include "tests/main/ui/texts_fit.h"
#include "tests/support/file_dialog_answer.h"

namespace {

using admintest::StubTree;

std::string UserValue(const char* section, const char* key) {
  char path[512] = {};
  ConfigGetPath(ConfigFile::User, path, sizeof path);
  CConfig config;
  if (config.Open(false, path) != kConfigOk) return "<no file>";
  char value[512] = {};
  const bool found = config.GetString(section, key, value, sizeof value) == kConfigOk;
  config.Close();
  return found ? value : "<none>";
}

// The message boxes shown, answered with their default button.
struct Boxes {
  std::vector<std::string> texts;
  // The hook keeps a pointer to this object, so a Boxes must stay where it was made. While it
  // lives, each box is answered at once with IDOK and nothing blocks.
  Boxes() {
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      texts.push_back(box.Text());
      // The text is stored before the picture is taken, so the pictures count from 1: the first
      // box gives admin-box-1.
      box.Grab("admin-box-" + std::to_string(texts.size()));
      return IDOK;
    });
  }
  // The hook must go before the object does, or the next box would write into a dead vector.
  ~Boxes() { UiSetMessageBoxHook(nullptr); }
};

// A pane that records what reaches it.
class CRecordingPane : public QWidget, public CAdminPane {
 public:
  explicit CRecordingPane(QWidget* parent) : QWidget(parent) {}
  void OnCommand(int id) override { commands.push_back(id); }
  void Refresh() override { ++refreshes; }
  // The ids in order of arrival, repeats included, so a test can check both routing and order.
  std::vector<int> commands;
  int refreshes = 0;
};

// The main window over two recording panes. The member order matters: main is declared last and so
// destroyed first, while app and parts, which it was built with, still exist. The pane pointers
// are set by the factories below, and the panes belong to their Qt parent, so list and view must
// not be used once main is reset. The factories capture this, so a Frame can't be copied or moved
// to another place.
struct Frame {
  CAdminApp app;
  AdminParts parts;
  CRecordingPane* list = nullptr;
  CRecordingPane* view = nullptr;
  std::unique_ptr<CAdminMain> main;

  explicit Frame(bool init = true) {
    // The sizes are loaded before the window is built, so that a second Frame can open at the
    // width an earlier one saved.
    app.LoadSizes();
    if (init) app.Initialize();
    // The assignment is also the return value: the window gets its pane and the test keeps a
    // pointer to the same object.
    parts.makeList = [this](QWidget* parent) { return list = new CRecordingPane(parent); };
    parts.makeView = [this](QWidget* parent) { return view = new CRecordingPane(parent); };
    main = std::make_unique<CAdminMain>(app, parts);
    main->setWindowTitle("Administration - Varnel");
    main->show();
    // Showing a widget only queues events. Running them here means that a test starts with a
    // window that is laid out.
    QApplication::processEvents();
  }
  // Reads the command ids of one menu in their shown order. The position is a path of indexes, so
  // "1.0" is the first submenu of the second top-level menu. Separators and entries that open a
  // submenu are left out, and a position without a menu gives an empty list.
  std::vector<int> Ids(const char* position) const {
    std::vector<int> ids;
    if (QMenu* menu = main->Submenu(position))
      for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->menu() == nullptr) ids.push_back(action->data().toInt());
    return ids;
  }
};

// popup() returns at once, unlike exec(), so the menu can be painted by the event loop and then
// saved. The assertion leaves only this helper on a null menu: the failure is recorded and the
// calling test runs on.
void GrabMenu(QMenu* menu, const std::string& name) {
  ASSERT_NE(menu, nullptr);
  menu->popup(QPoint(10, 10));
  QApplication::processEvents();
  UiSavePng(menu, name);
  menu->hide();
}

TEST(AdminFrameTest, MenusFromTheTokensAndTheLinks) {
  StubTree tree;
  // Three tokens in the slots 4, 100 and 5, deliberately out of numeric order, so the checks below
  // also show that the menu keeps the order of the enumeration.
  tree.Script(
      "enum Token 0=4;Card of Ada;1234;x\nenum Token 1=100;Soft token;0;y\nenum Token 2=5;Second;1;z\n");
  Frame frame;
  // An entry's id is 31000 plus the slot: slots 4, 100 and 5 give 31004, 31100 and 31005.
  EXPECT_EQ(frame.Ids("1.0"), (std::vector<int>{31004, 31100, 31005}));
  // Here the base is 31500, and only the slots 4 and 5 have an entry; slot 100 is left out.
  EXPECT_EQ(frame.Ids("1.1"), (std::vector<int>{31504, 31505}));
  ASSERT_NE(frame.main->FindAction(31004), nullptr);
  EXPECT_EQ(frame.main->FindAction(31004)->text().toStdString(), "Card of Ada");
  // No [Links] Update: no "Software updates...".
  EXPECT_EQ(frame.Ids("0"), (std::vector<int>{30079, 32797}));
  EXPECT_EQ(frame.Ids("1.2"), (std::vector<int>{30075, 30076, 32798, 30077}));
  EXPECT_EQ(frame.Ids("1.5"), (std::vector<int>{30072, 30073, 32799, 30074}));
  EXPECT_EQ(frame.Ids("1.6"), (std::vector<int>{30091, 30092, 30093}));
  EXPECT_EQ(frame.Ids("1.7"), (std::vector<int>{30094, 30089, 30088}));
  EXPECT_EQ(frame.Ids("2"), (std::vector<int>{30078, 32796}));
  EXPECT_EQ(frame.main->Submenu("1.9")->title().toStdString(), "&Trace");
  UiSavePng(frame.main.get(), "admin-frame");
  GrabMenu(frame.main->Submenu("0"), "admin-menu-file");
  GrabMenu(frame.main->Submenu("1"), "admin-menu-action");
  GrabMenu(frame.main->Submenu("1.0"), "admin-menu-change-password");
  GrabMenu(frame.main->Submenu("2"), "admin-menu-help");

  testsupport::WriteConfigFile(false, "[Links]\nUpdate=https://updates.example.org/list.txt\n");
  // The link was written after the frame was built, so the menu has to be rebuilt for it to count.
  // The new entry, 30081, then stands between the two that were there before.
  frame.main->LocalizeMenu();
  EXPECT_EQ(frame.Ids("0"), (std::vector<int>{30079, 30081, 32797}));
  frame.main->OnCommand(kCmdUpdate);
  frame.main->OnCommand(kCmdAbout);
  EXPECT_TRUE(admintest::HasLine(tree.LogLines(), "PlgInvoke handle=1 command='Update'"));
  EXPECT_TRUE(admintest::HasLine(tree.LogLines(), "PlgInvoke handle=1 command='About'"));
}

// Every card change rebuilds the menu: the menus of the last build go
// with it, also one that is open while the rebuild comes.
TEST(AdminFrameTest, RebuildingTheMenuLeavesNoMenuBehind) {
  StubTree tree;
  tree.Script("enum Token 0=4;Card of Ada;1234;x\n");
  Frame frame;
  const auto menus = [&] {
    // Objects given to deleteLater() go only when their DeferredDelete event is delivered, and
    // processEvents() doesn't do that by itself. Without this flush, menus already due for
    // deletion would still be counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return frame.main->findChildren<QMenu*>().size();
  };
  const auto actions = [&] { return frame.main->findChildren<QAction*>().size(); };
  // The order counts: menus() flushes the pending deletions first, so actions() no longer finds
  // actions of menus that are on their way out. The comparisons below keep the same order.
  const qsizetype builtMenus = menus(), builtActions = actions();
  // Guards the comparisons below, which would also hold for a menu bar that was never filled.
  ASSERT_GT(builtMenus, 10);
  // With twenty rebuilds, a single menu left behind by each would raise the count by twenty.
  for (int i = 0; i < 20; ++i) frame.main->LocalizeMenu();
  EXPECT_EQ(menus(), builtMenus);
  EXPECT_EQ(actions(), builtActions);
  QMenu* open = frame.main->Submenu("1");
  ASSERT_NE(open, nullptr);
  // The menu is left open on purpose, so that the next rebuild has to remove a menu that is on the
  // screen. The pointer must not be used after that rebuild.
  open->popup(QPoint(10, 10));
  QApplication::processEvents();
  frame.main->LocalizeMenu();
  QApplication::processEvents();
  EXPECT_EQ(menus(), builtMenus);
  // The counts alone could match with wrong contents, so the one scripted token is looked up
  // again: slot 4 gives 31004.
  EXPECT_EQ(frame.Ids("1.0"), (std::vector<int>{31004}));
}

TEST(AdminFrameTest, TraceOnAndOffByCtrlT) {
  StubTree tree;
  Boxes boxes;
  Frame frame;
  const std::string path = CAdminMain::DefaultTracePath();
  ASSERT_FALSE(path.empty());
  // The default lies in the user's private folder.
  EXPECT_EQ(path.rfind(tree.Path(""), 0), 0u) << path;
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Old contents are put in place so that the checks below can tell a file begun anew from one
  // that is appended to.
  testsupport::WriteFile(path, "an old trace\n");
  EXPECT_EQ(UserValue("Trace", "File"), "");

  frame.main->activateWindow();
  // A window's shortcut fires only while that window is active, so the frame is made active before
  // the key is sent.
  QApplication::setActiveWindow(frame.main.get());
  QTest::keyClick(frame.main.get(), Qt::Key_T, Qt::ControlModifier);
  ASSERT_EQ(boxes.texts.size(), 1u);
  // rfind() with position 0 can match only at the very start, so this checks the beginning of the
  // text and leaves the rest open.
  EXPECT_EQ(boxes.texts[0].rfind("Tracing is enabled", 0), 0u) << boxes.texts[0];
  EXPECT_EQ(UserValue("Trace", "File"), path);
  const std::string trace = testsupport::ReadFile(path);
  EXPECT_EQ(trace.find("an old trace"), std::string::npos);
  EXPECT_NE(trace.find("AdminMain - Trace started"), std::string::npos);
  // While tracing is on, the menu has two more entries, 30084 and 30085. They are gone again at
  // the end of the test, when only 30082 is left.
  EXPECT_EQ(frame.Ids("1.9"), (std::vector<int>{30082, 30084, 30085}));
  EXPECT_EQ(frame.main->FindAction(kCmdTrace)->text().toStdString(), "&Disable");
  GrabMenu(frame.main->Submenu("1.9"), "admin-menu-trace-on");

  frame.main->activateWindow();
  QApplication::setActiveWindow(frame.main.get());
  QTest::keyClick(frame.main.get(), Qt::Key_T, Qt::ControlModifier);
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.texts[1], "Tracing is disabled. (M14)");
  // Turning tracing off writes an empty value and doesn't remove the key. The next test depends on
  // this: an absent key would let the machine's trace file take effect again.
  EXPECT_EQ(UserValue("Trace", "File"), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(frame.Ids("1.9"), (std::vector<int>{30082}));
  EXPECT_EQ(frame.main->FindAction(kCmdTrace)->text().toStdString(), "&Enable");
  // The library is told as well: its Trace property is set to an empty value, so that both sides
  // stop together.
  EXPECT_TRUE(admintest::HasLine(tree.LogLines(), "PlgSetProperty handle=1 name='Trace' value='' length=0"));
  GrabMenu(frame.main->Submenu("1.9"), "admin-menu-trace-off");
}

TEST(AdminFrameTest, ATraceFileOfTheMachineShowsTracingOn) {
  StubTree tree;
  const std::string path = tree.Path("machine-trace.txt");
  // Only the machine's file names a trace file here, so the "on" state of the menu must come from
  // there.
  tree.Machine("[Trace]\nFile=" + path + "\n");
  Boxes boxes;
  Frame frame;
  EXPECT_EQ(frame.Ids("1.9"), (std::vector<int>{30082, 30084, 30085}));
  frame.main->OnCommand(kCmdTrace);
  // Off: the user file's empty value overrides the machine's.
  EXPECT_EQ(UserValue("Trace", "File"), "");
  // The buffer starts as "x", so an empty result shows that the lookup wrote to it. This lookup
  // goes through both files, unlike UserValue(), which reads the user's alone.
  char value[260] = "x";
  ConfigGetString("Trace", "File", value, sizeof value);
  EXPECT_STREQ(value, "");
}

TEST(AdminFrameTest, MailTraceAndTheHostProgram) {
  StubTree tree;
  const std::string mailLog = tree.Path("mail.txt");
  const std::string hostLog = tree.Path("host.txt");
  const std::string mail = tree.Path("xdg-email");
  // The script prints each argument on a line of its own, so the log shows where one argument ends
  // and the next begins. It starts the log anew on each run, and its exit status comes from
  // MAIL_EXIT, or is 0 when that is not set.
  testsupport::WriteFile(mail, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + mailLog +
                                   "'\nexit ${MAIL_EXIT:-0}\n");
  testsupport::WriteFile(tree.Install() + "vrn",
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + hostLog + "'\n");
  // A freshly written file has no execute permission, and neither script could be started without
  // it.
  std::filesystem::permissions(mail, std::filesystem::perms::owner_all);
  std::filesystem::permissions(tree.Install() + "vrn", std::filesystem::perms::owner_all);
  HelperSetMailProgramForTest(mail);
  testsupport::WriteConfigFile(false, "[Links]\nMail=ops@example.org\n");
  Boxes boxes;
  Frame frame;
  // Turning tracing on shows the first box and puts the path of the trace file, which is read back
  // next, into the user's file.
  frame.main->OnCommand(kCmdTrace);
  const std::string trace = UserValue("Trace", "File");
  ASSERT_FALSE(trace.empty());
  frame.main->OnCommand(kCmdTraceMail);
  EXPECT_EQ(testsupport::ReadFile(mailLog),
            "--subject\nVarnel trace\n--body\nThe trace file of Varnel is attached.\n--attach\n" + trace +
                "\nops@example.org\n");
  // Still the one box from turning tracing on: a mail that went off well shows none.
  EXPECT_EQ(boxes.texts.size(), 1u);
  // The script inherits the environment, so it now exits with 4, and the failure must show up as a
  // second box.
  setenv("MAIL_EXIT", "4", 1);
  frame.main->OnCommand(kCmdTraceMail);
  unsetenv("MAIL_EXIT");
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.texts[1].rfind("Failed to open your e-mail client", 0), 0u) << boxes.texts[1];
  HelperSetMailProgramForTest("");

  // Each start is detached, so the second waits for the first's line:
  // otherwise the two append in either order.
  frame.main->OnCommand(kCmdHelp);
  // Looks every 50 ms, at most 200 times, so it gives up after about 10 seconds. It goes on as
  // soon as the line is there.
  for (int i = 0; i < 200 && testsupport::ReadFile(hostLog) != "-help\n"; ++i) QTest::qWait(50);
  ASSERT_EQ(testsupport::ReadFile(hostLog), "-help\n");
  frame.main->OnCommand(kCmdTraceOpen);
  // The log was appended to, so the help line comes first. The option and the path of the trace
  // file follow as two separate arguments.
  const std::string expected = "-help\n-viewnodelete\n" + trace + "\n";
  for (int i = 0; i < 200 && testsupport::ReadFile(hostLog) != expected; ++i) QTest::qWait(50);
  EXPECT_EQ(testsupport::ReadFile(hostLog), expected);
}

TEST(AdminFrameTest, CommandsReachTheirPanes) {
  StubTree tree;
  Frame frame;
  // Fixed commands and ids made from a slot number, such as 31004 for slot 4, take the same way to
  // the view pane. 32999 is the highest id tried that is still passed on.
  for (int id : std::vector<int>{kCmdInsert, kCmdDelete, kCmdCertImport, kCmdSoftExport, kCmdPrivateAdd,
                                 31004, 31504, 32999})
    frame.main->OnCommand(id);
  // 29999 and 33000 lie just outside the ids that are passed on, so neither may appear in the
  // recorded list below.
  frame.main->OnCommand(29999);
  frame.main->OnCommand(33000);
  EXPECT_EQ(frame.view->commands, (std::vector<int>{kCmdInsert, kCmdDelete, kCmdCertImport, kCmdSoftExport,
                                                    kCmdPrivateAdd, 31004, 31504, 32999}));
  EXPECT_TRUE(frame.list->commands.empty());
  // Refresh doesn't go to the view as a command: the list pane is refreshed exactly once and the
  // library gets the command too.
  frame.main->OnCommand(kCmdRefresh);
  EXPECT_EQ(frame.list->refreshes, 1);
  EXPECT_TRUE(admintest::HasLine(tree.LogLines(), "PlgInvoke handle=1 command='Refresh'"));
  // The menu's items run the same dispatcher.
  frame.main->FindAction(kCmdCertView)->trigger();
  EXPECT_EQ(frame.view->commands.back(), kCmdCertView);
  // Settings and search are not built in: nothing happens but a trace.
  // (The frame stopped the program's tracing, as tracing is off.)
  TraceSetFile(tree.TracePath().c_str());
  frame.main->OnCommand(kCmdSettings);
  frame.main->OnCommand(kCmdSearch);
  EXPECT_TRUE(tree.Traced("AdminMain - OnActionSettings ... done"));
}

TEST(AdminFrameTest, TheWindowSizeIsKeptUnlessMaximised) {
  StubTree tree;
  {
    Frame frame;
    frame.main->resize(640, 420);
    QApplication::processEvents();
    // Only the window is destroyed, which is when its size is stored. The app object lives on, so
    // its sizes can still be read.
    frame.main.reset();
    // Width and height are packed into the one value kept under kSizeWidth, which is why the
    // height is read from the same entry.
    EXPECT_EQ(AdminPackedWidth(frame.app.Size(kSizeWidth)), 640);
    EXPECT_EQ(AdminPackedHeight(frame.app.Size(kSizeWidth)), 420);
  }
  const int32_t saved = std::atoi(UserValue("Dialog", "Width").c_str());
  EXPECT_EQ(AdminPackedWidth(saved), 640);
  {
    Frame frame;
    EXPECT_EQ(frame.main->width(), 640);
    // Closing a maximised window must leave the stored value alone, so the next normal window
    // opens at 640 again and not at the size of the screen.
    frame.main->showMaximized();
    QApplication::processEvents();
    frame.main.reset();
  }
  EXPECT_EQ(std::atoi(UserValue("Dialog", "Width").c_str()), saved);
}

// The slot list's floor is 50 pixels whatever height it was left at (the
// pane keeps its height in "WidthList" at every close), so a window once
// made tall can be made short again.
TEST(AdminFrameTest, TheSlotListCanBeMadeShortWhateverHeightItWasLeftAt) {
  // One height below the floor of 50, one ordinary height and one far above the 160 the window is
  // shrunk to. Each round has its own tree, so no setting carries over to the next.
  for (const int kept : {20, 325, 700}) {
    SCOPED_TRACE(kept);
    StubTree tree;
    tree.Script(
        "enum SlotCard 0=4;Reader A;Ada (PIN)\nenum SlotSoft 0=101;Soft slot;Soft one\n"
        "get TokenInfo=4;Ada (PIN);1234;Maker;Card;;4;8;0\n");
    // The setting holds a packed pair, here a width of 120 and the height under test.
    testsupport::WriteConfigFile(false,
                                 "[Dialog]\nWidthList=" + std::to_string(AdminPackSize(120, kept)) + "\n");
    admintest::AdminWindow window;
    window.Settle();
    EXPECT_EQ(window.list->minimumHeight(), 50);
    // Qt doesn't let a window get smaller than its contents need. It reaches 160 only if the
    // list's minimum doesn't follow the height it was left at.
    window.main->resize(600, 160);
    QApplication::processEvents();
    EXPECT_EQ(window.main->height(), 160);
    EXPECT_LT(window.list->height(), 160);
    if (kept == 700) UiSavePng(window.main.get(), "admin-frame-short");
  }
}

TEST(AdminFrameTest, ASecondStartHandsOverToTheFirst) {
  StubTree tree;
  int activations = 0;
  CAdminInstance first("Administration - Varnel");
  ASSERT_FALSE(first.SocketPath().empty());
  EXPECT_EQ(first.SocketPath().rfind(tree.Path(""), 0), 0u) << first.SocketPath();
  // Claim() returns true to the first start, which then listens. Its callback runs when a later
  // start with the same title hands over.
  ASSERT_TRUE(first.Claim([&activations] { ++activations; }));
  CAdminInstance second("Administration - Varnel");
  // The later start gets false and should end. Its own callback must not run, so a call to it is
  // recorded as a failure.
  EXPECT_FALSE(second.Claim([] { ADD_FAILURE() << "the second start listens"; }));
  // The hand-over arrives through the event loop, so the loop has to run for the count to change:
  // at most 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && activations == 0; ++i) QTest::qWait(20);
  EXPECT_EQ(activations, 1);
  // Another title is another program.
  CAdminInstance other("Verwaltung - Varnel");
  EXPECT_TRUE(other.Claim(nullptr));
}

// ---- the small dialogs ----

TEST(AdminDialogsTest, DataPropertiesNeedBothTextsAndStoreThemTrimmed) {
  StubTree tree;
  char description[256] = "";
  char value[256] = "";
  std::vector<bool> okStates;
  // The hook is called for other events of the dialog too. It acts only once the dialog is shown,
  // when the fields and buttons can be used.
  UiSetDialogHook([&okStates](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    EXPECT_EQ(probe.Title(), "Add - Varnel");
    EXPECT_EQ(probe.Text(kCtlDataDescriptionLabel), "Description:");
    EXPECT_EQ(probe.Text(1), "&OK");
    // The state of OK is noted three times: with both fields empty, with a value but only spaces
    // as the description, and with both filled. Only the last may enable it, so spaces alone count
    // as empty.
    okStates.push_back(probe.IsEnabled(1));
    probe.SetText(kCtlDataDescription, "   ");
    probe.SetText(kCtlDataValue, "value");
    okStates.push_back(probe.IsEnabled(1));
    probe.SetText(kCtlDataDescription, "  Phone  ");
    okStates.push_back(probe.IsEnabled(1));
    probe.Grab("admin-data-properties-add");
    // The click ends the modal loop. Without it DoModal() would not return and the test would
    // hang.
    probe.Click(1);
  });
  CDlgDataProperties add(description, sizeof description, value, sizeof value, 0);
  EXPECT_EQ(add.DoModal(), 1);
  EXPECT_EQ(okStates, (std::vector<bool>{false, false, true}));
  EXPECT_STREQ(description, "Phone");
  EXPECT_STREQ(value, "value");

  // With a description already there it is the "Edit" dialog, filled.
  char small[8] = "Mail";
  char longValue[256] = " x ";
  UiSetDialogHook([](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    EXPECT_EQ(probe.Title(), "Edit - Varnel");
    EXPECT_EQ(probe.Text(kCtlDataDescription), "Mail");
    EXPECT_TRUE(probe.IsEnabled(1));
    // The field takes no more than the buffer holds.
    probe.SetText(kCtlDataDescription, "Mailbox address");
    // The buffer has 8 bytes, so 7 characters and the terminator fit: "Mailbox address" is cut to
    // "Mailbox".
    EXPECT_EQ(probe.Text(kCtlDataDescription), "Mailbox");
    probe.Grab("admin-data-properties-edit");
    probe.Click(2);
  });
  CDlgDataProperties edit(small, sizeof small, longValue, sizeof longValue, 0);
  EXPECT_EQ(edit.DoModal(), 2);
  // Cancel writes nothing back: the field already read "Mailbox", but the caller's buffer still
  // holds "Mail".
  EXPECT_STREQ(small, "Mail");
  UiSetDialogHook(nullptr);
}

TEST(AdminDialogsTest, TokenNameShowsTheProposalAndStoresItCleaned) {
  StubTree tree;
  UiSetDialogHook([](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    EXPECT_EQ(probe.Title(), "Add - Varnel");
    EXPECT_EQ(probe.Text(kCtlTokenName), "My token (2)");
    EXPECT_TRUE(probe.IsEnabled(1));
    probe.Grab("admin-token-name");
    probe.SetText(kCtlTokenName, " ( ) ");
    // Brackets and spaces leave nothing once the name is cleaned, so OK is off although the field
    // isn't empty.
    EXPECT_FALSE(probe.IsEnabled(1));
    probe.SetText(kCtlTokenName, " 'My' token (2) ");
    probe.Click(1);
  });
  CDlgTokenName dialog(0);
  dialog.SetName("My token (2)");
  // SetName() only sets what the dialog proposes. GetName() stays null until OK has been pressed.
  EXPECT_EQ(dialog.GetName(), nullptr);
  EXPECT_EQ(dialog.DoModal(), 1);
  ASSERT_NE(dialog.GetName(), nullptr);
  // Each quote and bracket turns into a space and then the ends are trimmed. That is why two
  // spaces stand before "token" and before "2": one was typed and one replaces a character.
  EXPECT_STREQ(dialog.GetName(), "My  token  2");
  UiSetDialogHook(nullptr);
}

// The Help button's text is the program's own: it was empty while only
// the main library's dialogs had it.
TEST(AdminDialogsTest, HelpOfTheSmallDialogs) {
  StubTree tree;
  Boxes boxes;
  std::vector<std::string> helps;
  UiSetDialogHook([&helps](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    helps.push_back(probe.Text(9));
    // Help opens a message box, which the Boxes hook answers at once, and leaves the dialog open.
    // The next click, on Cancel, is what ends it.
    probe.Click(9);
    probe.Click(2);
  });
  CDlgTokenName name(0);
  EXPECT_EQ(name.DoModal(), 2);
  char a[16] = "", b[16] = "";
  CDlgDataProperties data(a, sizeof a, b, sizeof b, 0);
  EXPECT_EQ(data.DoModal(), 2);
  UiSetDialogHook(nullptr);
  EXPECT_EQ(helps, (std::vector<std::string>{"&Help", "&Help"}));
  ASSERT_EQ(boxes.texts.size(), 2u);
  EXPECT_EQ(boxes.texts[0].rfind("Enter the name of the new token in the text field", 0), 0u);
  EXPECT_EQ(boxes.texts[1].rfind("Enter a description and a value in the two text fields", 0), 0u);
}

// The question boxes' caption, plain over a window and with the product
// name without one: it was empty while only the main library had it.
TEST(AdminDialogsTest, QuestionBoxesHaveTheirCaption) {
  StubTree tree;
  std::vector<std::string> captions;
  UiSetMessageBoxHook([&captions](CMessageBoxProbe& box) {
    captions.push_back(box.Title());
    return IDNO;
  });
  QWidget parent;
  // The call without a window comes first, which gives the order of the captions expected below.
  EXPECT_EQ(MessageBoxQuestion(0, AdminText::kAskReplaceFile, nullptr), IDNO);
  EXPECT_EQ(MessageBoxQuestion(reinterpret_cast<WindowHandle>(&parent), AdminText::kAskReplaceFile, nullptr),
            IDNO);
  UiSetMessageBoxHook(nullptr);
  EXPECT_EQ(captions, (std::vector<std::string>{"Question - Varnel", "Question"}));
}

TEST(AdminDialogsTest, TheStatusWindowClosesOnceTheMainWindowExists) {
  StubTree tree;
  CDlgStatus status(AdminText::kLoading, 0);
  ASSERT_TRUE(status.CreateModeless());
  QApplication::processEvents();
  ASSERT_NE(status.Widget(), nullptr);
  EXPECT_EQ(status.Widget()->windowTitle().toStdString(), "Information - Varnel");
  UiSavePng(status.Widget(), "admin-status");
  status.WaitFor(AdminText::kAdministration);
  EXPECT_EQ(status.AwaitedTitle(), "Administration - Varnel");
  // No window bears the awaited title yet, so the check finds nothing and the status window stays.
  EXPECT_FALSE(status.CheckWindow());
  QWidget other;
  // The title must match as a whole: this one only begins with the awaited text and doesn't count.
  other.setWindowTitle("Administration - Varnel (old)");
  other.show();
  EXPECT_FALSE(status.CheckWindow());
  QWidget main;
  main.setWindowTitle("Administration - Varnel");
  main.show();
  // The test doesn't call CheckWindow() again: the status window has to notice the main window by
  // itself while the event loop runs, within about 5 seconds.
  for (int i = 0; i < 100 && !status.Ended(); ++i) QTest::qWait(50);
  EXPECT_TRUE(status.Ended());
  EXPECT_EQ(status.Result(), 1);
}

TEST(AdminDialogsTest, TheFileDialogRemembersItsFolderAndAddsTheExtension) {
  StubTree tree;
  const std::string folder = tree.Path("certs");
  std::filesystem::create_directories(folder);
  testsupport::WriteConfigFile(false, "[Last Path]\nAddCert=" + folder + "\n");
  std::string shownFolder;
  // The file dialog blocks its caller, so the answer is queued beforehand. The timer fires inside
  // the dialog's own event loop, when it is the active modal window.
  QTimer::singleShot(0, [&shownFolder] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    shownFolder = dialog->directory().absolutePath().toStdString();
    // A native dialog would not be made of Qt widgets that the test can find, picture and answer.
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    UiSavePng(dialog, "admin-file-dialog");
    EXPECT_TRUE(testsupport::AnswerFileDialog(dialog, dialog->directory().absolutePath() + "/exported"));
  });
  char path[260] = "";
  ASSERT_TRUE(HelperFileDialog(0, "AddCert", false, "Certificates (*.cer;*.crt)", "cer", path, sizeof path));
  EXPECT_EQ(shownFolder, folder);
  // The name was typed without an extension, so the default one is added: "exported" becomes
  // "exported.cer".
  EXPECT_EQ(std::string(path), folder + "/exported.cer");
  EXPECT_EQ(UserValue("Last Path", "AddCert"), folder);

  QTimer::singleShot(0, [] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
  });
  // Dismissing the dialog makes the helper return false.
  EXPECT_FALSE(HelperFileDialog(0, "AddCert", true, "All files", nullptr, path, sizeof path));
}

// ---- every window in each language ----

// Shows the modal window, and once it is up keeps what does not fit, saves
// <name>-<language id>.png and ends it with Esc.
std::vector<std::string> ClippedWhenShown(const std::string& name, const std::function<void()>& show) {
  // The starting value makes the test fail if no window ever appears, since callers expect an
  // empty list.
  std::vector<std::string> clipped{"not shown"};
  auto* timer = new QTimer;
  timer->setInterval(5);
  // The function passed in blocks while its dialog is open, so a timer does the work from inside
  // that event loop. Holding the result by reference is sound because the dialog is closed, and
  // with it the blocking call over, before this function returns.
  QObject::connect(timer, &QTimer::timeout, [timer, name, &clipped] {
    QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr || !window->isVisible()) return;
    // Stopped before events are processed below, or another tick could enter this handler again
    // for the same window.
    timer->stop();
    timer->deleteLater();
    QApplication::processEvents();
    clipped = textsfit::TextFaults(window);
    UiSavePng(window, textsfit::PictureName(name));
    // Esc ends the modal loop, which lets the blocked call return with the result in place.
    QTest::keyClick(window, Qt::Key_Escape);
  });
  timer->start();
  show();
  return clipped;
}

TEST(AdminWindowsTest, TheFrameAndTheSmallDialogsHoldTheirTextsInEachLanguage) {
  StubTree tree;
  tree.Script("enum Token 0=4;Card of Ada;1234;x\nenum Token 1=100;Soft token;0;y\n");
  // Each entry opens one dialog and returns only when it is closed. The buffers are local to the
  // entry, since what is typed doesn't matter here.
  const std::map<std::string, std::function<void()>> dialogs = {
      {"admin-data-properties",
       [] {
         char description[64] = "", value[64] = "";
         CDlgDataProperties(description, sizeof description, value, sizeof value, 0).DoModal();
       }},
      {"admin-token-name",
       [] {
         CDlgTokenName dialog(0);
         dialog.SetName("My token (2)");
         dialog.DoModal();
       }},
      {"admin-directory", [] { CDlgDirectory(0, AdminText::kAdd).DoModal(); }},
      {"admin-reader-name", [] { CDlgReaderName(nullptr).DoModal(); }},
      {"admin-search", [] { CDlgSearchCert(nullptr).DoModal(); }},
  };
  textsfit::InEachLanguage([&](const std::string& language) {
    for (const auto& [name, show] : dialogs)
      EXPECT_EQ(ClippedWhenShown(name, show), std::vector<std::string>{}) << name << " " << language;
    // Built anew for each language, so that the window and its menus take their texts while that
    // language is set.
    Frame frame;
    EXPECT_EQ(textsfit::TextFaults(frame.main.get()), std::vector<std::string>{}) << language;
    UiSavePng(frame.main.get(), textsfit::PictureName("admin-frame"));
    GrabMenu(frame.main->Submenu("1"), textsfit::PictureName("admin-menu-action"));
    CDlgStatus status(AdminText::kLoading, 0);
    ASSERT_TRUE(status.CreateModeless());
    QApplication::processEvents();
    EXPECT_EQ(textsfit::TextFaults(status.Widget()), std::vector<std::string>{}) << language;
    UiSavePng(status.Widget(), textsfit::PictureName("admin-status"));
  });
}

}  // namespace
