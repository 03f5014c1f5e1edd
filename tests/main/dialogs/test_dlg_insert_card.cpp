// The insert-card dialog over our module's soft token and the MY store:
// the reference openssl's SHA-1 fingerprint gives, a token with the key
// present at once or coming later, views written as new files of their own,
// references that name no certificate, and the form with the card picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "common/capi/helper_csp.h"
#include "main/dialogs/dlg_insert_card.h"
#include "main/dialogs/res/text_ids.h"
#include "platform/folders.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::Bytes;
using dialogtest::OnShown;

// Fixture with two certificates in MY, of which only alice has a key on the token, so a dialog for
// carol stays open until a key is written or it is cancelled. The order matters: pkcs11-tool fills
// the token from its own process before the module loads here, and the certificates are added to
// MY once the base fixture is up.
class InsertCardTest : public dialogtest::TokenDialogTest {
 protected:
  // The public keys pkcs11-tool writes to the soft token before the module
  // loads here.
  virtual std::vector<std::string> KeysOnToken() { return {"alice"}; }
  ::testing::AssertionResult BeforeModule() override {
    // The certificates and the key writes go into one script, because each write reads a .pub.der
    // file from the test's tree.
    std::string body = "sh " VRN_SOURCE_DIR "/tests/main/dialogs/certificates.sh\n";
    for (const std::string& name : KeysOnToken()) body += WriteKey(name);
    return Script("certificates.sh", body);
  }
  // Only the public key is written; that is enough for the dialog to recognise alice's token.
  std::string WriteKey(const std::string& name) {
    return std::string("pkcs11-tool --module ") + VRN_MODULE +
           " --slot 100 --login --pin 1234 --write-object " + tree_.Path(name + ".pub.der") +
           " --type pubkey --label " + name + " >/dev/null\n";
  }
  void SetUp() override {
    dialogtest::TokenDialogTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"alice", "carol"}) {
      HelperCspStore my = HelperCspOpenStore("MY");
      ASSERT_TRUE(my);
      // With kReplaceExisting a certificate that is already in the store is no error.
      const Bytes der = Der(name);
      ASSERT_TRUE(my->Add(der.data(), der.size(), capi::AddDisposition::kReplaceExisting, nullptr));
    }
  }
  Bytes Der(const std::string& name) { return dialogtest::ReadBytes(tree_.Path(name + ".der")); }
  // openssl's SHA-1 fingerprint without its colons.
  std::string Reference(const std::string& name) {
    helpertest::RunResult run =
        helpertest::Run("openssl x509 -noout -fingerprint -sha1 -in " + tree_.Path(name + ".pem"));
    // From "Fingerprint=AB:CD:..." the part after the equals sign is kept, and without colons and
    // the line end it is 40 hexadecimal digits. If openssl printed no equals sign, find gives
    // npos, which plus one is 0, and the whole output stays; the length check in the first test
    // would then show it.
    std::string digits = run.output.substr(run.output.find('=') + 1);
    digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return c == ':' || c == '\n'; }),
                 digits.end());
    return digits;
  }
};

TEST_F(InsertCardTest, APresentTokenWithTheKeyEndsTheDialogAtTheFirstTick) {
  std::string reference = Reference("alice");
  ASSERT_EQ(reference.size(), 40u) << reference;
  std::string lower = reference;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
  // The thumbprint alone in either case, or a moved certificate's
  // key-container name, which carries the slot behind it.
  for (const std::string& given : {reference, lower, reference + " (100)"}) {
    CDlgInsertCard dialog(0, given.c_str());
    // The certificate is looked up in the constructor, before the dialog is shown.
    ASSERT_NE(dialog.Certificate(), nullptr) << given;
    const int64_t started = platform::MonotonicMilliseconds();
    EXPECT_EQ(dialog.DoModal(), 1) << given;
    const int64_t took = platform::MonotonicMilliseconds() - started;
    EXPECT_EQ(dialog.FoundSlot(), dialogtest::kSoftSlot);
    // The first look is 50 ms after the dialog opens; a generous bound.
    EXPECT_GE(took, 40);
    EXPECT_LT(took, 2000);
    std::printf("ended %lld ms after it opened\n", static_cast<long long>(took));
  }
  EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 1);
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgInsertCard ... OK"));
}

TEST_F(InsertCardTest, ATokenThatGetsTheKeyLaterEndsTheDialogAtTheNextLook) {
  const std::string reference = Reference("carol");
  // The import below is given the private key in the traditional RSA form, as DER.
  ASSERT_TRUE(
      Script("carol-rsa.sh", "openssl rsa -in carol.key -traditional -outform DER -out carol.rsa.der\n"));
  const Bytes key = dialogtest::ReadBytes(tree_.Path("carol.rsa.der"));
  // Written by the writer thread and read by the test, hence atomic.
  std::atomic<int64_t> writtenAt{0};
  std::thread writer;
  const int64_t started = platform::MonotonicMilliseconds();
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kShown) {
      probe.Grab("insert-card");
      // Started only once the dialog shows, so it opens without a matching key. The import runs on
      // its own thread so that the dialog's timer goes on; the locals it refers to live until the
      // join below.
      writer = std::thread([&] {
        EXPECT_EQ(HelperPkcs11ImportKeyPair(nullptr, dialogtest::kPin, dialogtest::kSoftSlot, key.data(),
                                            key.size(), "carol"),
                  CKR_OK);
        writtenAt = platform::MonotonicMilliseconds();
      });
    } else if (platform::MonotonicMilliseconds() - started > 20000) {
      probe.Click(2);  // never reached unless the dialog fails to see the key
    }
  });
  EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 1);
  // Taken before the join, so waiting for the writer does not count as the dialog's time.
  const int64_t endedAt = platform::MonotonicMilliseconds();
  writer.join();
  // The dialog looks every 500 ms; a generous bound.
  EXPECT_LT(endedAt - writtenAt, 3000);
  std::printf("ended %lld ms after the key was written\n", static_cast<long long>(endedAt - writtenAt));
}

TEST_F(InsertCardTest, EachViewWritesANewFileOfItsOwnAndEnterDoesNotEndTheDialog) {
  const std::string reference = Reference("carol");
  // A link planted under the first view's name is replaced, never followed.
  const std::string victim = tree_.Path("victim");
  testsupport::WriteFile(victim, "keep");
  // Gives the name that the first click on View will use, so the link can be put there beforehand.
  const std::string first = InsertCardViewFile(1);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(symlink(victim.c_str(), first.c_str()), 0);
  std::vector<std::string> views;
  bool openAfterEnter = false;
  std::string name, text;
  OnShown([&](CDialogProbe& probe) {
    EXPECT_EQ(probe.Id(), kDlgInsertCard);
    name = probe.Text(kCtlInsertName);
    text = probe.Text(kCtlInsertText);
    for (int i = 0; i < 2; ++i) {
      probe.Click(kCtlInsertView);
      // The cast holds because the id checked above is that of the insert-card dialog.
      views.push_back(static_cast<CDlgInsertCard*>(probe.Dialog())->LastView());
    }
    // Focus is moved off the View button, so that Return tests the dialog's own handling of the
    // key and does not press that button.
    probe.Item(kCtlInsertName)->setFocus();
    probe.Key(Qt::Key_Return);
    openAfterEnter = !probe.Dialog()->Ended();
    probe.Grab("insert-card-viewed");
    probe.Click(2);
  });
  EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 2);
  EXPECT_EQ(name, "carol Example");
  EXPECT_EQ(text, dialogtest::Text(DialogText::kInsertCardPrompt));
  EXPECT_TRUE(openAfterEnter);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].ends_with("/~vrnic01.cer")) << views[0];
  EXPECT_TRUE(views[1].ends_with("/~vrnic02.cer")) << views[1];
  // openssl converts the PEM file independently, so the views are not compared with bytes that
  // went through the store.
  ASSERT_TRUE(Script("carol-der.sh", "openssl x509 -in carol.pem -outform DER -out carol-openssl.der\n"));
  const Bytes expected = dialogtest::ReadBytes(tree_.Path("carol-openssl.der"));
  for (const std::string& view : views) {
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(lstat(view.c_str(), &st), 0) << view;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << view;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << view;
    EXPECT_EQ(dialogtest::ReadBytes(view), expected) << view;
  }
  // Had the first view been written through the planted link, this file would hold the certificate
  // now.
  EXPECT_EQ(testsupport::ReadFile(victim), "keep");
  struct stat folder {};
  ASSERT_EQ(stat(platform::FolderOf(views[0]).c_str(), &folder), 0);
  // The folder is open to its owner alone, as the files are.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(InsertCardTest, TheViewFileCarriesTheCountersLastTwoDigits) {
  // The number is the counter modulo 100 with two digits: 255 gives 55, and 100 gives 00, the same
  // name as 0. Names therefore repeat, and a view has to cope with a file that is already there.
  const struct {
    uint8_t counter;
    const char* ending;
  } cases[] = {{1, "ic01.cer"},   {2, "ic02.cer"},   {10, "ic10.cer"}, {99, "ic99.cer"},
               {100, "ic00.cer"}, {255, "ic55.cer"}, {0, "ic00.cer"}};
  for (const auto& c : cases) {
    const std::string file = InsertCardViewFile(c.counter);
    EXPECT_TRUE(file.ends_with(std::string("/~vrn") + c.ending)) << file;
  }
}

TEST_F(InsertCardTest, AReferenceThatNamesNoCertificateEndsAtOnceWithTwo) {
  const std::string alice = Reference("alice");
  // Only a full thumbprint may match: a beginning of 10 digits, 42 digits and 39 digits with a G
  // all fail, although each starts like alice's.
  const std::string cases[] = {
      std::string(40, 'A'),       // a thumbprint of no certificate in MY
      alice.substr(0, 10),        // the beginning of one
      alice + "00",               // one with more
      alice.substr(0, 39) + "G",  // not hexadecimal
      "",
  };
  int shown = 0;
  // Counts every event of any dialog, so 0 at the end means that none was ever shown.
  UiSetDialogHook([&](CDialogProbe&) { ++shown; });
  for (const std::string& reference : cases) {
    const int64_t started = platform::MonotonicMilliseconds();
    EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 2) << reference;
    EXPECT_LT(platform::MonotonicMilliseconds() - started, 1000) << reference;
  }
  // Kept out of the list above, since a std::string cannot be built from a null pointer.
  EXPECT_EQ(DlgInsertCard(0, nullptr), 2);
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgInsertCard ... CANCEL"));
}

TEST_F(InsertCardTest, TheAdvancedFormShowsThePictureOfTheExpectedCard) {
  constexpr int kWidth = 180, kHeight = 110;
  // A plain card of 180 by 110 with a 16 by 16 square in its top right corner, from x = 164 to
  // 179, which the dialog is to show as transparent.
  const std::string picture = dialogtest::WriteCardPicture(tree_.Path("card.bmp"), {kWidth, kHeight},
                                                           qRgb(0xD0, 0xE8, 0xFF), {kWidth - 16, 0, 16, 16});
  const std::string reference = Reference("carol");
  const struct {
    const char* name;
    bool picture;
    uint16_t id;
  } cases[] = {{"insert-card-picture", true, kDlgInsertCardPicture},
               {"insert-card-advanced-no-picture", false, kDlgInsertCard}};
  for (const auto& c : cases) {
    // Advanced=1 is set in both cases; without a picture to show, the dialog falls back to the
    // plain form.
    testsupport::WriteConfigFile(false, std::string("[Dialog]\nAdvanced=1\n") +
                                            (c.picture ? "[CardBitmap]\nDefault=" + picture + "\n" : ""));
    std::string heading, explanation, title;
    QImage shot;
    int width = 0;
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), c.id) << c.name;
      title = probe.Title();
      heading = probe.Text(354);
      explanation = probe.Text(317);
      width = probe.Window()->width();
      probe.Grab(c.name);
      // Kept as an image because the window is gone once DoModal has returned, while the pixels
      // are compared after that.
      shot = probe.Window()->grab().toImage();
      probe.Click(2);
    });
    EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 2) << c.name;
    EXPECT_EQ(title, "Insert Smart Card - Varnel");
    if (!c.picture) continue;
    EXPECT_EQ(heading, "Insert Smart Card");
    EXPECT_EQ(explanation, dialogtest::Text(DialogText::kInsertCardPicturePrompt));
    // The picture is centred: in a window 400 wide it would start at (400 - 180) / 2 = 110.
    const int left = (width - kWidth) / 2, top = 72;
    // This point is 176 across and 4 down in the picture, inside the corner square, and must have
    // the colour of the window's own background at (2, 2). The next check takes the opposite
    // corner, which keeps the card's colour.
    EXPECT_EQ(shot.pixel(left + kWidth - 4, top + 4), shot.pixel(2, 2)) << "the magenta corner";
    EXPECT_EQ(shot.pixel(left + 4, top + 4), qRgb(0xD0, 0xE8, 0xFF));
  }
}

// Both forms in each language: every label holds its text.
TEST_F(InsertCardTest, BothFormsHoldTheirTextsInEachLanguage) {
  const std::string picture = dialogtest::WriteCardPicture(tree_.Path("card.bmp"), {180, 110},
                                                           qRgb(0xD0, 0xE8, 0xFF), {164, 0, 16, 16});
  const std::string reference = Reference("carol");
  for (bool advanced : {false, true}) {
    // The file is written once for each form, before the languages are tried; an empty one gives
    // the plain form.
    testsupport::WriteConfigFile(
        false, advanced ? "[Dialog]\nAdvanced=1\n[CardBitmap]\nDefault=" + picture + "\n" : "");
    for (const std::string& language : dialogtest::Languages()) {
      ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
      std::string title, view;
      OnShown([&](CDialogProbe& probe) {
        EXPECT_EQ(dialogtest::TextFaults(probe.Window()), std::vector<std::string>{}) << language;
        title = probe.Title();
        view = probe.Text(kCtlInsertView);
        // The longest name, "insert-card-picture-" and four hexadecimal digits, has 24 characters.
        char file[48];
        std::snprintf(file, sizeof file, "insert-card-%s%04x", advanced ? "picture-" : "",
                      Language().CurrentId());
        probe.Grab(file);
        probe.Click(2);
      });
      EXPECT_EQ(DlgInsertCard(0, reference.c_str()), 2) << language;
      // Looked up after the dialog has closed, while the same language is still selected, so both
      // sides come from one language.
      EXPECT_EQ(title, dialogtest::Text(DialogText::kInsertCard) + " - Varnel") << language;
      EXPECT_EQ(view, dialogtest::Text(DialogText::kButtonView)) << language;
    }
  }
}

}  // namespace
