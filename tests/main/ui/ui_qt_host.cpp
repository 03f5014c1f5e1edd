// A host with its own Qt application (a QApplication, or with "core" a
// QCoreApplication) that loads a library with dialogs: ui_qt_host LIBRARY
// TRACE [core]. It asks for a box and a dialog from its own thread and from
// a worker, then checks that its event loop still runs after they closed.
#include <dlfcn.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool core = argc > 3 && std::strcmp(argv[3], "core") == 0;
  std::unique_ptr<QCoreApplication> app;
  if (core) {
    app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    app = std::make_unique<QApplication>(argc, argv);
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto setup = reinterpret_cast<int (*)(const char*)>(dlsym(library, "UiTestSetup"));
  auto box = reinterpret_cast<int (*)(const char*)>(dlsym(library, "UiTestMessageBox"));
  auto dialog = reinterpret_cast<int (*)()>(dlsym(library, "UiTestDialog"));
  if (setup == nullptr || box == nullptr || dialog == nullptr || setup(argv[2]) != 0) return 2;
  std::atomic<int> fromWorker{-1}, dialogFromWorker{-1};
  std::thread worker;
  QTimer::singleShot(0, [&] {
    int answer = box("Asked on the host's thread");
    std::printf("inline %d %d\n", answer, dialog());
    std::fflush(stdout);
    worker = std::thread([&] {
      dialogFromWorker = dialog();
      fromWorker = box("Asked by a worker of the host");
    });
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (fromWorker.load() < 0) return;
    poll.stop();
    worker.join();
    std::printf("worker %d %d\n", fromWorker.load(), dialogFromWorker.load());
    // The loop must still run some time after the last box closed.
    QTimer::singleShot(200, [&] {
      std::printf("loop alive\n");
      std::fflush(stdout);
      app->exit(0);
    });
  });
  poll.start(10);
  return app->exec();
}
