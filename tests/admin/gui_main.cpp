// The main of the administration program's window tests: Qt's offscreen
// platform and a QApplication of their own, as the program has one.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "main/ui/ui_desktop.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  UiInstallDesktopBackend();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
