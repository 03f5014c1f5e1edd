// The transfer dialog and the "-download" and "-upload" commands against
// real loopback servers: python's http.server, a handler without
// Content-Length, a slow handler that the hook cancels, a 30 MB file, a
// POST handler and pyftpdlib. The bytes are compared with the source; the
// progress bar's every value and the texts at each tick are recorded.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <string>
#include <vector>

#include "common/base/helper.h"
#include "main/dialogs/dlg_download.h"
#include "main/dialogs/res/text_ids.h"
#include "tests/main/dialogs/transfer_fixture.h"

namespace {

using misctest::CServer;
using misctest::Pattern;
using misctest::Text;
using testsupport::ReadFile;
using testsupport::WriteFile;

// What a transfer dialog showed: the title, the bar's every value from the
// first paint on (its value then first) and the text at the first paint
// and at each tick.
struct Shown {
  // Goes up by one at each kShown event, so it stays 0 as long as no dialog opens, which is how
  // the "-nogui" runs are checked.
  int dialogs = 0;
  std::string title;
  // Filled from the bar's valueChanged signal, which Qt sends only when the value differs from the
  // last one; a repeated percentage therefore adds no entry.
  std::vector<int> values;
  std::vector<std::string> texts;
  // Holds the answer of the last Grab, so a picture that failed is tried again at the next tick
  // that has a text.
  bool progressShot = false;
};

class TransferTest : public misctest::MiscDialogTest {
 protected:
  void SetUp() override {
    MiscDialogTest::SetUp();
    // These timeouts outlast the fixture object, so TearDown sets 10 and 60 again; otherwise later
    // tests in the same process would run with 5 and 20.
    HttpSetTimeouts(5, 20);
  }
  void TearDown() override {
    HttpSetTimeouts(10, 60);
    MiscDialogTest::TearDown();
  }

  // Records the dialog; act runs at each tick until it answers true.
  void Watch(Shown* shown, const std::string& picture, std::function<bool(CDialogProbe&)> act = nullptr) {
    // The hook keeps the bare pointer, so the Shown must outlive the dialogs it watches. The done
    // flag sits behind a shared pointer because the lambda is const and std::function may copy it;
    // all copies then see the same flag, and each Watch starts with a fresh one.
    UiSetDialogHook([shown, picture, act, done = std::make_shared<bool>(false)](CDialogProbe& probe) {
      if (probe.Event() == DialogEvent::kShown) {
        ++shown->dialogs;
        shown->title = probe.Title();
        auto* bar = qobject_cast<QProgressBar*>(probe.Item(kCtlDownloadProgress));
        shown->values.push_back(bar->value());
        // The starting value is read by hand above because the signal reports changes only. The
        // signal also catches steps between two ticks, which reading the bar at each tick would
        // miss.
        QObject::connect(bar, &QProgressBar::valueChanged,
                         [shown](int value) { shown->values.push_back(value); });
        probe.Grab(picture);
      }
      // Recorded before act runs, so the entry shows the text as it was before a click or a close.
      // The entry from the first paint can be empty.
      shown->texts.push_back(probe.Text(kCtlDownloadText));
      // The first tick that shows a progress text, as a picture too.
      if (probe.Event() == DialogEvent::kTimer && !shown->texts.back().empty() && !shown->progressShot) {
        shown->progressShot = probe.Grab(picture + "-progress");
      }
      // act is called for the kShown event too, so one that needs a running transfer has to test
      // the event itself. Once it answers true it is not called again, while texts are still
      // recorded.
      if (act && !*done) *done = act(probe);
    });
  }

  std::string Out(const std::string& name) { return tree_.Path(name); }
};

// Equal neighbours pass: 0, 40, 40, 100 rises, while 0, 40, 39 fails at the third value. A list of
// none or one passes as well, so callers check the size or the end values separately.
bool Rising(const std::vector<int>& values) {
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] < values[i - 1]) return false;
  }
  return true;
}

TEST_F(TransferTest, PythonsHttpServerGivesTheSourcesBytesWithAndWithoutTheDialog) {
  CServer server(tree_, "www", CServer::Kind::kHttpModule);
  ASSERT_GT(server.port(), 0);
  // An empty file, one byte less and one byte more than 1024, and a size of many such blocks.
  for (size_t size : {size_t{0}, size_t{1023}, size_t{1025}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size) + ".bin";
    server.Put(name, Pattern(size, static_cast<unsigned>(size)));
    const std::string quiet = Out("quiet-" + name), shownFile = Out("shown-" + name);
    Shown shown;
    // Set before the quiet run as well, so that a dialog opened in spite of "-nogui" would be
    // counted.
    Watch(&shown, "transfer-download-" + std::to_string(size));
    EXPECT_TRUE(
        DownloadCommand(0, ("-download -nogui -url " + server.Url(name) + " -file " + quiet).c_str()));
    EXPECT_EQ(shown.dialogs, 0);
    EXPECT_TRUE(
        DownloadCommand(0, ("-download -url " + server.Url(name) + " -file \"" + shownFile + "\"").c_str()));
    EXPECT_EQ(shown.dialogs, 1);
    EXPECT_TRUE(nettest::Shell("cmp -s " + server.Www(name) + " " + quiet));
    EXPECT_TRUE(nettest::Shell("cmp -s " + server.Www(name) + " " + shownFile));
    EXPECT_EQ(shown.title, Text(DialogText::kDownload) + " - Varnel");
    // An empty file has no percentage to expect, so only its title and bytes are checked. For 1023
    // bytes the last text is "Downloading shown-f1023.bin: 100% (1023 of 1023 downloaded)", with
    // the name of the target file and not the one in the address.
    if (size > 0) {
      ASSERT_FALSE(shown.texts.empty());
      const std::string last = "Downloading shown-" + name + ": 100% (" + std::to_string(size) + " of " +
                               std::to_string(size) + " downloaded)";
      EXPECT_EQ(shown.texts.back(), last);
      EXPECT_EQ(shown.values.back(), 100);
    }
  }
  EXPECT_TRUE(Traced(" DlgDownload ... OK\n"));
}

TEST_F(TransferTest, ThirtyMegabytesRiseFromZeroToOneHundredWithoutAStepBack) {
  constexpr size_t kSize = 30u * 1024 * 1024;
  CServer server(tree_, "www");
  ASSERT_GT(server.port(), 0);
  server.Put("big.bin", Pattern(kSize, 30));
  Shown shown;
  Watch(&shown, "transfer-30mb");
  // The body starts a second after the answer, once the dialog shows.
  EXPECT_TRUE(DlgDownload(0, server.Url("big.bin?first=1").c_str(), 0, Out("big.bin").c_str(), nullptr,
                          nullptr, nullptr, true));
  EXPECT_TRUE(nettest::Shell("cmp -s " + server.Www("big.bin") + " " + Out("big.bin")));
  // With only a few values the rising check below would prove little.
  ASSERT_GE(shown.values.size(), 20u);
  EXPECT_EQ(shown.values.front(), 0);
  EXPECT_EQ(shown.values.back(), 100);
  EXPECT_TRUE(Rising(shown.values));
  EXPECT_EQ(shown.texts.back(), "Downloading big.bin: 100% (31457280 of 31457280 downloaded)");
  // A minus sign would betray a negative count or percentage; the search works because the name
  // big.bin has no hyphen of its own.
  for (const std::string& text : shown.texts) EXPECT_EQ(text.find('-'), std::string::npos) << text;
}

TEST_F(TransferTest, WithoutALengthEveryBlockShowsAHundredUnlessASizeIsGiven) {
  CServer server(tree_, "www");
  ASSERT_GT(server.port(), 0);
  server.Put("f.bin", Pattern(20480, 5));
  Shown unknown;
  Watch(&unknown, "transfer-no-length");
  EXPECT_TRUE(DownloadCommand(
      0, ("-download -url " + server.Url("f.bin?nolength=1&first=1&pause=0.01") + " -file " + Out("f.bin"))
             .c_str()));
  EXPECT_TRUE(nettest::Shell("cmp -s " + server.Www("f.bin") + " " + Out("f.bin")));
  ASSERT_GE(unknown.values.size(), 2u);
  EXPECT_EQ(unknown.values.front(), 0);
  // With no known length the total is taken as what has arrived so far, so the first block already
  // gives 100 and nothing in between may appear.
  for (size_t i = 1; i < unknown.values.size(); ++i) EXPECT_EQ(unknown.values[i], 100) << i;
  for (const std::string& text : unknown.texts) {
    if (!text.empty()) {
      EXPECT_NE(text.find(": 100% ("), std::string::npos) << text;
    }
  }
  EXPECT_EQ(unknown.texts.back(), "Downloading f.bin: 100% (20480 of 20480 downloaded)");

  // With "-size" the percentage follows that size until the bytes pass it.
  Shown sized;
  // The given size is half the real one: 5120 bytes would be 50% of 10240. Past 10240 the total
  // grows with the bytes, so the last text names 20480 twice.
  Watch(&sized, "transfer-no-length-sized");
  EXPECT_TRUE(
      DownloadCommand(0, ("-download -size 10240 -url " + server.Url("f.bin?nolength=1&first=1&pause=0.02") +
                          " -file " + Out("g.bin"))
                             .c_str()));
  EXPECT_TRUE(Rising(sized.values));
  EXPECT_EQ(sized.values.back(), 100);
  // A value strictly between 0 and 100 is what tells this run from the one without a size.
  EXPECT_TRUE(std::any_of(sized.values.begin(), sized.values.end(), [](int v) { return v > 0 && v < 100; }));
  EXPECT_EQ(sized.texts.back(), "Downloading g.bin: 100% (20480 of 20480 downloaded)");
}

TEST_F(TransferTest, CancelOnASlowTransferDisablesTheButtonGivesTwoAndKeepsThePartialFile) {
  constexpr size_t kSize = 256 * 1024;
  CServer server(tree_, "www");
  ASSERT_GT(server.port(), 0);
  server.Put("slow.bin", Pattern(kSize, 9));
  // Relies on Pattern giving the same bytes for the same arguments, so this equals what the server
  // holds.
  const std::string source = Pattern(kSize, 9);
  struct {
    const char* name;
    bool close;
  } cases[] = {{"cancel", false}, {"close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Out(std::string(c.name) + ".bin");
    bool disabled = false, stillOpen = false;
    Shown shown;
    Watch(&shown, std::string("transfer-slow-") + c.name, [&](CDialogProbe& probe) {
      // Waits for a tick with a progress text, so that some bytes have arrived and the partial
      // file cannot be empty.
      if (probe.Event() != DialogEvent::kTimer || probe.Text(kCtlDownloadText).empty()) return false;
      if (c.close) {
        probe.Close();
      } else {
        EXPECT_TRUE(probe.Click(2));
      }
      // Read in the same callback as the click: the button is already off while the dialog is
      // still visible and not yet ended, because the transfer has still to stop.
      disabled = !probe.IsEnabled(2);
      stillOpen = probe.Window()->isVisible() && !probe.Dialog()->Ended();
      probe.Grab(std::string("transfer-cancelling-") + c.name);
      return true;
    });
    // The class is used directly because DlgDownload answers only true or false, which cannot tell
    // a cancel from another failure.
    CDlgDownload dialog(0, server.Url("slow.bin?pause=0.05").c_str(), 0, target.c_str(), nullptr, nullptr,
                        nullptr, true);
    EXPECT_EQ(dialog.DoModal(), 2);
    EXPECT_TRUE(dialog.Cancelled());
    EXPECT_TRUE(disabled);
    EXPECT_TRUE(stillOpen);
    const std::string partial = ReadFile(target);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), kSize);
    // Comparing with the source's beginning shows that the kept part has no gap and no foreign
    // bytes at its end.
    EXPECT_EQ(partial, source.substr(0, partial.size()));
  }
  // Through the show function the cancelled transfer is a failure.
  Shown refused;
  // Clicks at the first tick, with or without a text, since only the result and the trace are
  // checked here.
  Watch(&refused, "transfer-slow-refused", [](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kTimer) return false;
    probe.Click(2);
    return true;
  });
  EXPECT_FALSE(DlgDownload(0, server.Url("slow.bin?pause=0.05").c_str(), 0, Out("third.bin").c_str(), nullptr,
                           nullptr, nullptr, true));
  EXPECT_TRUE(Traced(" DlgDownload ... CANCEL\n"));
}

TEST_F(TransferTest, UploadsReachAPostHandlerAndAnFtpServerByteForByte) {
  CServer http(tree_, "http");
  CServer ftp(tree_, "ftp", CServer::Kind::kFtp);
  ASSERT_GT(http.port(), 0);
  ASSERT_GT(ftp.port(), 0);
  const std::string source = Out("src.bin");
  WriteFile(source, Pattern(70000, 11));

  Shown post;
  Watch(&post, "transfer-upload-post");
  EXPECT_TRUE(DownloadCommand(0, ("-upload -url " + http.Url("upload") + " -file " + source).c_str()));
  EXPECT_EQ(ReadFile(http.Log("post.body")), ReadFile(source));
  // Exactly one request, so the body was not sent a second time.
  EXPECT_EQ(http.Requested("POST", "/upload"), 1);
  EXPECT_EQ(post.dialogs, 1);
  EXPECT_EQ(post.title, Text(DialogText::kUpload) + " - Varnel");
  ASSERT_FALSE(post.texts.empty());
  EXPECT_EQ(post.texts.back(), "Uploading src.bin: 100% (70000 of 70000 downloaded)");

  for (bool window : {false, true}) {
    SCOPED_TRACE(window);
    const std::string name = window ? "shown.bin" : "quiet.bin";
    Shown shown;
    Watch(&shown, "transfer-upload-ftp");
    EXPECT_TRUE(
        DownloadCommand(0, ("-upload" + std::string(window ? "" : " -nogui") + " -url " + ftp.Url(name) +
                            " -file " + source + " -username alice -password secret -flags passive")
                               .c_str()));
    EXPECT_EQ(ReadFile(ftp.Www(name)), ReadFile(source));
    EXPECT_EQ(shown.dialogs, window ? 1 : 0);
  }
  // Proves that "-flags passive" reached the FTP session; the log is read once for both runs.
  EXPECT_NE(ReadFile(ftp.Log("ftp.log")).find("PASV"), std::string::npos);
  // The password was on the command line of both FTP uploads and must not turn up in the trace.
  EXPECT_EQ(ReadFile(trace_).find("secret"), std::string::npos);
  // A wrong password fails the upload and leaves nothing on the server.
  EXPECT_FALSE(DownloadCommand(0, ("-upload -nogui -url " + ftp.Url("refused.bin") + " -file " + source +
                                   " -username alice -password wrong")
                                      .c_str()));
  EXPECT_FALSE(testsupport::ReadFile(ftp.Www("refused.bin")).size() > 0);
}

TEST_F(TransferTest, WithoutAnAddressOrAFileNothingIsTransferred) {
  CServer server(tree_, "www");
  ASSERT_GT(server.port(), 0);
  server.Put("f.bin", "data");
  Shown shown;
  Watch(&shown, "transfer-never");
  const std::string url = server.Url("f.bin");
  // Either the file or the address is missing, or both are. The last two are wrapped in
  // std::string so that all elements have one type, which the braced list needs.
  for (const std::string& line :
       {"-download -url " + url, "-download -file " + Out("x.bin"), "-download -nogui -url " + url,
        std::string("-download"), std::string("")}) {
    EXPECT_FALSE(DownloadCommand(0, line.c_str())) << line;
  }
  EXPECT_FALSE(DownloadCommand(0, nullptr));
  EXPECT_EQ(shown.dialogs, 0);
  // An empty request log shows that the command was refused before anything was asked of the
  // server.
  EXPECT_EQ(server.Requests(), "");
  EXPECT_FALSE(HelperFileExists(Out("x.bin").c_str()));
}

// In each language the progress text and Cancel fit; a picture of each.
TEST_F(TransferTest, EachLanguagesTextsFitTheirControls) {
  CServer server(tree_, "www");
  ASSERT_GT(server.port(), 0);
  server.Put("component-with-a-long-name.cab", Pattern(400000, 3));
  const std::string url = server.Url("component-with-a-long-name.cab?pause=0.01");
  const std::string target = Out("component-with-a-long-name.cab");
  // The first function opens the dialog, the second cancels it, which is why DlgDownload must
  // answer false, and the last one picks the moment to look. The slowed answer keeps the transfer
  // running until then.
  misctest::ExpectTextsFitInEachLanguage(
      "transfer",
      [&] { EXPECT_FALSE(DlgDownload(0, url.c_str(), 0, target.c_str(), nullptr, nullptr, nullptr, true)); },
      [](CDialogProbe& probe) { probe.Click(2); },
      [](CDialogProbe& probe) {
        // Before the first progress text the label is empty and would fit in any language.
        return probe.Event() == DialogEvent::kTimer && !probe.Text(kCtlDownloadText).empty();
      });
}

}  // namespace
