// The card tool's card-event thread on the card bench: the real PC/SC
// stack (pcscd, vpcd, the simulated card) under the suite's own module
// behind the test module. Run by the bench's harness (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QTreeWidget>
#include <chrono>
#include <thread>

#include "cardwatch/app/card_watch_app.h"
#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/image_strip.h"
#include "platform/process.h"
#include "tests/cardwatch/cardwatch_app_support.h"

namespace {

using namespace cardwatch;

constexpr auto kBound = std::chrono::seconds(30);

bool Simctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/python3", VRN_SOURCE_DIR "/tests/sim/simctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const cwtest::RunResult done = cwtest::Run(argv);
  EXPECT_EQ(done.status, 0) << done.output;
  return done.status == 0;
}

class CardEvents : public cwtest::CardToolTest {
 protected:
  explicit CardEvents(bool application = true) : CardToolTest(application) {}
  void SetUp() override {
    if (std::getenv("SIM_CTL") == nullptr) GTEST_SKIP() << "runs on the card bench only";
    CardToolTest::SetUp();
    setenv("QIRO_BACKEND", VRNP11_MODULE, 1);
    Script("");
    // The log counts the dialog's module starts only.
    toolEnvironment_["QIRO_LOG"] = tree_.Path("tool-log");
  }
  // Lets the dialog's loop run until the condition holds (a generous bound).
  static bool Until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents();
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
  static std::vector<std::pair<std::string, bool>> TreeSlots(CCardWatchDlg& dialog) {
    const QImage withCard = ImageList()[kImageReaderWithCard].pixmap(16).toImage();
    std::vector<std::pair<std::string, bool>> slotList;
    for (int i = 0; i < dialog.tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* node = dialog.tree()->topLevelItem(i);
      slotList.emplace_back(node->text(0).toStdString(), node->icon(0).pixmap(16).toImage() == withCard);
    }
    return slotList;
  }
};

TEST_F(CardEvents, ACardRemovedAndInsertedRebuildsTheTree) {
  cardwatch::CCardWatchOptions options = Options(false);
  options.pollReaders = true;
  CCardWatchDlg dialog(std::move(options));
  dialog.show();
  ASSERT_EQ(Calls("C_Initialize"), 1);
  std::vector<std::pair<std::string, bool>> slotList = ToolSlots();
  ASSERT_FALSE(slotList.empty());
  ASSERT_TRUE(slotList[0].second);
  EXPECT_EQ(TreeSlots(dialog), slotList);
  dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0));
  EXPECT_EQ(Children(dialog.tree()->topLevelItem(0)), ToolLabels(false));
  EXPECT_GT(dialog.tree()->topLevelItem(0)->childCount(), 0);
  cwtest::Picture(&dialog, "events-card-in");

  // The passes before the first change only learn the presence.
  ASSERT_TRUE(Simctl({"remove"}));
  ASSERT_TRUE(Until([&] { return Calls("C_Initialize") >= 2 && !TreeSlots(dialog)[0].second; }));
  EXPECT_EQ(Calls("C_Initialize"), 2);
  EXPECT_EQ(TreeSlots(dialog), ToolSlots());
  EXPECT_EQ(dialog.tree()->topLevelItem(0)->childCount(), 0);
  cwtest::Picture(&dialog, "events-card-out");

  ASSERT_TRUE(Simctl({"insert"}));
  ASSERT_TRUE(Until([&] { return Calls("C_Initialize") >= 3 && TreeSlots(dialog)[0].second; }));
  EXPECT_EQ(TreeSlots(dialog), ToolSlots());
  dialog.tree()->setCurrentItem(dialog.tree()->topLevelItem(0));
  EXPECT_EQ(Children(dialog.tree()->topLevelItem(0)), ToolLabels(false));
  EXPECT_EQ(dialog.ExitStatus(), -1);
}

// The module lists the card's token only from a later start than the
// rebuild the insertion made (the test module keeps it from that start):
// the dialog starts the module again while the reader holds a card its tree
// shows without one, instead of leaving the tree stale until the next card
// change.
TEST_F(CardEvents, ATokenListedOnlyAfterTheRebuildIsShownWithoutAnotherChange) {
  cardwatch::CCardWatchOptions options = Options(false);
  options.pollReaders = true;
  CCardWatchDlg dialog(std::move(options));
  dialog.show();
  ASSERT_TRUE(Until([&] { return !TreeSlots(dialog).empty() && TreeSlots(dialog)[0].second; }));
  ASSERT_TRUE(Simctl({"remove"}));
  ASSERT_TRUE(Until([&] { return !TreeSlots(dialog)[0].second; }));
  Script("absent 0\n");
  const int starts = Calls("C_Initialize");
  ASSERT_TRUE(Simctl({"insert"}));
  ASSERT_TRUE(Until([&] { return Calls("C_Initialize") > starts; }));
  EXPECT_FALSE(TreeSlots(dialog)[0].second) << "the start after the insertion did not list the token";
  cwtest::Picture(&dialog, "events-token-not-yet-listed");
  // From its next start the module lists the token; no card changes.
  Script("");
  EXPECT_TRUE(Until([&] { return TreeSlots(dialog)[0].second; }));
  EXPECT_EQ(TreeSlots(dialog), ToolSlots());
  cwtest::Picture(&dialog, "events-token-listed-later");
  EXPECT_EQ(dialog.ExitStatus(), -1);
}

// pcscd with no reader at all: the message on the dialog's thread through
// the box hook, then the program ends with status 1.
class NoReader : public CardEvents {
 protected:
  NoReader() : CardEvents(false) {}
};

TEST_F(NoReader, TheMessageIsShownAndTheProgramEndsWithOne) {
  ASSERT_TRUE(Simctl({"pcscd", "stop"}));
  testsupport::WriteFile(tree_.Path("reader.conf"), "");
  platform::CProcess pcscd;
  ASSERT_TRUE(pcscd.Start("/usr/sbin/pcscd", {"-f", "-c", tree_.Path("reader.conf")}));
  for (int i = 0; i < 500 && access("/run/pcscd/pcscd.comm", F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(access("/run/pcscd/pcscd.comm", F_OK), 0);
  GTEST_FLAG_SET(death_test_style, "fast");
  cardwatch::CCardWatchOptions options = Options(false);
  options.pollReaders = true;
  options.onEnd = nullptr;
  EXPECT_EXIT(
      {
        cwtest::EnsureApplication();
        cwtest::CRecordingUi ui;
        const int status = CCardWatchApp::Run(0, nullptr, options);
        const bool said = ui.boxes.size() == 1 && ui.boxes[0].text == "Lütfen kart okuyucu takınız." &&
                          ui.boxes[0].title == "Qiro Kart İzleme Aracı" &&
                          ui.boxes[0].style == (MB_OK | MB_ICONEXCLAMATION) && ui.boxes[0].parent != nullptr;
        std::_Exit(said ? status : 99);
      },
      ::testing::ExitedWithCode(1), "");
  pcscd.Terminate();
  pcscd.Wait(-1);
  Simctl({"pcscd", "start"});
}

}  // namespace
