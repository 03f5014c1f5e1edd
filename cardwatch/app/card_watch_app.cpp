#include "cardwatch/app/card_watch_app.h"

#include <QApplication>
#include <optional>

#include "cardwatch/app/message_boxes.h"

namespace cardwatch {

int CCardWatchApp::Run(int argc, char** argv, CCardWatchOptions options) {
  // A host that has its application already (a test) keeps it.
  std::optional<QApplication> application;
  if (qApp == nullptr) application.emplace(argc, argv);
  // The window's close box ends the program through the dialog, not Qt.
  QApplication::setQuitOnLastWindowClosed(false);
  CQtMessageBoxes boxes;
  platform::CUi* previous = &platform::Ui();
  const bool ownBoxes = dynamic_cast<platform::CHeadlessUi*>(previous) != nullptr;
  if (ownBoxes) platform::UiInstall(&boxes);
  int status = 1;
  {
    CCardWatchDlg dialog(std::move(options));
    if (dialog.ExitStatus() < 0) {
      dialog.show();
      status = QApplication::exec();
    }
    if (dialog.ExitStatus() >= 0) status = dialog.ExitStatus();
  }
  if (ownBoxes) platform::UiInstall(nullptr);
  return status;
}

}  // namespace cardwatch
