// Exporting found certificates as vCards on real windows (offscreen): one
// save dialog a certificate in order with its proposed name, Cancel that
// skips only its own, the replace question whose No shows the dialog
// again, and a failed write with its error and the dialog again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/search/search_vcard.h"
#include "tests/admin/admin_fixture.h"
#include "common/base/config.h"
#include "main/ui/ui_hooks.h"
#include "tests/support/file_dialog_answer.h"
#include "tests/support/support.h"

namespace {

using admintest::StubTree;

CertItem* MakeItem(const std::string& dir, const std::string& subject) {
  const std::string command = "openssl req -x509 -new -newkey rsa:1024 -nodes -keyout '" + dir +
                              "k.pem' -subj '" + subject + "' -days 2 -outform DER -out '" + dir +
                              "c.der' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  const std::string der = testsupport::ReadFile(dir + "c.der");
  return CertItemCreate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// Answers each save dialog in turn: a name chosen in its folder, or an
// empty text for Cancel; records the name each dialog proposed.
class CDialogScript {
 public:
  explicit CDialogScript(std::deque<std::string> answers) : answers_(std::move(answers)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Step(); });
    timer_.start(10);
  }
  std::vector<std::string> proposed;

 private:
  void Step() {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || answers_.empty()) return;
    const QStringList selected = dialog->selectedFiles();
    const std::string first = selected.isEmpty() ? "" : selected.first().toStdString();
    // Without a proposed name the selection is the folder itself.
    proposed.push_back(first.empty() || std::filesystem::is_directory(first)
                           ? ""
                           : std::filesystem::path(first).filename().string());
    if (proposed.size() == 1) UiSavePng(dialog, "admin-vcard-save");
    const std::string answer = answers_.front();
    answers_.pop_front();
    if (answer.empty()) {
      dialog->reject();
      return;
    }
    EXPECT_TRUE(testsupport::AnswerFileDialog(dialog, QString::fromStdString(answer))) << answer;
  }
  std::deque<std::string> answers_;
  QTimer timer_;
};

TEST(AdminVCardExportTest, EachCertificateHasItsOwnDialog) {
  StubTree tree;
  const std::string folder = tree.Path("cards");
  std::filesystem::create_directories(folder);
  testsupport::WriteConfigFile(false, "[Last Path]\nSearchCert=" + folder + "\n");
  const std::string dir = tree.Path("");
  CertItem* items[] = {MakeItem(dir, "/CN=Alpha Beta"), MakeItem(dir, "/CN=Bo"), MakeItem(dir, "/O=Engines")};
  for (CertItem* item : items) ASSERT_NE(item, nullptr);
  // A link there cannot be written through (the write does not follow it).
  testsupport::WriteFile(folder + "/target", "kept");
  std::filesystem::create_symlink(folder + "/target", folder + "/link.vcf");

  std::vector<std::string> boxes;
  std::deque<int> replies = {IDNO, IDYES, IDOK};
  UiSetMessageBoxHook([&](CMessageBoxProbe& box) {
    boxes.push_back(box.Text());
    box.Grab("admin-vcard-box-" + std::to_string(boxes.size()));
    const int reply = replies.empty() ? IDCANCEL : replies.front();
    if (!replies.empty()) replies.pop_front();
    return reply;
  });
  // Alpha Beta: the proposed name. Bo: cancelled. The third (no common
  // name): an existing file not replaced, then the link (replace, failed
  // write), then a new name without extension.
  CDialogScript script({"Alpha Beta.vcf", "", "Alpha Beta.vcf", "link.vcf", "engines"});
  const size_t written = SearchExportVCards(0, items, 3);
  UiSetMessageBoxHook(nullptr);

  EXPECT_EQ(written, 2u);
  EXPECT_EQ(script.proposed, (std::vector<std::string>{"Alpha Beta.vcf", "Bo.vcf", "", "", ""}));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0], "File exists. Do you want to replace the existing file?");
  EXPECT_EQ(boxes[1], boxes[0]);
  EXPECT_EQ(boxes[2],
            "Save failed, is there enough free memory and do you have write permission in the specified "
            "folder? (E35)");
  EXPECT_EQ(testsupport::ReadFile(folder + "/Alpha Beta.vcf"), SearchVCardText(items[0]));
  EXPECT_FALSE(std::filesystem::exists(folder + "/Bo.vcf"));
  EXPECT_EQ(testsupport::ReadFile(folder + "/engines.vcf"), SearchVCardText(items[2]));
  EXPECT_EQ(testsupport::ReadFile(folder + "/target"), "kept");
  for (CertItem* item : items) CertItemFree(item);
}

}  // namespace
