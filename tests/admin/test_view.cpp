// The slot list and the token view on Qt's offscreen platform against the
// stand-in main library: labels and their breaks, the "-admin" selection,
// the slot-event poll, the product page, certificates by base slot, data
// boxes whose values a Python script built, the tokens and slots pages;
// a picture of each page and tab goes to test-artifacts/.
#include <gtest/gtest.h>
#include <malloc.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTabBar>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/owner_draw_list.h"
#include "admin/xadmin.h"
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
      EXPECT_EQ(textsfit::ClippedTexts(window.main.get()), std::vector<std::string>{})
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
