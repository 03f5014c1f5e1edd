// The select-certificate dialog over our module's soft token and the MY
// store, with certificates made by openssl: which ones are listed, in which
// order, the one match taken at once, a certificate that comes while the
// dialog is open, and OK or View without a certificate.
#include <gtest/gtest.h>

#include <QListWidget>
#include <algorithm>
#include <atomic>
#include <thread>

#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "main/dialogs/dlg_select_cert.h"
#include "main/dialogs/res/text_ids.h"
#include "tests/main/dialogs/dialog_fixture.h"

namespace {

using dialogtest::Bytes;
using dialogtest::CBoxes;
using dialogtest::OnShown;

// Each test starts with a token holding the certificates of OnToken(), since BeforeModule() fills
// it before the module opens it. A derived fixture changes the token by overriding OnToken()
// alone. The .der files stay in tree_ and serve as the reference the chosen certificate is
// compared with.
class SelectCertTest : public dialogtest::TokenDialogTest {
 protected:
  // The certificates pkcs11-tool writes to the soft token before the module
  // loads here (the first login sets the PIN).
  virtual std::vector<std::string> OnToken() { return {"alice", "bob", "ca", "self", "expired", "future"}; }
  ::testing::AssertionResult BeforeModule() override {
    // The .der files come first, because the pkcs11-tool lines after it read them by relative
    // name. carol's is made as well, though OnToken() does not name her, so PutInMy("carol") finds
    // it.
    std::string body = "sh " VRN_SOURCE_DIR "/tests/main/dialogs/certificates.sh\n";
    for (const std::string& name : OnToken()) {
      body += std::string("pkcs11-tool --module ") + VRN_MODULE +
              " --slot 100 --login --pin 1234 --write-object " + name + ".der --type cert --label " + name +
              " >/dev/null\n";
    }
    return Script("certificates.sh", body);
  }
  Bytes Der(const std::string& name) { return dialogtest::ReadBytes(tree_.Path(name + ".der")); }
  // A failed ASSERT ends this helper only; the calling test goes on and then fails on what the
  // dialog lists.
  void PutInMy(const std::string& name) {
    HelperCspStore my = HelperCspOpenStore("MY");
    ASSERT_TRUE(my);
    const Bytes der = Der(name);
    ASSERT_TRUE(my->Add(der.data(), der.size(), capi::AddDisposition::kReplaceExisting, nullptr));
  }
  // The callers use the pointer unchecked, so the control must remain a QListWidget.
  static QListWidget* List(CDialogProbe& probe) {
    return qobject_cast<QListWidget*>(probe.Item(kCtlCertList));
  }
  // The texts are in row order, so comparing the vector checks the sorting too.
  static std::vector<std::string> Entries(CDialogProbe& probe) {
    std::vector<std::string> texts;
    for (int i = 0; i < List(probe)->count(); ++i)
      texts.push_back(List(probe)->item(i)->text().toStdString());
    return texts;
  }
  // The whole encoding is compared, as two certificates could share a name. An item without an
  // encoding counts as different.
  bool Is(const CertItem* item, const std::string& name) {
    const uint8_t* der = nullptr;
    size_t length = 0;
    const Bytes expected = Der(name);
    return CertItemGetEncoding(item, &der, &length) && Bytes(der, der + length) == expected;
  }
};

// alice is on the token and in MY but is listed once. The order ignores case: by byte values "Bob"
// would come before "alice". The CA, the self-signed, the expired and the future certificate are
// on the token too and must not appear.
TEST_F(SelectCertTest, OnlyValidEndEntityCertificatesAreListedOnceEachInTheOrderOfTheirNames) {
  PutInMy("alice");  // on the token as well
  // Being in MY alone, carol shows whether includeStore has an effect: she is missing in the first
  // case and third in the second.
  PutInMy("carol");
  const struct {
    const char* name;
    bool includeStore;
    std::vector<std::string> listed;
  } cases[] = {
      {"select-cert-tokens", false, {"alice Example", "Bob Example"}},
      {"select-cert-tokens-and-my", true, {"alice Example", "Bob Example", "carol Example"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> listed;
    std::string title, view;
    // currentRow() gives -1 when there is no current row, so -2 still standing means the hook did
    // not run.
    int selected = -2;
    OnShown([&](CDialogProbe& probe) {
      EXPECT_EQ(probe.Id(), kDlgSelectCert);
      listed = Entries(probe);
      title = probe.Title();
      view = probe.Text(kCtlViewCert);
      selected = List(probe)->currentRow();
      probe.Grab(c.name);
      // Everything is read before this click, because Cancel ends the dialog and makes it return
      // null.
      probe.Click(2);
    });
    EXPECT_EQ(DlgSelectCert(0, "", "", 0xFF, c.includeStore), nullptr) << c.name;
    EXPECT_EQ(listed, c.listed) << c.name;
    EXPECT_EQ(selected, 0) << c.name << ": the first entry is selected";
    EXPECT_EQ(title, "Select Certificate - Varnel");
    EXPECT_EQ(view, "&View");
  }
  // A certificate left out for its dates is named in the trace, which tells a refused one from one
  // that was not found.
  EXPECT_TRUE(dialogtest::Traced(trace_, "Certificate 'expired Example' is NOT valid"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "Certificate 'future Example' is NOT valid"));
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgSelectCert ... CANCEL"));
}

TEST_F(SelectCertTest, OkTakesTheSelectedEntryOrTheFirstWhenNoneIsSelected) {
  PutInMy("carol");
  // The rows follow the sorted list alice, Bob, carol, so row 2 is carol and row 1 is bob.
  const struct {
    int row;  // -1: nothing selected
    const char* expected;
  } cases[] = {{2, "carol"}, {1, "bob"}, {-1, "alice"}};
  for (const auto& c : cases) {
    OnShown([&](CDialogProbe& probe) {
      if (c.row < 0) {
        // Qt drops only the selection here and keeps the current row, which the dialog had set to
        // 0.
        List(probe)->clearSelection();
      } else {
        List(probe)->setCurrentRow(c.row);
      }
      probe.Click(1);
    });
    // Null texts stand here where the other tests pass empty ones. Three certificates match, so
    // the dialog is shown and not answered by itself.
    CertItem* chosen = DlgSelectCert(0, nullptr, nullptr, 0xFF, true);
    ASSERT_NE(chosen, nullptr) << c.expected;
    EXPECT_TRUE(Is(chosen, c.expected)) << c.expected;
    // The chosen item belongs to the caller, who frees it.
    CertItemFree(chosen);
  }
  EXPECT_TRUE(dialogtest::Traced(trace_, "DlgSelectCert ... OK"));
}

// The key-usage mask is matched with the first byte of the keyUsage bits:
// nonRepudiation (0x40) is Bob's alone, and one match ends the dialog before
// anybody sees it.
TEST_F(SelectCertTest, ExactlyOneMatchIsTakenWithoutShowingTheDialog) {
  int seen = 0;
  // This hook counts events of any kind, not just kShown, so even a dialog that opened briefly
  // would raise the count.
  UiSetDialogHook([&](CDialogProbe&) { ++seen; });
  CertItem* chosen = DlgSelectCert(0, "", "", 0x40, false);
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(Is(chosen, "bob"));
  EXPECT_EQ(seen, 0);
  CertItemFree(chosen);
  // keyEncipherment (0x20) is carol's, who is in no store and on no token:
  // an empty list, which stays open until cancelled.
  OnShown([](CDialogProbe& probe) {
    EXPECT_EQ(List(probe)->count(), 0);
    probe.Click(2);
  });
  EXPECT_EQ(DlgSelectCert(0, "", "", 0x20, false), nullptr);
}

// A token without certificates at first.
class SelectCertLaterTest : public SelectCertTest {
 protected:
  // With no names the loop in BeforeModule() adds nothing: pkcs11-tool does not run and nobody
  // logs in before the module loads. The .der files are made all the same.
  std::vector<std::string> OnToken() override { return {}; }
};

// The hook starts the writer when the dialog shows, then lets later events pass until the write is
// done and the list has an entry, and then presses OK. The single match is not taken by itself
// here, as it is when the dialog opens: it appears and waits for the answer.
TEST_F(SelectCertLaterTest, ACertificateWrittenWhileTheDialogIsOpenFillsTheListAtTheNextRefresh) {
  const Bytes alice = Der("alice");
  // Atomic because the writer thread sets it while the hook reads it; 0 means not written yet.
  // listedAt needs no such care, as the writer does not touch it.
  std::atomic<int64_t> writtenAt{0};
  int64_t listedAt = 0;
  std::thread writer;
  std::vector<std::string> listed;
  // OnShown would not do, since the hook must also see the events after the first showing.
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Event() == DialogEvent::kShown) {
      EXPECT_EQ(List(probe)->count(), 0);
      EXPECT_EQ(probe.Text(kCtlCertNote), dialogtest::Text(DialogText::kNoCertificateFound));
      probe.Grab("select-cert-empty");
      // The write runs in a thread of its own so that the dialog can go on refreshing meanwhile.
      writer = std::thread([&] {
        EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, dialogtest::kPin, dialogtest::kSoftSlot, alice.data(),
                                               alice.size(), nullptr),
                  CKR_OK);
        // Set after the write has returned. The list may fill a moment earlier, but the hook waits
        // for this value, so listedAt is not before it.
        writtenAt = platform::MonotonicMilliseconds();
      });
      return;
    }
    // The last condition lets the part below run once, even if more events arrive after the click.
    if (writtenAt == 0 || List(probe)->count() == 0 || listedAt != 0) return;
    listedAt = platform::MonotonicMilliseconds();
    listed = Entries(probe);
    EXPECT_FALSE(probe.Item(kCtlCertNote)->isVisible()) << "the note goes when the list fills";
    probe.Grab("select-cert-filled");
    probe.Click(1);
  });
  CertItem* chosen = DlgSelectCert(0, "", "", 0xFF, false);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the process.
  writer.join();
  ASSERT_NE(chosen, nullptr);
  EXPECT_TRUE(Is(chosen, "alice"));
  CertItemFree(chosen);
  EXPECT_EQ(listed, (std::vector<std::string>{"alice Example"}));
  // The list refreshes every 666 ms; a generous bound, not a tight window.
  EXPECT_LT(listedAt - writtenAt, 3000);
  std::printf("listed %lld ms after the write\n", static_cast<long long>(listedAt - writtenAt));
}

TEST_F(SelectCertLaterTest, OkAndViewOnAnEmptyListSayNoCertificateIsChosen) {
  CBoxes boxes("select-cert-none");
  bool openAfterOk = false;
  OnShown([&](CDialogProbe& probe) {
    probe.Click(1);
    // Read between the two clicks, to show that OK on an empty list leaves the dialog open.
    openAfterOk = !probe.Dialog()->Ended();
    probe.Click(kCtlViewCert);
    probe.Click(2);
  });
  EXPECT_EQ(DlgSelectCert(0, "", "", 0xFF, true), nullptr);
  EXPECT_TRUE(openAfterOk);
  // One box for OK and one for View.
  EXPECT_EQ(boxes.Count(DialogText::kNoCertificateChosen), 2) << ::testing::PrintToString(boxes.texts);
}

// What the tokens hold when the list stays empty, and what the dialog
// says over it.
struct NoteCase {
  const char* name;
  std::vector<std::string> onToken;
  // The order counts, as Expected() joins the texts in it.
  std::vector<uint32_t> note;  // the texts, a blank line between them
};

// GoogleTest finds this overload by the argument's namespace and prints the name in place of the
// raw bytes.
void PrintTo(const NoteCase& c, std::ostream* out) { *out << c.name; }

// The parameter comes in through WithParamInterface because SelectCertTest already is a Test;
// TestWithParam would add a second Test base.
class SelectCertNoteTest : public SelectCertTest, public ::testing::WithParamInterface<NoteCase> {
 protected:
  std::vector<std::string> OnToken() override { return GetParam().onToken; }
  std::string Expected() {
    std::string note;
    // One id gives "A", two give "A\n\nB". The texts are in the current language, so this must be
    // called while that language is selected.
    for (uint32_t id : GetParam().note) note += (note.empty() ? "" : "\n\n") + dialogtest::Text(id);
    return note;
  }
};

TEST_P(SelectCertNoteTest, AnEmptyListSaysWhyInEachLanguage) {
  textsfit::InEachLanguage([&](const std::string& language) {
    int listed = -1;
    bool shown = false;
    std::string note;
    // The starting values of all four variables fail the checks below if the dialog is not shown.
    std::vector<std::string> faults{"not shown"};
    OnShown([&](CDialogProbe& probe) {
      listed = List(probe)->count();
      shown = probe.Item(kCtlCertNote)->isVisible();
      note = probe.Text(kCtlCertNote);
      faults = dialogtest::TextFaults(probe.Window());
      probe.Grab(textsfit::PictureName(std::string("select-cert-note-") + GetParam().name));
      probe.Click(2);
    });
    EXPECT_EQ(DlgSelectCert(0, "", "", 0xFF, false), nullptr);
    EXPECT_EQ(listed, 0) << language;
    EXPECT_TRUE(shown) << language;
    EXPECT_EQ(note, Expected()) << language;
    EXPECT_EQ(faults, std::vector<std::string>{}) << language;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, SelectCertNoteTest,
    ::testing::Values(
        NoteCase{"self-signed-and-ca", {"self", "ca"}, {DialogText::kSelfSignedOrCaNotOffered}},
        NoteCase{"outside-validity", {"expired", "future"}, {DialogText::kOutsideValidityNotOffered}},
        NoteCase{"self-signed-and-expired",
                 {"self", "expired"},
                 {DialogText::kSelfSignedOrCaNotOffered, DialogText::kOutsideValidityNotOffered}},
        NoteCase{"none", {}, {DialogText::kNoCertificateFound}}),
    [](const ::testing::TestParamInfo<NoteCase>& param) {
      // GoogleTest allows only letters, digits and underscores in these names: "outside-validity"
      // becomes "outside_validity".
      std::string name = param.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(SelectCertTest, TheButtonsSpeakEachLanguage) {
  for (const std::string& language : dialogtest::Languages()) {
    // Without the ASSERT a language that cannot be selected would be tested with the texts of the
    // one before.
    ASSERT_TRUE(Language().SelectLanguage(language.c_str())) << language;
    std::vector<std::string> buttons, clipped{"not shown"};
    std::string title;
    OnShown([&](CDialogProbe& probe) {
      title = probe.Title();
      clipped = dialogtest::TextFaults(probe.Window());
      for (uint32_t id : {kCtlViewCert, 1u, 2u, 9u}) buttons.push_back(probe.Text(id));
      char file[32];
      // The language's id goes into the picture's name, so that one language does not overwrite
      // another: 0x409 gives "select-cert-0409".
      std::snprintf(file, sizeof file, "select-cert-%04x", Language().CurrentId());
      probe.Grab(file);
      probe.Click(2);
    });
    EXPECT_EQ(DlgSelectCert(0, "", "", 0xFF, false), nullptr);
    EXPECT_EQ(clipped, std::vector<std::string>{}) << language;
    EXPECT_EQ(title, dialogtest::Text(DialogText::kSelectCertificate) + " - Varnel") << language;
    // In the order the hook read them: View, 1, 2 and 9.
    EXPECT_EQ(buttons,
              (std::vector<std::string>{
                  dialogtest::Text(DialogText::kButtonView), dialogtest::Text(DialogText::kButtonOk),
                  dialogtest::Text(DialogText::kButtonCancel), dialogtest::Text(DialogText::kButtonHelp)}))
        << language;
  }
}

}  // namespace
