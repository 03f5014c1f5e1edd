// The administration program's main window as vrnxadm builds it, over the
// real main library and module in a private tree, watched from outside:
// whenever the token view's page changes a line
//
//   shown <monotonic ms> <mode> <slot> heap=<bytes in use>
//
// goes to standard output (mode 5: a token page, 0: nothing; the heap as
// mallinfo2 counts it). It runs until its standard input closes.
//
//   vrnxadm_watch MAIN_LIBRARY MODULE SLOT [TRACE]
//
// With TRACE the main library and the module trace into that file.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/xadmin.h"
#include "main/ui/ui_desktop.h"
#include "platform/clock.h"
#include "tests/support/support.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: vrnxadm_watch MAIN_LIBRARY MODULE SLOT [TRACE]\n");
    return 2;
  }
  testsupport::TempTree tree;
  const std::string install = tree.Path("install/");
  std::filesystem::create_directories(install);
  std::filesystem::create_symlink(argv[1], install + "vrn.so");
  std::filesystem::create_symlink(argv[2], install + "vrnp11.so");
  const std::string trace = argc == 5 ? std::string("[Trace]\nFile=") + argv[4] + "\nadmin=" + argv[4] +
                                            "\npkcs11=" + argv[4] + "\n"
                                      : "";
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + install +
                                         "\n[Language]\nCurrent=English (United States)\n"
                                         "[Smart Card Reader]\nDetect=1\n" +
                                         trace);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  UiInstallDesktopBackend();
  CAdminApp app;
  app.LoadSizes();
  app.Initialize();
  app.SetAdminSlot(std::atoi(argv[3]));
  CAdminView* view = nullptr;
  AdminParts parts;
  parts.makeList = [&app](QWidget* parent) -> QWidget* { return new CAdminList(app, parent); };
  parts.makeView = [&app, &view](QWidget* parent) -> QWidget* { return view = new CAdminView(app, parent); };
  int result = 0;
  {
    CAdminMain frame(app, parts);
    frame.show();
    app.SetMainWindow(&frame);
    app.SetParentWnd(reinterpret_cast<WindowHandle>(static_cast<QWidget*>(&frame)));

    QTimer watch;
    std::string last;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (view == nullptr) return;
      const std::string state = std::to_string(view->Mode()) + " " + std::to_string(view->CurrentSlot());
      if (state == last) return;
      last = state;
      std::printf("shown %lld %s heap=%zu\n", static_cast<long long>(platform::MonotonicMilliseconds()), state.c_str(), mallinfo2().uordblks);
      std::fflush(stdout);
    });
    watch.start(20);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) application.quit();
    });
    result = application.exec();
    app.SetMainWindow(nullptr);
    app.SetParentWnd(0);
  }
  return result;
}
