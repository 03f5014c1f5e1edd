// The file-operation wizard on real windows (offscreen) against the
// stand-in main library: each page's texts and buttons by operation, the
// pages in turn with Next and Back, the certificate lists, the errors in
// their boxes, the replace question, the browse button's dialog, the
// valid-signature picture drawn through its mask, and a picture of every
// page in test-artifacts/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/fileop/fileop_wizard.h"
#include "common/base/encode.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/admin_fixture.h"
#include "tests/main/ui/texts_fit.h"
#include "tests/support/support.h"

namespace {

using admintest::Base64;
using admintest::Shell;
using admintest::StubTree;

// The wizard's state as a user sees it.
struct View {
  // A reference, not a copy: the view reads the live wizard, so it must not outlive it. RunWizard
  // keeps both on its own call path and hands the view to the steps.
  CFileOpWizard& wizard;
  QWidget* Item(int page, uint32_t id) const {
    // The page or its widget may not exist yet, and both cases give a null pointer. Steps that use
    // the result directly must first have brought the wizard to that page.
    CFileOpPage* p = wizard.Page(page);
    return p != nullptr && p->Widget() != nullptr ? p->Widget()->Item(id) : nullptr;
  }
  std::string Text(int page, uint32_t id) const {
    // Zero-filled, so that a missing page gives an empty string instead of stray bytes.
    char text[2048] = {};
    CFileOpPage* p = wizard.Page(page);
    if (p != nullptr) p->GetItemText(id, text, sizeof text);
    return text;
  }
  std::string Button(uint32_t id) const {
    char text[256] = {};
    wizard.GetItemText(id, text, sizeof text);
    return text;
  }
  // Visible and Enabled ask the wizard's own window, where the Back, Next and Cancel buttons are;
  // controls on a page go through Item with the page's number. There is no null check, so the id
  // must exist in that window.
  bool Visible(uint32_t id) const { return wizard.Widget()->Item(id)->isVisible(); }
  bool Enabled(uint32_t id) const { return wizard.Widget()->Item(id)->isEnabled(); }
  QComboBox* List(int page, uint32_t id) const { return qobject_cast<QComboBox*>(Item(page, id)); }
  std::vector<std::string> Entries(int page, uint32_t id) const {
    std::vector<std::string> entries;
    // The cast gives null for a missing control and for one that is not a combo box. An empty
    // result thus stands for an empty list as well as for no list.
    if (QComboBox* list = List(page, id))
      for (int i = 0; i < list->count(); ++i) entries.push_back(list->itemText(i).toStdString());
    return entries;
  }
  void SetPath(int page, const std::string& path) const {
    wizard.Page(page)->SetItemText(kCtlFileOpPath, path.c_str());
  }
  // The command goes straight to the wizard's handler, which has finished when the call returns.
  // That is why steps can check the page, the boxes or the files on the next line, and can press
  // Next twice in a row.
  void Next() const { wizard.OnCommand(kCtlFileOpNext, 0); }
  void Back() const { wizard.OnCommand(kCtlFileOpBack, 0); }
  void Grab(const std::string& name) const { UiSavePng(wizard.Widget(), name); }
};

// Runs the wizard modally; each step runs once the wizard's window shows,
// in order, from the event loop.
int RunWizard(CFileOpWizard& wizard, std::vector<std::function<void(View&)>> steps) {
  // A queue, so that what is still in it after the wizard closes is exactly the steps that did not
  // run.
  std::deque<std::function<void(View&)>> left(steps.begin(), steps.end());
  QTimer timer;
  View view{wizard};
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // The timer may tick before the window is up and after the wizard has ended; those ticks do
    // nothing, so a step finds a window it can use.
    if (wizard.Widget() == nullptr || !wizard.Widget()->isVisible() || left.empty() || wizard.Ended()) return;
    // The step is taken off the queue before it runs, so the check after the call sees whether it
    // was the last. Moving it into a local keeps the function alive while it runs.
    auto step = std::move(left.front());
    left.pop_front();
    step(view);
    // Without this a wizard left open by the last step would keep DoModal from returning. Such a
    // run ends through Cancel with the result 2, as in the encryption without a certificate; a
    // wizard that finished by itself keeps its own result.
    if (left.empty() && !wizard.Ended()) wizard.OnCommand(kCtlFileOpCancel, 0);
  });
  timer.start(5);
  const int result = wizard.DoModal();
  EXPECT_TRUE(left.empty()) << left.size() << " steps not run";
  return result;
}

// The keys and messages are made once for the suite, since openssl is slow to start over for each
// test, and are shared through static members. Tests therefore remove the output files they write
// there. The recorded boxes and planned replies belong to the single test, as gtest builds a new
// fixture object for each.
class FileOpWizardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new testsupport::TempTree;
    dir_ = tree_->Path("pki");
    std::filesystem::create_directories(dir_);
    // The CA comes first because it signs Alice's certificate. The signed message carries its
    // content and, through -certfile, the CA certificate too, so verifying lists two names. The
    // encrypted message has Alice's certificate appended as plain DER, which is where decrypting
    // finds a name to list. The commands are chained with &&, so secret.p7m, the last file, exists
    // only if the earlier steps succeeded.
    Shell("cd '" + dir_ +
          "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj '/CN=Wizard CA' -days 3 "
          "-addext basicConstraints=critical,CA:TRUE -out ca.pem 2>/dev/null && "
          "openssl req -newkey rsa:1024 -nodes -keyout alice.key -subj '/CN=Alice Signer' -out alice.csr "
          "2>/dev/null && openssl x509 -req -in alice.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 "
          "-out alice.pem 2>/dev/null && openssl x509 -in alice.pem -outform DER -out alice.der && "
          "openssl x509 -in ca.pem -outform DER -out ca.der && printf 'Wizard content\\n' > plain.txt && "
          "openssl cms -sign -nodetach -binary -in plain.txt -signer alice.pem -inkey alice.key -certfile "
          "ca.pem "
          "-outform DER -out signed.p7s 2>/dev/null && "
          "openssl cms -encrypt -binary -des3 -in plain.txt -outform DER -out enveloped.der alice.pem && "
          "cat enveloped.der alice.der > secret.p7m");
  }
  static void TearDownTestSuite() { delete tree_; }
  void SetUp() override {
    // The one file at the end of the chain stands for the whole set. A fatal failure here makes
    // gtest skip the test's body.
    ASSERT_FALSE(testsupport::ReadFile(Path("secret.p7m")).empty()) << "openssl made no fixtures";
    // Boxes are answered here instead of waiting for a user. The text is recorded for the test to
    // compare, and the reply comes from the front of replies_, or is IDOK when none is left. The
    // picture's number is the count of boxes so far, so it starts at 1 again in another test or
    // after boxes_ is cleared.
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      boxes_.push_back(box.Text());
      box.Grab("admin-fileop-box-" + std::to_string(boxes_.size()));
      const int reply = replies_.empty() ? IDOK : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      return reply;
    });
  }
  void TearDown() override {
    // The hooks hold references to this fixture and to locals of the test, so they must be gone
    // before the next test runs.
    UiSetMessageBoxHook(nullptr);
    HelperSetFileDialogHookForTest(nullptr);
  }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string Record(const std::string& name, int index) {
    return "enum Certificate " + std::to_string(index) + "=1;1;01;" + name + ";i;s;" +
           Base64(testsupport::ReadFile(Path(name + ".der"))) + "\n";
  }

  static testsupport::TempTree* tree_;
  static std::string dir_;
  std::vector<std::string> boxes_;
  std::deque<int> replies_;
};

testsupport::TempTree* FileOpWizardTest::tree_ = nullptr;
std::string FileOpWizardTest::dir_;

// The pages of each kind of operation in each language: every text fits
// its control; a picture of each.
TEST_F(FileOpWizardTest, EachPageHoldsItsTextsInEachLanguage) {
  // Declared before the app, so it is there when the app initializes and is destroyed after it.
  // The other tests keep the same order.
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  tree.Script(Record("alice", 0) + Record("ca", 1));
  const struct {
    int kind;
    const char* name;
    const char* input;
  } kinds[] = {{kFileOpSign, "sign", "plain.txt"},
               {kFileOpVerify, "verify", "signed.p7s"},
               {kFileOpEncrypt, "encrypt", "plain.txt"},
               {kFileOpDecrypt, "decrypt", "secret.p7m"}};
  textsfit::InEachLanguage([&](const std::string& language) {
    for (const auto& k : kinds) {
      // Keyed by page number, so a page seen twice fills one entry. If the input is refused on
      // page 1, the third step meets page 1 again and the map holds 2 entries instead of 3, which
      // is why the check below asks for at least two.
      std::map<int, std::vector<std::string>> clipped;
      CFileOpWizard wizard(app, k.kind, Path(k.input).c_str());
      // The same step runs three times and finds its place from the current page: 0 and 1 go on
      // with Next, 2 does not, because Next there would start the operation. RunWizard then
      // cancels the wizard.
      auto page = [&](View& v) {
        const int at = v.wizard.CurrentPage();
        clipped[at] = textsfit::TextFaults(v.wizard.Widget());
        v.Grab(textsfit::PictureName("admin-fileop-" + std::string(k.name) + "-page" + std::to_string(at)));
        if (at < 2) v.Next();
      };
      RunWizard(wizard, {page, page, page});
      // Verifying and decrypting read the input before their third page.
      EXPECT_GE(clipped.size(), 2u) << k.name << " " << language;
      // Comparing with an empty list, instead of checking for emptiness, makes a failure print the
      // texts that do not fit.
      for (const auto& [at, cut] : clipped)
        EXPECT_EQ(cut, std::vector<std::string>{}) << k.name << " page " << at << " " << language;
    }
  });
}

TEST_F(FileOpWizardTest, SignPagesInTurn) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // The library's answer is written to the file unchanged, so a few bytes are enough for the
  // comparison at the end.
  const std::string signature = std::string("\x30\x80\x01\x02", 4);
  tree.Script(Record("alice", 0) + Record("ca", 1) + "get Signature=" + Base64(signature) + "\n");
  const std::string output = Path("plain.txt.p7s");
  // A file left from an earlier run would bring up the replace question, and the test expects no
  // box.
  std::filesystem::remove(output);
  CFileOpWizard wizard(app, kFileOpSign, Path("plain.txt").c_str());
  const int result = RunWizard(
      wizard,
      {[](View& v) {
         // rfind with position 0 looks at the start of the string alone, so this is a "starts
         // with" check that leaves the rest of the title open. The page texts below are checked
         // the same way.
         EXPECT_EQ(v.wizard.Widget()->windowTitle().toStdString().rfind("Sign - ", 0), 0u);
         EXPECT_EQ(v.Text(0, kCtlFileOpTitle), "Sign");
         EXPECT_TRUE(v.Item(0, kCtlFileOpTitle)->font().bold());
         EXPECT_EQ(v.Text(0, kCtlFileOpText).rfind("This guide will help you sign the content of a file.", 0),
                   0u);
         EXPECT_FALSE(v.Visible(kCtlFileOpBack));
         EXPECT_EQ(v.Button(kCtlFileOpNext), "&Next >");
         EXPECT_EQ(v.Button(kCtlFileOpCancel), "&Cancel");
         v.Grab("admin-fileop-sign-intro");
         v.Next();
       },
       [](View& v) {
         EXPECT_EQ(v.wizard.CurrentPage(), 1);
         EXPECT_EQ(v.Text(1, kCtlFileOpPath), Path("plain.txt"));
         EXPECT_EQ(v.Text(1, kCtlFileOpLabel), "Enter full path to file:");  // the mnemonic underlined
         EXPECT_EQ(v.Text(1, kCtlFileOpText).rfind("Select the content that should be signed.", 0), 0u);
         EXPECT_TRUE(v.Visible(kCtlFileOpBack) && v.Enabled(kCtlFileOpBack));
         EXPECT_EQ(v.Button(kCtlFileOpBack), "< &Back");
         v.Grab("admin-fileop-sign-input");
         v.Next();
       },
       [](View& v) {
         EXPECT_EQ(v.wizard.CurrentPage(), 2);
         EXPECT_EQ(v.wizard.Page(2)->ResourceId(), kDlgFileOpCertSign);
         // The token's CA certificate is not offered for signing.
         EXPECT_EQ(v.Entries(2, kCtlFileOpCertList), std::vector<std::string>{"Alice Signer"});
         EXPECT_EQ(v.Text(2, kCtlFileOpCertLabel), "Certificate:");
         EXPECT_EQ(v.Text(2, kCtlFileOpView), "&View");
         EXPECT_EQ(v.Button(kCtlFileOpNext), "&Sign");
         v.Grab("admin-fileop-sign-certificate");
         // Back and forth: the input is read again.
         v.Back();
         EXPECT_EQ(v.wizard.CurrentPage(), 1);
         v.Next();
         EXPECT_EQ(v.wizard.CurrentPage(), 2);
         // Next on the certificate page carries out the signing and moves to the output page; the
         // result is not yet in the file.
         v.Next();
       },
       [output](View& v) {
         EXPECT_EQ(v.wizard.CurrentPage(), 3);
         EXPECT_EQ(v.Text(3, kCtlFileOpPath), output);
         EXPECT_EQ(v.Text(3, kCtlFileOpText).rfind("The signature is created.", 0), 0u);
         EXPECT_EQ(v.Button(kCtlFileOpNext), "&Finish");
         EXPECT_TRUE(v.Visible(kCtlFileOpBack));
         // Once the operation is done, Back is shown but disabled, unlike on the first page, where
         // it is hidden.
         EXPECT_FALSE(v.Enabled(kCtlFileOpBack));
         v.Grab("admin-fileop-sign-output");
         // Finish writes the file at the path in the edit and ends the wizard with 1.
         v.Next();
       }});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(testsupport::ReadFile(output), signature);
  // The streamed message is evaluated only when the check fails, and then there is a first box to
  // show.
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  const std::vector<std::string> log = tree.LogLines();
  // The certificate page was entered twice, yet there is one Sign: entering the page does not call
  // the library, leaving it with Next does.
  EXPECT_EQ(std::count(log.begin(), log.end(), "PlgInvoke handle=1 command='Sign'"), 1);
  // The main library's dialogs open over the wizard, and have no parent after it.
  EXPECT_TRUE(admintest::HasLineStarting(log, "PlgSetParentWnd handle=1 window="));
  std::filesystem::remove(output);
}

TEST_F(FileOpWizardTest, VerifyListsTheSignersAndPaintsThePicture) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // The script holds no certificates, so the names listed on the third page come from signed.p7s
  // itself. The content written at the end is this scripted answer.
  tree.Script("get Data=" + Base64("Wizard content\n") + "\n");
  const std::string output = Path("signed");
  // The suggested output is the input without ".p7s". Putting a file there first is what brings up
  // the replace question.
  testsupport::WriteFile(output, "older");
  replies_ = {IDNO, IDYES};
  CFileOpWizard wizard(app, kFileOpVerify, Path("signed.p7s").c_str());
  // Filled inside a step, while the page exists, and examined after the wizard has closed.
  QImage shown;
  DlgRect place{};
  const int result = RunWizard(
      wizard,
      {[](View& v) {
         EXPECT_EQ(v.Text(0, kCtlFileOpTitle), "Verify");
         v.Grab("admin-fileop-verify-intro");
         v.Next();
         v.Next();
       },
       [](View& v) {
         EXPECT_EQ(v.wizard.CurrentPage(), 2);
         EXPECT_EQ(v.Entries(2, kCtlFileOpCertList), (std::vector<std::string>{"Alice Signer", "Wizard CA"}));
         EXPECT_EQ(v.Button(kCtlFileOpNext), "Ve&rify");
         EXPECT_EQ(v.Text(2, kCtlFileOpText).rfind("The file content is signed by the certificate below.", 0),
                   0u);
         v.Grab("admin-fileop-verify-certificate");
         v.Next();
       },
       [&](View& v) {
         EXPECT_EQ(v.wizard.CurrentPage(), 3);
         // The cast is unchecked and relies on page 3 being the file page.
         auto* page = static_cast<CFileOpFilePage*>(v.wizard.Page(3));
         EXPECT_EQ(page->ResourceId(), kDlgFileOpFileValid);
         // The control itself stays hidden and the page paints the picture, so the pixels are
         // taken from a grab of the page.
         EXPECT_FALSE(v.Item(3, kCtlFileOpPicture)->isVisible());
         EXPECT_TRUE(page->HasPicture());
         place = page->PictureRect();
         EXPECT_EQ(v.Text(3, kCtlFileOpPath), output);
         EXPECT_EQ(v.Text(3, kCtlFileOpText).rfind("The signature is valid.", 0), 0u);
         v.Grab("admin-fileop-verify-output");
         shown = page->Widget()->grab().toImage();
         // No keeps the existing file and the page; Yes replaces it.
         v.Next();
         EXPECT_EQ(v.wizard.CurrentPage(), 3);
         EXPECT_EQ(testsupport::ReadFile(output), "older");
         v.Next();
       }});
  EXPECT_EQ(result, 1);
  EXPECT_EQ(testsupport::ReadFile(output), "Wizard content\n");
  EXPECT_EQ(boxes_, (std::vector<std::string>(2, "File exists. Do you want to replace the existing file?")));
  // The picture at its place: the mark's white and green, and where the
  // picture is magenta the page's own background.
  ASSERT_FALSE(shown.isNull());
  // The grab is in device pixels while the rectangle is in logical ones. With a ratio of 2, a left
  // edge of 10 and x = 3, the column read is 26.
  const qreal scale = shown.devicePixelRatio();
  auto pixel = [&](int x, int y) {
    return shown.pixelColor(QPoint(int((place.left + x) * scale), int((place.top + y) * scale)));
  };
  // Four pixels left of the picture, so outside it: this is the page's colour to compare the
  // masked corner with.
  const QColor background =
      shown.pixelColor(QPoint(int((place.left - 4) * scale), int((place.top + 16) * scale)));
  EXPECT_EQ(pixel(0, 0), background) << pixel(0, 0).name().toStdString();
  EXPECT_EQ(pixel(3, 16), QColor(40, 170, 60)) << pixel(3, 16).name().toStdString();
  // The equality above would also hold if the page were magenta there; this rules that out.
  EXPECT_NE(pixel(0, 0), QColor(255, 0, 255));
  std::filesystem::remove(output);
}

TEST_F(FileOpWizardTest, EncryptAndDecryptCertificatePages) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // No certificate to encrypt for: 2044 then 2030, the page stays.
  {
    CFileOpWizard wizard(app, kFileOpEncrypt, Path("plain.txt").c_str());
    const int result = RunWizard(
        wizard, {[](View& v) {
                   v.Next();
                   v.Next();
                 },
                 [](View& v) {
                   EXPECT_EQ(v.wizard.CurrentPage(), 2);
                   EXPECT_EQ(v.wizard.Page(2)->ResourceId(), kDlgFileOpCertCrypt);
                   EXPECT_EQ(v.Entries(2, kCtlFileOpAlgorithmList),
                             (std::vector<std::string>{"DES", "3DES", "RC2 (128 bit)", "RC4 (128 bit)"}));
                   EXPECT_EQ(v.List(2, kCtlFileOpAlgorithmList)->currentText().toStdString(), "3DES");
                   EXPECT_EQ(v.Text(2, kCtlFileOpAlgorithmLabel), "Algorithm:");
                   EXPECT_TRUE(v.Entries(2, kCtlFileOpCertList).empty());
                   EXPECT_EQ(v.Button(kCtlFileOpNext), "&Encrypt");
                   // One press brings two boxes, first the cause and then the failed operation.
                   // Both are answered with the default IDOK.
                   v.Next();
                   EXPECT_EQ(v.wizard.CurrentPage(), 2);
                 }});
    EXPECT_EQ(result, 2);
    EXPECT_EQ(boxes_,
              (std::vector<std::string>{"No certificate is chosen. Select a certificate and try again. (E44)",
                                        "Failed to encrypt. (E30)"}));
    // The missing certificate is noticed before the library is asked to do anything.
    EXPECT_FALSE(admintest::HasLineStarting(tree.LogLines(), "PlgInvoke"));
  }
  // The check for no boxes at the end is meant for the two wizards that follow, so the two
  // expected ones are dropped here.
  boxes_.clear();
  // The address book's CA certificate is offered; RC2 chosen.
  tree.Script(Record("alice", 0) + Record("ca", 1) + "get Data=" + Base64("enveloped") + "\n");
  tree.TakeLog();
  {
    CFileOpWizard wizard(app, kFileOpEncrypt, Path("plain.txt").c_str());
    const int result =
        RunWizard(wizard, {[](View& v) {
                             v.Next();
                             v.Next();
                           },
                           [](View& v) {
                             EXPECT_EQ(v.Entries(2, kCtlFileOpCertList),
                                       (std::vector<std::string>{"Alice Signer", "Wizard CA"}));
                             // Index 2 is "RC2 (128 bit)" in the list checked above. It reaches
                             // the library as the object identifier of RC2-CBC, 18 characters
                             // long, which the log check below looks for.
                             v.List(2, kCtlFileOpAlgorithmList)->setCurrentIndex(2);
                             v.List(2, kCtlFileOpCertList)->setCurrentIndex(0);
                             v.Grab("admin-fileop-encrypt-certificate");
                             v.Next();
                           },
                           [](View& v) {
                             EXPECT_EQ(v.Text(3, kCtlFileOpPath), Path("plain.txt.p7m"));
                             v.Grab("admin-fileop-encrypt-output");
                             // The suggested name, the input plus ".p7m", is replaced, to show
                             // that Finish writes to what the edit holds.
                             v.SetPath(3, Path("out.bin"));
                             v.Next();
                           }});
    EXPECT_EQ(result, 1);
    EXPECT_EQ(testsupport::ReadFile(Path("out.bin")), "enveloped");
    const std::vector<std::string> log = tree.TakeLog();
    EXPECT_TRUE(admintest::HasLine(log,
                                   "PlgSetProperty handle=1 name='Algorithm' value='1.2.840.113549.3.2' "
                                   "length=18"));
    std::filesystem::remove(Path("out.bin"));
  }
  // Decrypting: the certificate after the message is listed, no algorithm.
  tree.Script("get Data=" + Base64("Wizard content\n") + "\n");
  {
    CFileOpWizard wizard(app, kFileOpDecrypt, Path("secret.p7m").c_str());
    const int result = RunWizard(wizard, {[](View& v) {
                                            EXPECT_EQ(v.Text(0, kCtlFileOpTitle), "Decrypt");
                                            v.Grab("admin-fileop-decrypt-intro");
                                            v.Next();
                                            v.Grab("admin-fileop-decrypt-input");
                                            v.Next();
                                          },
                                          [](View& v) {
                                            EXPECT_EQ(v.Entries(2, kCtlFileOpCertList),
                                                      std::vector<std::string>{"Alice Signer"});
                                            // The algorithm controls exist on this page and are
                                            // hidden; Item would give null if they were absent.
                                            EXPECT_FALSE(v.Item(2, kCtlFileOpAlgorithmList)->isVisible());
                                            EXPECT_FALSE(v.Item(2, kCtlFileOpAlgorithmLabel)->isVisible());
                                            EXPECT_EQ(v.Button(kCtlFileOpNext), "&Decrypt");
                                            v.Grab("admin-fileop-decrypt-certificate");
                                            v.Next();
                                          },
                                          [](View& v) {
                                            // Decrypting takes ".p7m" off the input's name, so
                                            // secret.p7m suggests "secret".
                                            EXPECT_EQ(v.Text(3, kCtlFileOpPath), Path("secret"));
                                            v.Grab("admin-fileop-decrypt-output");
                                            v.Next();
                                          }});
    EXPECT_EQ(result, 1);
    EXPECT_EQ(testsupport::ReadFile(Path("secret")), "Wizard content\n");
    std::filesystem::remove(Path("secret"));
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(FileOpWizardTest, InputErrorsBrowseAndCancel) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  std::vector<std::pair<bool, std::string>> asked;
  HelperSetFileDialogHookForTest([&](bool open, std::string* path) {
    // The path comes in with the name the dialog starts from and goes out with the choice, so it
    // must be copied before it is overwritten. Returning true means a file was chosen.
    asked.emplace_back(open, *path);
    *path = Path("signed.p7s");
    return true;
  });
  testsupport::WriteFile(Path("empty.p7s"), "");
  CFileOpWizard wizard(app, kFileOpVerify, Path("missing.p7s").c_str());
  const int result = RunWizard(wizard, {[&](View& v) {
                                 v.Next();
                                 // Missing, empty, then content without a certificate.
                                 v.Next();
                                 EXPECT_EQ(v.wizard.CurrentPage(), 1);
                                 v.Grab("admin-fileop-verify-input");
                                 v.SetPath(1, Path("empty.p7s"));
                                 v.Next();
                                 // This file opens and has content, but is no signed message, so
                                 // the error is E28 instead of E27.
                                 v.SetPath(1, Path("plain.txt"));
                                 v.Next();
                                 EXPECT_EQ(v.wizard.CurrentPage(), 1);
                                 // Browse: an open dialog with the name, the choice in the edit.
                                 v.wizard.Page(1)->OnCommand(kCtlFileOpBrowse, 0);
                                 EXPECT_EQ(v.Text(1, kCtlFileOpPath), Path("signed.p7s"));
                                 v.Next();
                                 EXPECT_EQ(v.wizard.CurrentPage(), 2);
                                 // The step cancels by itself, so RunWizard finds the wizard ended
                                 // and sends no second Cancel.
                                 v.wizard.OnCommand(kCtlFileOpCancel, 0);
                               }});
  EXPECT_EQ(result, 2);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Failed to open file. (E27)", "Failed to open file. (E27)",
                                              "Bad file content. (E28)"}));
  // Fatal on a mismatch, because the next lines index the first entry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].first);
  EXPECT_EQ(asked[0].second, Path("plain.txt"));
  EXPECT_FALSE(admintest::HasLineStarting(tree.LogLines(), "PlgInvoke"));
}

}  // namespace
