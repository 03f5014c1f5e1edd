// The slot list and the token view on Qt's offscreen platform against the
// stand-in main library: labels and their breaks, the "-admin" selection,
// the slot-event poll, the product page, certificates by base slot, data
// boxes whose values a Python script built, the tokens and slots pages;
// a picture of each page and tab goes to test-artifacts/.
#include <gtest/gtest.h>
#include <malloc.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/owner_draw_list.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/admin_fixture.h"
#include "tests/admin/admin_window.h"
#include "tests/main/ui/texts_fit.h"

namespace {

using admintest::HasLine;
using admintest::Shell;
using admintest::StubTree;

// A box value as a Python script builds it from "description=value"
// pairs separated by '|': Base64, or hexadecimal when raw.
std::string PythonBox(const std::string& pairs, bool raw = false) {
  std::string text = Shell(
      "python3 -c \"import base64,sys\n"
      "pairs=[p.split('=',1) for p in sys.argv[1].split('|') if p]\n"
      "v=b'\\0'+b''.join(b'\\0'+d.encode()+b'\\0'+x.encode()+b'\\0' for d,x in pairs)\n"
      "v+=b'\\0'*(-len(v)%64)\n"
      "print(base64.b64encode(v).decode() if '" +
      std::string(raw ? "raw" : "b64") + "'=='b64' else v.hex())\" '" + pairs + "'");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

using Window = admintest::AdminWindow;

const char* kSlots =
    "enum SlotCard 0=1;Reader A;\n"
    "enum SlotCard 1=2;Reader A;\n"
    "enum SlotCard 2=4;ACS ACR 38U-CCID 00;Ada Lovelace (PIN)\n"
    "enum SlotCard 3=5;ACS ACR 38U-CCID 00;\n"
    "enum SlotCard 4=7;Short reader 15;\n"
    "enum SoftSlot 0=x\n"
    "enum SlotSoft 0=101;Soft token slot;My soft token\n"
    "enum SlotSoft 1=102;Unnamed soft slot;\n";

TEST(AdminListTest, OneItemAReaderWithLongLabelsBrokenAndTheProductLast) {
  StubTree tree;
  tree.Script(kSlots);
  Window window;
  window.Settle();
  EXPECT_EQ(window.Labels(),
            (std::vector<std::string>{"Reader A", "ACS\nACR 38U-CCID 00", "Short reader 15", "My soft token",
                                      "Unnamed\nsoft slot", "Varnel\nComponents"}));
  EXPECT_EQ(window.list->GetItemSlotId(0), 1);
  EXPECT_EQ(window.list->GetItemSlotId(1), 4);
  EXPECT_EQ(window.list->GetItemSlotId(5), 0);
  EXPECT_EQ(window.list->GetItemSlotId(6), 0);
  EXPECT_TRUE(window.list->HasSlots(true));
  EXPECT_TRUE(window.list->HasSlots(false));
  EXPECT_EQ(AdminSlotLabel("15 characters.."), "15 characters..");
  EXPECT_EQ(AdminSlotLabel("16 characters..."), "16\ncharacters...");
  EXPECT_EQ(AdminSlotLabel("Sixteencharacter"), "Sixteencharacter");
  // No "-admin": the first item is selected, its token shown.
  EXPECT_EQ(window.list->GetSelectedSlot(), 1);
  UiSavePng(window.main.get(), "admin-slot-list");
}

TEST(AdminListTest, AdminSlotIsSelectedElseTheProductPage) {
  for (int slot : {101, 150}) {
    SCOPED_TRACE(slot);
    StubTree tree;
    tree.Script(std::string(kSlots) + "get TokenInfo=101;My soft token;0000;Varnel;Soft;/t.tkn;4;64;0\n" +
                "get Version=02000104\n");
    Window window(slot);
    window.Settle();
    if (slot == 101) {
      EXPECT_EQ(window.list->GetSelectedSlot(), 101);
      EXPECT_EQ(window.view->Mode(), kModeToken);
      EXPECT_EQ(window.view->CurrentSlot(), 101);
      EXPECT_EQ(window.view->Title()->text().toStdString(), "My soft token");
      UiSavePng(window.main.get(), "admin-token-page-certificates");
    } else {
      EXPECT_EQ(window.list->GetSelectedSlot(), 0);
      EXPECT_EQ(window.view->Mode(), kModeProduct);
      EXPECT_EQ(window.view->Subtitle()->text().toStdString(), "2.0.1.4");
    }
  }
}

TEST(AdminListTest, ASlotEventBlanksAGoneTokenAndShowsItAgain) {
  StubTree tree;
  const std::string slots = std::string(kSlots);
  tree.Script(slots + "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n");
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  EXPECT_EQ(window.view->Title()->text().toStdString(), "Ada Lovelace");
  EXPECT_EQ(window.view->Subtitle()->text().toStdString(), "1234");
  // The card goes: the next poll that sees the event blanks the page.
  tree.Script(slots + "get HaveSlotEvent=TRUE\nget TokenInfo=\n");
  window.list->OnTimer(kTimerSlotEvents);
  EXPECT_EQ(window.view->Mode(), kModeNone);
  EXPECT_EQ(window.list->GetSelectedSlot(), 4);
  UiSavePng(window.main.get(), "admin-token-gone");
  // The poll after an event looks once more; it shows the same, so the
  // view has settled.
  tree.Script(slots + "get HaveSlotEvent=false\nget TokenInfo=\n");
  window.list->OnTimer(kTimerSlotEvents);
  EXPECT_EQ(window.view->Mode(), kModeNone);
  // No event: nothing changes, even with the card back.
  tree.Script(slots + "get HaveSlotEvent=false\nget TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n");
  window.list->OnTimer(kTimerSlotEvents);
  EXPECT_EQ(window.view->Mode(), kModeNone);
  // Back: shown again since its item stayed selected.
  tree.Script(slots + "get HaveSlotEvent=true\nget TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n");
  window.list->OnTimer(kTimerSlotEvents);
  EXPECT_EQ(window.view->Mode(), kModeToken);
  EXPECT_EQ(window.view->CurrentSlot(), 4);
}

// Card changes as the slot-event poll shows them: the token page made
// anew each time shows its rows with the view's one icon of a kind. A new
// icon for each page painted stayed in Qt's pixmap cache, so the heap grew
// with every card change.
TEST(AdminListTest, CardChangesShowTheRowsWithTheViewsOneIconOfAKind) {
  StubTree tree;
  const std::string slots =
      std::string(kSlots) +
      "enum Certificate 0=4;4;01;Ada Lovelace;2.5.4.3=Root CA;2.5.4.3=Ada Lovelace;MIIB\n"
      "enum Certificate 1=4;6;02;Ada Signature;2.5.4.3=Root CA;x;MIIC\n";
  const std::string present = "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n";
  tree.Script(slots + present);
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  std::set<qint64> icons;
  for (int change = 0; change < 20; ++change) {
    const bool in = change % 2 == 1;
    tree.Script(slots + "get HaveSlotEvent=true\n" + (in ? present : "get TokenInfo=\n"));
    window.list->OnTimer(kTimerSlotEvents);
    ASSERT_EQ(window.view->Mode(), in ? kModeToken : kModeNone) << "change " << change;
    (void)window.main->grab();
    COwnerDrawListCtrl* rows = window.view->List();
    for (int i = 0; in && i < rows->topLevelItemCount(); ++i)
      icons.insert(rows->topLevelItem(i)->icon(0).cacheKey());
  }
  EXPECT_EQ(icons.size(), 1u) << "the certificates' rows over ten insertions";
}

// The token page shown again and again, as each card change shows it after
// an empty page: the view keeps nothing of the pages before (a header
// grown back after each empty page kept some 120 bytes in Qt's tree model
// each time). Without painting, the heap in use is the same from one
// round to the next.
TEST(AdminViewTest, TheTokenPageShownAgainAndAgainKeepsNothingOfTheLastOnes) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n" +
              "enum Certificate 0=4;4;01;Ada Lovelace;2.5.4.3=Root CA;2.5.4.3=Ada Lovelace;MIIB\n"
              "enum Certificate 1=4;6;02;Ada Signature;2.5.4.3=Root CA;x;MIIC\n");
  Window window(4);
  window.Settle();
  const auto pages = [&](int count) {
    for (int i = 0; i < count; ++i) {
      window.view->Clear();
      window.view->ShowTokenInfo(4, 0);
      // A turn of the event loop, as between two polls: what Qt posted or
      // deletes later is done.
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  };
  pages(50);
  ASSERT_EQ(window.Rows().size(), 2u);
  const size_t before = mallinfo2().uordblks;
  pages(1000);
  const long long growth = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(before);
  EXPECT_LT(growth, 32 * 1024) << "bytes over 1000 pages";
}

// The event came before the token's state changed (the card is still
// listed at the poll that sees it): the polls after it look again until
// two in a row show the same, so the change is shown all the same.
TEST(AdminListTest, AnEventSeenBeforeTheTokenWentIsFollowedUntilTwoPollsAgree) {
  StubTree tree;
  const std::string slots = std::string(kSlots);
  const std::string present = "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n";
  tree.Script(slots + present);
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  struct Poll {
    bool event;
    bool tokenListed;
    int mode;
  } polls[] = {
      {true, true, kModeToken},    // the event, the token still listed
      {false, false, kModeNone},   // gone at the next look
      {false, false, kModeNone},   // the same twice: settled
      {false, true, kModeNone},    // without an event nothing is looked at
      {true, true, kModeToken},    // the next event shows it again
      {false, true, kModeToken},   // and the look after it agrees
      {false, false, kModeToken},  // settled: no look without an event
  };
  for (size_t i = 0; i < std::size(polls); ++i) {
    const Poll& poll = polls[i];
    tree.Script(slots + (poll.event ? "get HaveSlotEvent=true\n" : "get HaveSlotEvent=false\n") +
                (poll.tokenListed ? present : "get TokenInfo=\n"));
    window.list->OnTimer(kTimerSlotEvents);
    EXPECT_EQ(window.view->Mode(), poll.mode) << "poll " << i;
  }
}

TEST(AdminViewTest, VersionFormatting) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"02000104", "2.0.1.4"},
      {"01000203  Beta", "1.0.2.3 Beta"},
      {"10111213 rc 1", "10.11.12.13 rc 1"},
      {"0200010", "0200010"},
      {"", ""},
      {"02000104   ", "2.0.1.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdminFormatVersion(c.text), c.shown) << c.text;
}

TEST(AdminViewTest, BoxValuesAsThePythonScriptBuildsThem) {
  const struct {
    const char* pairs;
    AdminBoxPairs decoded;
  } cases[] = {
      {"", {}},
      {"Phone=+41 44 000 00 00", {{"Phone", "+41 44 000 00 00"}}},
      {"Mail=ada@example.org|Phone=123|Zürich=Grüße",
       {{"Mail", "ada@example.org"}, {"Phone", "123"}, {"Zürich", "Grüße"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    const std::string hex = PythonBox(c.pairs, true);
    std::vector<uint8_t> value;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      value.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(value.size() % 64, 0u);
    EXPECT_EQ(AdminDecodeBox(value), c.decoded);
    // And what the view would write is byte for byte the script's.
    EXPECT_EQ(AdminEncodeBox(c.decoded), value);
  }
  EXPECT_EQ(AdminEncodeBox({}), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(AdminEncodeBox({{"", "x"}, {"y", ""}}), std::vector<uint8_t>(64, 0));
  // Not starting with 0, cut in the middle of a value, an empty one.
  EXPECT_TRUE(AdminDecodeBox({1, 0, 'a', 0, 'b', 0}).empty());
  EXPECT_TRUE(AdminDecodeBox({0, 0, 'a', 0, 'b'}).empty());
  EXPECT_TRUE(AdminDecodeBox({}).empty());
  EXPECT_EQ(AdminDecodeBox({0, 0, 'a', 0, 0, 0}), (AdminBoxPairs{{"a", ""}}));
}

TEST(AdminViewTest, CertificatesBelongToTheirBaseSlotsPage) {
  const struct {
    int64_t base;
    int slot;
    bool shown;
  } cases[] = {{4, 4, true},     {5, 4, true},      {6, 4, true},      {7, 4, false},   {3, 4, false},
               {101, 101, true}, {102, 101, false}, {100, 101, false}, {101, 99, false}};
  for (const auto& c : cases)
    EXPECT_EQ(AdminCertificateOnPage(c.base, c.slot), c.shown) << c.base << " " << c.slot;
}

TEST(AdminViewTest, TheTokenPageAndItsTabs) {
  StubTree tree;
  const std::string box = PythonBox("Phone=123|Mail=ada@example.org");
  tree.Script(std::string(kSlots) + "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n" +
              "enum Certificate 0=4;4;01;Ada Lovelace;2.5.4.3=Root CA;2.5.4.3=Ada Lovelace;MIIB\n"
              "enum Certificate 1=4;6;02;Ada Signature;2.5.4.3=Root CA, 2.5.4.10=Engines;x;MIIC\n"
              "enum Certificate 2=7;7;03;Other reader;2.5.4.3=CA;y;MIID\n"
              "enum Certificate 3=101;101;04;Soft one;2.5.4.3=CA;z;MIIE\n"
              "enum Object 0=Varnel;" +
              box + "\nget LoggedIn=false\ninvoke Login=6\n");
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  EXPECT_EQ(window.Rows(), (std::vector<std::vector<std::string>>{{"Ada Lovelace", "Root CA"},
                                                                  {"Ada Signature", "Root CA, Engines"}}));
  EXPECT_EQ(window.view->CertificateRecords().size(), 2u);
  UiSavePng(window.main.get(), "admin-token-page-card-certificates");

  tree.TakeLog();
  window.view->Tabs()->setCurrentIndex(1);
  QApplication::processEvents();
  // The list is sorted: Mail before Phone.
  EXPECT_EQ(window.Rows(),
            (std::vector<std::vector<std::string>>{{"Mail", "ada@example.org"}, {"Phone", "123"}}));
  const std::vector<std::string> log = tree.TakeLog();
  for (const char* line : {"PlgSetProperty handle=1 name='CKA_CLASS' value='0x00000000' length=10",
                           "PlgSetProperty handle=1 name='CKA_TOKEN' value='0x01' length=4",
                           "PlgSetProperty handle=1 name='CKA_PRIVATE' value='0x00' length=4",
                           "PlgSetProperty handle=1 name='CKA_APPLICATION' value='Varnel' length=6",
                           "PlgEnumProperty handle=1 name='Object' index='0'"})
    EXPECT_TRUE(HasLine(log, line)) << line;
  UiSavePng(window.main.get(), "admin-token-page-public-box");

  // The private box of a token not logged in asks; a refused login leaves
  // the list without columns.
  window.view->Tabs()->setCurrentIndex(2);
  QApplication::processEvents();
  EXPECT_TRUE(HasLine(tree.TakeLog(), "PlgInvoke handle=1 command='Login'"));
  EXPECT_EQ(window.view->List()->topLevelItemCount(), 0);
  EXPECT_EQ(window.view->List()->columnCount(), 0);
  UiSavePng(window.main.get(), "admin-token-page-private-box");

  // A soft token's page shows its own certificate only.
  tree.Script(std::string(kSlots) + "get TokenInfo=101;My soft token;0;Varnel;Soft;/t.tkn;4;64;0\n" +
              "enum Certificate 0=4;4;01;Ada Lovelace;2.5.4.3=Root CA;s;MIIB\n"
              "enum Certificate 1=101;101;04;Soft one;2.5.4.3=CA;z;MIIE\n");
  window.view->ShowTokenInfo(101, 0);
  EXPECT_EQ(window.Rows(), (std::vector<std::vector<std::string>>{{"Soft one", "CA"}}));
}

// The token page and the product, tokens and slots pages in each language:
// every text fits its control; a picture of each.
TEST(AdminViewTest, EachPageHoldsItsTextsInEachLanguage) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get TokenInfo=101;My soft token;0000;Varnel;Soft;/t.tkn;4;64;0\n" +
              "get Version=02000104\n"
              "enum Component 0=/usr/lib/vrn/vrn.so;02000104;Main library\n"
              "enum Token 0=4;Ada Lovelace (PIN);1234;Maker;Card\n");
  textsfit::InEachLanguage([&](const std::string& language) {
    Window window(101);
    window.Settle();
    const std::vector<std::pair<std::string, std::function<void()>>> pages = {
        {"admin-token-page", [] {}},
        {"admin-product-page", [&] { window.view->ShowVersion(); }},
        {"admin-tokens-page", [&] { window.view->ShowTokensPage(); }},
        {"admin-card-slots-page", [&] { window.view->ShowSlotsPage(true); }},
        {"admin-soft-slots-page", [&] { window.view->ShowSlotsPage(false); }},
    };
    for (const auto& [name, show] : pages) {
      show();
      QApplication::processEvents();
      EXPECT_EQ(textsfit::TextFaults(window.main.get()), std::vector<std::string>{})
          << name << " " << language;
      UiSavePng(window.main.get(), textsfit::PictureName(name));
    }
  });
}

TEST(AdminViewTest, ProductTokensAndSlotsPages) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get Version=01000203  Beta\n" +
              "enum Component 0=/usr/lib/vrn/vrn.so;02000104 (debug);Main library\n"
              "enum Component 1=/usr/lib/vrn/vrnp11.so;02000104;PKCS #11 module\n"
              "enum Token 0=4;Ada Lovelace (PIN);1234;Maker;Card\n"
              "enum Token 1=5;Ada Lovelace (PUK);1234;Maker;Card\n"
              "enum Token 2=101;My soft token;0;Varnel;Soft\n");
  Window window;
  window.view->ShowVersion();
  EXPECT_EQ(window.view->Title()->text().toStdString(), "Varnel");
  EXPECT_EQ(window.view->Subtitle()->text().toStdString(), "1.0.2.3 Beta");
  EXPECT_EQ(window.Rows(),
            (std::vector<std::vector<std::string>>{{"vrn.so", "2.0.1.4", "Main library", "debug"},
                                                   {"vrnp11.so", "2.0.1.4", "PKCS #11 module", ""}}));
  UiSavePng(window.main.get(), "admin-product-page");

  window.view->ShowTokensPage();
  EXPECT_EQ(window.Rows(), (std::vector<std::vector<std::string>>{{"Ada Lovelace", "1234", "Maker", "Card"},
                                                                  {"My soft token", "0", "Varnel", "Soft"}}));
  UiSavePng(window.main.get(), "admin-tokens-page");
  window.view->ShowSlotsPage(true);
  EXPECT_EQ(window.Rows(),
            (std::vector<std::vector<std::string>>{{"ACS ACR 38U-CCID 00", "Ada Lovelace"},
                                                   {"Reader A", "<Card not present>"},
                                                   {"Short reader 15", "<Card not present>"}}));
  UiSavePng(window.main.get(), "admin-card-slots-page");
  window.view->ShowSlotsPage(false);
  EXPECT_EQ(window.view->Mode(), kModeSoftSlots);
  EXPECT_EQ(window.Rows().size(), 2u);
  EXPECT_TRUE(window.view->List()->acceptDrops());
  window.view->ShowTokensPage();
  EXPECT_FALSE(window.view->List()->acceptDrops());

  // Column widths go to the application's sizes when the page changes.
  window.view->ShowVersion();
  window.view->List()->setColumnWidth(0, 123);
  window.view->Clear();
  EXPECT_EQ(window.app.Size(kSizeColumnComp0), 123);
}

const char* kTokenWithBoxes =
    "get TokenInfo=4;Ada Lovelace (PIN);1234;Maker;Card;;4;8;0\n"
    "get LoggedIn=true\n"
    "enum Certificate 0=4;4;01;Ada Lovelace;2.5.4.3=Root CA;2.5.4.3=Ada Lovelace;MIIB\n"
    "enum Certificate 1=4;6;02;Ada Signature;2.5.4.3=Root CA, 2.5.4.10=Engines;x;MIIC\n";

// Made smaller than its controls need, the view scrolls them: every control
// can still be reached; at its usual size it has no scroll bar.
TEST(AdminViewTest, BelowItsMinimumSizeTheViewScrollsItsControls) {
  StubTree tree;
  tree.Script(std::string(kSlots) + kTokenWithBoxes);
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  // The view's own bars, not its list's.
  const auto bars = [&window](Qt::Orientation orientation) {
    std::vector<QScrollBar*> shown;
    for (QScrollBar* bar : window.view->findChildren<QScrollBar*>())
      if (bar->orientation() == orientation && bar->isVisible() && !window.view->List()->isAncestorOf(bar))
        shown.push_back(bar);
    return shown;
  };
  EXPECT_TRUE(bars(Qt::Horizontal).empty());
  EXPECT_TRUE(bars(Qt::Vertical).empty());
  const QPoint listAt = window.view->List()->pos();

  window.main->resize(330, 150);
  QApplication::processEvents();
  UiSavePng(window.main.get(), "admin-view-below-its-minimum");
  ASSERT_EQ(bars(Qt::Horizontal).size(), 1u);
  ASSERT_EQ(bars(Qt::Vertical).size(), 1u);
  // Resized, not moved.
  EXPECT_EQ(window.view->List()->pos(), listAt);
  // Scrolled to its end, the title's right edge and the list's foot are
  // inside the view.
  bars(Qt::Horizontal).front()->setValue(bars(Qt::Horizontal).front()->maximum());
  bars(Qt::Vertical).front()->setValue(bars(Qt::Vertical).front()->maximum());
  QApplication::processEvents();
  QLabel* title = window.view->Title();
  EXPECT_LE(title->mapTo(window.view, QPoint(title->width(), 0)).x(), window.view->width());
  COwnerDrawListCtrl* list = window.view->List();
  EXPECT_LE(list->mapTo(window.view, QPoint(0, list->height())).y(), window.view->height());
  UiSavePng(window.main.get(), "admin-view-below-its-minimum-scrolled");

  window.main->resize(700, 420);
  QApplication::processEvents();
  EXPECT_TRUE(bars(Qt::Horizontal).empty());
  EXPECT_TRUE(bars(Qt::Vertical).empty());
}

// A paint of the view is traced and has the list paint its rows again; the
// list's paint does not paint the view once more.
TEST(AdminViewTest, APaintOfTheViewIsTracedAndRepaintsTheList) {
  StubTree tree;
  tree.Script(std::string(kSlots) + kTokenWithBoxes);
  Window window(4);
  window.Settle();
  // The frame stopped the program's tracing, as tracing is off.
  TraceSetFile(tree.TracePath().c_str());
  struct Counter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } listPaints;
  window.view->List()->viewport()->installEventFilter(&listPaints);
  const auto traced = [&tree](const std::string& line) {
    size_t count = 0;
    const std::string trace = tree.Trace();
    for (size_t at = trace.find(line); at != std::string::npos; at = trace.find(line, at + 1)) ++count;
    return count;
  };
  // A new title paints the form behind it, away from the list.
  window.view->Title()->setText("Another title");
  for (int round = 0; round < 3; ++round) QApplication::processEvents();
  const std::string trace = tree.Trace();
  const size_t start = trace.find("CAdminView - OnPaint ...");
  ASSERT_NE(start, std::string::npos) << trace;
  EXPECT_NE(trace.find("CAdminView - OnPaint ... done", start), std::string::npos);
  EXPECT_GE(listPaints.paints, 1);
  const size_t painted = traced("CAdminView - OnPaint ... done");
  for (int round = 0; round < 5; ++round) QApplication::processEvents();
  EXPECT_EQ(traced("CAdminView - OnPaint ... done"), painted);
  window.view->List()->viewport()->removeEventFilter(&listPaints);
}

// The widths of the columns a user dragged are kept when another tab is
// chosen and come back with their tab; the private box's are never kept.
TEST(AdminViewTest, ColumnWidthsOfTheTabLeftAreKeptButThePrivateBoxsNever) {
  StubTree tree;
  tree.Script(std::string(kSlots) + kTokenWithBoxes + "enum Object 0=Varnel;" + PythonBox("Phone=123") +
              "\n");
  Window window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  ASSERT_EQ(window.view->CurrentTab(), 0);
  const int data0 = window.app.Size(kSizeColumnData0);
  COwnerDrawListCtrl* list = window.view->List();
  list->setColumnWidth(0, 123);
  window.view->Tabs()->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_EQ(window.app.Size(kSizeColumnCert0), 123);
  EXPECT_EQ(window.app.Size(kSizeWidthView), AdminPackSize(window.view->width(), window.view->height()));
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->columnWidth(0), data0);
  list->setColumnWidth(1, 222);
  window.view->Tabs()->setCurrentIndex(2);
  QApplication::processEvents();
  EXPECT_EQ(window.app.Size(kSizeColumnData1), 222);
  ASSERT_EQ(list->columnCount(), 2);
  EXPECT_EQ(list->columnWidth(1), 222);
  // The private box's widths: not kept, neither on a tab change nor on a
  // page change.
  list->setColumnWidth(0, 77);
  window.view->Tabs()->setCurrentIndex(0);
  QApplication::processEvents();
  EXPECT_EQ(window.app.Size(kSizeColumnData0), data0);
  EXPECT_EQ(window.app.Size(kSizeColumnCert0), 123);
  EXPECT_EQ(list->columnWidth(0), 123);
  window.view->Tabs()->setCurrentIndex(2);
  QApplication::processEvents();
  list->setColumnWidth(0, 78);
  window.view->ShowVersion();
  EXPECT_EQ(window.app.Size(kSizeColumnData0), data0);
  EXPECT_EQ(window.app.Size(kSizeColumnCert0), 123);
}

// The focus frame of the list with the focus goes around the whole current
// row, its last column too.
TEST(AdminViewTest, TheFocusFrameGoesAroundTheWholeRow) {
  StubTree tree;
  tree.Script(std::string(kSlots) + kTokenWithBoxes);
  Window window(4);
  window.Settle();
  COwnerDrawListCtrl* list = window.view->List();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  window.main->activateWindow();
  list->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([list] { return list->hasFocus(); }, 30000));
  list->setCurrentItem(list->topLevelItem(1));
  QApplication::processEvents();
  const QImage image = list->viewport()->grab().toImage();
  UiSavePng(list, "admin-list-focus-row");
  const QRect row = list->visualItemRect(list->topLevelItem(1));
  const QColor pen = list->palette().color(QPalette::Text);
  // The frame's pixels in a stretch of a line: a dotted line draws one of
  // three.
  const auto framed = [&](QPoint from, QPoint step, int length) {
    int count = 0;
    for (int i = 0; i < length; ++i) {
      const QPoint at = from + step * i;
      if (image.rect().contains(at) && image.pixelColor(at) == pen) ++count;
    }
    return count;
  };
  const int second = list->header()->sectionPosition(1);
  const int end = list->header()->length() - 1;
  ASSERT_LT(end, image.width());
  EXPECT_GE(framed(QPoint(second + 4, row.top()), QPoint(1, 0), 40), 10) << "top, second column";
  EXPECT_GE(framed(QPoint(second + 4, row.bottom()), QPoint(1, 0), 40), 10) << "bottom, second column";
  EXPECT_GE(framed(QPoint(end, row.top() + 2), QPoint(0, 1), row.height() - 4), (row.height() - 4) / 3 - 1)
      << "right edge";
  // The first column's right edge is no part of it.
  EXPECT_LE(framed(QPoint(second - 1, row.top() + 2), QPoint(0, 1), row.height() - 4), 1);
  // Without the focus, no frame.
  window.view->Tabs()->setFocus();
  QApplication::processEvents();
  const QImage plain = list->viewport()->grab().toImage();
  int left = 0;
  for (int x = second + 4; x < second + 44; ++x)
    if (plain.pixelColor(x, row.top()) == pen) ++left;
  EXPECT_EQ(left, 0);
}

TEST(AdminViewTest, FitTextEndsInDots) {
  QFont font = QApplication::font();
  QFontMetrics metrics(font);
  const int x = metrics.horizontalAdvance("X");
  EXPECT_EQ(AdminFitText(metrics, "X", x + 4, 4).toStdString(), "X");
  EXPECT_EQ(AdminFitText(metrics, "X", x, 4).toStdString(), "X...");
  EXPECT_EQ(AdminFitText(metrics, "", 0, 12).toStdString(), "");
  const QString fitted = AdminFitText(metrics, "A rather long certificate name", 80, 12);
  EXPECT_TRUE(fitted.endsWith("..."));
  EXPECT_LE(metrics.horizontalAdvance(fitted) + 12, 80);
}

}  // namespace

namespace {

std::string AccessibleName(QObject* object) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
  return accessible != nullptr ? accessible->text(QAccessible::Name).toStdString() : "no interface";
}

// The suite's own files are described in the program's language; a file it
// does not know keeps what its version record says.
TEST(AdminViewTest, TheComponentsListDescribesTheSuitesFilesInEachLanguage) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get Version=02000104\n" +
              "enum Component 0=/usr/lib/vrn/vrn.so;02000104;Varnel main library\n"
              "enum Component 1=/usr/lib/vrn/vrnp11.so;02000104;Varnel PKCS #11 module\n"
              "enum Component 2=/usr/lib/vrn/vrnxadm;02000104;Varnel administration program\n"
              "enum Component 3=/usr/lib/vrn/vrnextra.so;01000000;Someone's extra\n");
  textsfit::InEachLanguage([&](const std::string& language) {
    Window window;
    window.Settle();
    window.view->ShowVersion();
    QApplication::processEvents();
    std::map<std::string, std::string> described;
    for (const std::vector<std::string>& row : window.Rows()) described[row.at(0)] = row.at(2);
    EXPECT_EQ(described["vrn.so"], LanguageText(AdminText::kComponentMainLibrary)) << language;
    EXPECT_EQ(described["vrnp11.so"], LanguageText(AdminText::kComponentPkcs11Module)) << language;
    EXPECT_EQ(described["vrnxadm"], LanguageText(AdminText::kComponentAdministration)) << language;
    EXPECT_EQ(described["vrnextra.so"], "Someone's extra") << language;
    UiSavePng(window.main.get(), textsfit::PictureName("admin-components"));
  });
  Language().SelectLanguage("Deutsch");
  EXPECT_EQ(AdminComponentDescription("vrnplg.so", "Varnel browser plug-in"), "Browser-Plugin");
  EXPECT_EQ(AdminComponentDescription("vrn", "Varnel host program"), "Startprogramm");
  Language().SelectLanguage("English (United States)");
}

// A screen reader hears the main window's parts by name: the slot list,
// the view's list by what it lists (the tab shown on a token's page), the
// status bar and the split pane.
TEST(AdminViewTest, TheWindowsPartsHaveNamesForScreenReaders) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get TokenInfo=101;My soft token;0000;Varnel;Soft;/t.tkn;4;64;0\n" +
              "get Version=02000104\n");
  Window window(101);
  window.Settle();
  EXPECT_EQ(AccessibleName(window.list), "Tokens");
  EXPECT_EQ(AccessibleName(window.main->statusBar()), "Status");
  EXPECT_EQ(AccessibleName(window.main->Splitter()), "Administration");
  const struct {
    const char* page;
    std::function<void()> show;
    std::string name;
  } pages[] = {
      {"certificates", [&] { window.view->ShowTokenInfo(101, 0); }, "Certificates"},
      {"public box", [&] { window.view->ShowTokenInfo(101, 1); }, "Public Box"},
      {"product", [&] { window.view->ShowVersion(); }, "Components"},
      {"tokens", [&] { window.view->ShowTokensPage(); }, "Tokens"},
      {"card slots", [&] { window.view->ShowSlotsPage(true); }, "Card reader"},
  };
  for (const auto& p : pages) {
    p.show();
    QApplication::processEvents();
    EXPECT_EQ(AccessibleName(window.view->List()), p.name) << p.page;
  }
}

// The window's place: the centre of the screen's free area on the first
// start, where the user left it later (inside the area), never larger than
// the area.
TEST(AdminFrameTest, TheWindowOpensCentredOrWhereItWasLeftWithinTheScreen) {
  const QRect screen(0, 0, 1024, 768);
  const struct {
    QSize size;
    std::optional<QPoint> left;
    QRect place;
  } cases[] = {
      {{700, 420}, std::nullopt, {162, 174, 700, 420}},     {{700, 420}, QPoint(40, 30), {40, 30, 700, 420}},
      {{700, 420}, QPoint(900, 700), {324, 348, 700, 420}}, {{700, 420}, QPoint(-50, -20), {0, 0, 700, 420}},
      {{1300, 900}, std::nullopt, {0, 0, 1024, 768}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AdminWindowPlace(screen, c.size, c.left), c.place) << c.size.width() << " " << c.place.x();
  EXPECT_EQ(AdminWindowPlace(QRect(1024, 0, 800, 600), {600, 400}, std::nullopt), QRect(1124, 100, 600, 400));
}

// On its first start the window shows the product page whole, with the
// product's icon, in the middle of the screen; a later start puts it where
// it was left.
TEST(AdminFrameTest, TheFirstStartFitsThePageCentresTheWindowAndCarriesTheProductsIcon) {
  StubTree tree;
  tree.Script(std::string(kSlots) + "get Version=02000104\n" +
              "enum Component 0=/usr/lib/vrn/vrn.so;02000104;Varnel main library\n");
  // The product's icons come from the host program of the install folder.
  std::filesystem::create_symlink(VRN_BINARY_DIR "/main/vrn", tree.Install() + "vrn");
  BrandInitialize();
  QRect first;
  {
    CAdminApp app;
    app.LoadSizes();
    app.Initialize();
    CAdminList* list = nullptr;
    CAdminView* view = nullptr;
    AdminParts parts;
    parts.makeList = [&](QWidget* parent) { return list = new CAdminList(app, parent); };
    parts.makeView = [&](QWidget* parent) { return view = new CAdminView(app, parent); };
    CAdminMain frame(app, parts);
    frame.PlaceOnScreen();
    frame.show();
    QTest::qWait(150);  // the slot list's first selection
    view->ShowVersion();
    QApplication::processEvents();
    ASSERT_TRUE(view->List()->isVisible());
    EXPECT_FALSE(frame.windowIcon().isNull());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    first = frame.geometry();
    EXPECT_TRUE(screen.contains(first)) << first.x() << "," << first.y() << " " << first.width();
    EXPECT_LE(std::abs(first.center().x() - screen.center().x()), 2);
    EXPECT_LE(std::abs(first.center().y() - screen.center().y()), 2);
    EXPECT_FALSE(view->List()->horizontalScrollBar()->isVisible()) << "the product page is cut";
    UiSavePng(&frame, "admin-frame-first-start");
    frame.move(first.topLeft() + QPoint(-20, -30));
    QApplication::processEvents();
    frame.close();
  }
  CAdminApp app;
  app.LoadSizes();
  int left = 0, top = 0;
  ASSERT_TRUE(app.Position(&left, &top));
  AdminParts parts;
  CAdminMain frame(app, parts);
  frame.PlaceOnScreen();
  EXPECT_EQ(frame.pos(), first.topLeft() + QPoint(-20, -30));
}

}  // namespace
