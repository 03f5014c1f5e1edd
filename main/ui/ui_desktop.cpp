/*
 * Shows a message box as a QMessageBox and gives back the id of the button that answered it. The
 * call goes through UiRun to the UI thread, where the style becomes a layout, the buttons are
 * added and translated, and the box runs its own event loop until a button, a test hook or a
 * cancelled group ends it. Without a display the box is written to standard error instead, and the
 * answer is 0.
 */
#include "main/ui/ui_desktop.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <map>
#include <string>

#include "common/base/language.h"
#include "main/ui/message_box_model.h"
#include "main/ui/res/text_ids.h"
#include "main/ui/ui_accessible.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_thread.h"
#include "main/ui/ui_window.h"
#include "platform/folders.h"
#include "platform/module.h"

namespace {

const std::map<int, QMessageBox::StandardButton> kButtons = {
    {IDOK, QMessageBox::Ok},       {IDCANCEL, QMessageBox::Cancel}, {IDABORT, QMessageBox::Abort},
    {IDRETRY, QMessageBox::Retry}, {IDIGNORE, QMessageBox::Ignore}, {IDYES, QMessageBox::Yes},
    {IDNO, QMessageBox::No},
};

// Indexed by the value of MessageBoxIcon, so the order here must follow that enum.
constexpr QMessageBox::Icon kIcons[] = {QMessageBox::NoIcon, QMessageBox::Critical, QMessageBox::Question,
                                        QMessageBox::Warning, QMessageBox::Information};

// Qt's translation of its standard buttons for the suite's languages; the
// others keep Qt's English texts.
struct ButtonLanguage {
  uint16_t language;
  const char* qt;
};
constexpr ButtonLanguage kButtonLanguages[] = {
    {0x407, "de"},    {0x40C, "fr"}, {0x814, "nn"}, {0x415, "pl"},
    {0x816, "pt_BR"}, {0x41D, "sv"}, {0x41F, "tr"},
};

// The source texts of Qt's standard buttons.
const std::map<int, const char*> kButtonTexts = {
    {IDOK, "OK"},         {IDCANCEL, "Cancel"}, {IDABORT, "Abort"}, {IDRETRY, "Retry"},
    {IDIGNORE, "Ignore"}, {IDYES, "&Yes"},      {IDNO, "&No"},
};

void TranslateButtons(const std::map<QAbstractButton*, int>& answers) {
  const uint16_t current = Language().CurrentId();
  for (const ButtonLanguage& row : kButtonLanguages) {
    if (row.language != current) continue;
    // Used for lookups only and never installed in the application, so Qt's other texts keep their
    // language.
    QTranslator translator;
    if (!translator.load(QStringLiteral("qtbase_") + row.qt,
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      return;
    }
    for (const auto& [button, id] : answers) {
      // The source text is the lookup key and must match Qt's exactly, "&" included. A text
      // without a translation comes back empty, and the button then keeps the one it has.
      QString text = translator.translate("QPlatformTheme", kButtonTexts.at(id));
      if (!text.isEmpty()) button->setText(text);
    }
  }
}

// A box that must be answered by a button ignores Esc and its close button.
class CBox : public QMessageBox {
 public:
  CBox(QWidget* parent, bool escapes) : QMessageBox(parent), escapes_(escapes) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!escapes_ && event->key() == Qt::Key_Escape) return;
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (!escapes_) {
      event->ignore();
      return;
    }
    QMessageBox::closeEvent(event);
  }

 private:
  bool escapes_;
};

int ShowBox(void* parent, const char* text, const char* title, uint32_t style) {
  const MessageBoxLayout layout = MessageBoxLayoutOf(style);
  QWidget* owner = UiWidget(reinterpret_cast<WindowHandle>(parent));
  CBox box(owner, layout.escapeButton != 0);
  // Without this, closing the box could count as closing the last window and end a host
  // application's event loop.
  box.setAttribute(Qt::WA_QuitOnClose, false);
  box.setWindowTitle(QString::fromUtf8(title != nullptr ? title : ""));
  // Plain text keeps Qt from reading a "<" in the message as the start of markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(text != nullptr ? text : ""));
  box.setIcon(kIcons[static_cast<int>(layout.icon)]);
  std::map<QAbstractButton*, int> answers;
  for (int i = 0; i < layout.count; ++i) {
    QPushButton* button = box.addButton(kButtons.at(layout.buttons[i]));
    answers[button] = layout.buttons[i];
    if (layout.buttons[i] == layout.defaultButton) box.setDefaultButton(button);
    // An escape id of 0 equals no button's id, so such a box gets no escape button here.
    if (layout.buttons[i] == layout.escapeButton) box.setEscapeButton(button);
  }
  TranslateButtons(answers);
  // Enters the box in the running request's cancel group, so that cancelling the group closes it
  // with IDCANCEL. It must live until exec() returns.
  CUiCancelWatch watch(&box, IDCANCEL);
  int hookAnswer = 0;
  if (MessageBoxHook hook = UiMessageBoxHook()) {
    // The zero timer fires only once exec() below runs its loop, so the hook sees an open box. The
    // references captured stay valid because exec() does not return before the box is finished.
    QTimer::singleShot(0, &box, [&, hook] {
      CMessageBoxProbe probe(&box, text, title, style);
      hookAnswer = hook(probe);
      if (hookAnswer == 0) return;
      auto found = kButtons.find(hookAnswer);
      QAbstractButton* button = found != kButtons.end() ? box.button(found->second) : nullptr;
      if (button != nullptr) {
        button->click();
      } else {
        // Reached for an id that no button of this box has, such as IDCANCEL for a Yes/No box:
        // there is nothing to click, so the box is ended directly.
        box.done(hookAnswer);
      }
    });
  }
  box.exec();
  int answer = IDCANCEL;
  // A box ended by done() has no clicked button, which is not found in the map and leaves
  // IDCANCEL. A hook's answer then overrides either result.
  if (auto clicked = answers.find(box.clickedButton()); clicked != answers.end()) answer = clicked->second;
  if (hookAnswer != 0) answer = hookAnswer;
  if (owner != nullptr) owner->update();
  return answer;
}

}  // namespace

int CUiDesktop::MessageBox(void* parent, const char* text, const char* title, uint32_t style) {
  // UiRun also gives 0 when the request throws, so the check of UiAvailable() below keeps that
  // case from being reported as a missing display.
  const int answer = UiRun([&] { return ShowBox(parent, text, title, style); }, 0);
  // Nobody saw it: said where a user of the command line reads, answered
  // as not shown all the same.
  if (answer == 0 && !UiAvailable()) platform::CHeadlessUi(stderr).MessageBox(parent, text, title, style);
  return answer;
}

void UiReportNoDisplay() {
  const std::string program(platform::FileNameOf(platform::ProgramFilePath()));
  std::fprintf(stderr, "%s: %s\n", program.c_str(), LanguageText(UiText::kNoDisplay).c_str());
  std::fflush(stderr);
}

void UiInstallDesktopBackend() {
  // Static, because UiInstall gets its address and the object must outlive this call.
  static CUiDesktop desktop;
  platform::UiInstall(&desktop);
  UiInstallAccessibleNames();
}
