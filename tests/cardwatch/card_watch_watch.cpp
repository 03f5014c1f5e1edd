// The card tool's main dialog with its card-event thread, over the test
// module, watched from outside: whenever what the tree shows of its readers
// changes a line
//
//   shown <monotonic ms> <presence of each reader node, 1 with a card>
//
// goes to standard output. It runs until its standard input closes or the
// program ends.
//
//   cardwatch_watch
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/image_strip.h"
#include "platform/clock.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  cardwatch::CCardWatchOptions options;
  options.search = cardwatch::CModuleSearch{QIRO_TEST_MODULE, "", {}};
  options.settings = cardwatch::CardWatchSettings{false, cardwatch::kDefaultPolicy};
  options.onEnd = [](int status) { QCoreApplication::exit(status); };
  cardwatch::CCardWatchDlg dialog(std::move(options));
  dialog.show();
  const QImage withCard = cardwatch::ImageList()[cardwatch::kImageReaderWithCard].pixmap(16).toImage();
  QTimer watch;
  std::string last;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    std::string state;
    for (int i = 0; i < dialog.tree()->topLevelItemCount(); ++i)
      state += dialog.tree()->topLevelItem(i)->icon(0).pixmap(16).toImage() == withCard ? '1' : '0';
    if (state == last) return;
    last = state;
    std::printf("shown %lld %s\n", static_cast<long long>(platform::MonotonicMilliseconds()), state.c_str());
    std::fflush(stdout);
  });
  watch.start(20);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QCoreApplication::exit(0);
  });
  return application.exec();
}
