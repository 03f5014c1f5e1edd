// Helpers of the card tool's window tests: a Qt application on the
// offscreen platform, modal windows answered from their own loop, pictures
// in the build's test-artifacts folder, and a SoftHSM2 token behind the
// test module qirop11.so that pkcs11-tool reads through the same module.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cardwatch/app/card_watch_dlg.h"
#include "cardwatch/app/pin_dialogs.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace cwtest {

// Lets window tests drive the card tool's dialog and compare what it shows with what pkcs11-tool
// reads from the same token. The fixture's SetUp points the environment at files in a private
// folder and initialises the token there; child programs inherit those variables, so both sides
// see one token. Tests then fill it with Populate, build a dialog from Options and read its tree
// and lists through Children and Rows. Modal windows block their caller, so their answer has to be
// armed with WhenModal beforehand. TearDown puts the environment back.
inline constexpr const char* kPin = "1234";
inline constexpr const char* kPuk = "87654321";

// QApplication keeps references to argc and argv, so they are static and live as long as it does.
// The platform variable must be set before the constructor reads it. Later calls return the same
// object.
inline QApplication* EnsureApplication() {
  if (qApp != nullptr) return static_cast<QApplication*>(qApp);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "cardwatch-test";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

// Runs what once a modal window of the type is up, from that window's own
// loop (checked every 10 ms).
template <typename Window>
void WhenModal(std::function<void(Window*)> what) {
  // On the heap because the function returns before the window opens; call it before the code that
  // opens the window.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, what] {
    // The cast gives null when no modal window is up or it is of another type, and the timer
    // simply tries again.
    if (auto* window = dynamic_cast<Window*>(QApplication::activeModalWidget())) {
      // Stopped first, since the callback may run an event loop of its own in which the timer
      // would fire again. deleteLater, because this code runs inside the timer's own signal.
      timer->stop();
      timer->deleteLater();
      what(window);
    }
  });
  timer->start();
}

inline void Picture(QWidget* widget, const std::string& name) {
  const std::string folder = VRN_BINARY_DIR "/test-artifacts";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(folder + "/cardwatch-" + name + ".png")));
}

// Finds the field by object name, so 1002 looks for "id1002" at any depth; null when there is
// none.
inline QLineEdit* Edit(QWidget* window, int id) {
  return window->findChild<QLineEdit*>(QStringLiteral("id%1").arg(id));
}

// A separator at the end adds no empty part: "a\nb\n" gives two parts, "a\n\nb" three, and empty
// text none.
inline std::vector<std::string> SplitText(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, at)) parts.push_back(part);
  return parts;
}

inline std::string TrimText(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// A SoftHSM2 token "Qiro Kart" in a private SOFTHSM2_CONF, the test
// module's script, state and log in the test's folder.
class CardToolTest : public ::testing::Test {
 protected:
  // Without an application for tests whose program makes its own.
  explicit CardToolTest(bool application = true) : application_(application) {}
  void SetUp() override {
    if (application_) EnsureApplication();
    // Saved before the first setenv below. The value is copied, as getenv's pointer may not
    // survive a later change, and nullopt keeps "unset" apart from "empty".
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    std::filesystem::create_directories(tree_.Path("tokens"));
    // The token folder and this file must exist before softhsm2-util runs, which finds them
    // through SOFTHSM2_CONF.
    testsupport::WriteFile(tree_.Path("softhsm2.conf"),
                           "directories.tokendir = " + tree_.Path("tokens") +
                               "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", tree_.Path("softhsm2.conf").c_str(), 1);
    setenv("QIRO_SCRIPT", tree_.Path("script").c_str(), 1);
    setenv("QIRO_STATE", tree_.Path("state").c_str(), 1);
    setenv("QIRO_LOG", tree_.Path("log").c_str(), 1);
    unsetenv("QIRO_BACKEND");
    RunResult init = cwtest::Run({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "Qiro Kart",
                                  "--pin", kPin, "--so-pin", kPuk});
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    ASSERT_EQ(init.status, 0) << init.output;
    // SoftHSM2's next, uninitialised slot stands for a reader without a card.
    Script("absent 1\n");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void Script(const std::string& text) { testsupport::WriteFile(tree_.Path("script"), text); }
  // Counts log lines that begin with the name and a space, so "C_Sign" does not count a
  // "C_SignInit" line.
  int Calls(const std::string& function) {
    int calls = 0;
    for (const std::string& line : SplitText(testsupport::ReadFile(tree_.Path("log")), '\n')) {
      if (line.rfind(function + " ", 0) == 0) ++calls;
    }
    return calls;
  }

  // pkcs11-tool through the test module, or straight on SoftHSM2.
  RunResult Tool(std::vector<std::string> arguments, bool direct = false) {
    // Run uses execv without a PATH search, so the full program path goes in front of the caller's
    // arguments.
    arguments.insert(arguments.begin(), {"/usr/bin/pkcs11-tool", "--module",
                                         direct ? "/usr/lib/softhsm/libsofthsm2.so" : QIRO_TEST_MODULE});
    return cwtest::Run(arguments, {}, toolEnvironment_);
  }
  void Write(const std::string& file, const std::string& type, const std::string& label,
             const std::string& id) {
    // An empty label or id leaves its option out. The ASSERT below ends only this function, not
    // its caller.
    std::vector<std::string> arguments = {"--login", "--pin", kPin, "--write-object", file, "--type", type};
    if (!label.empty()) arguments.insert(arguments.end(), {"--label", label});
    if (!id.empty()) arguments.insert(arguments.end(), {"--id", id});
    RunResult written = Tool(arguments);
    ASSERT_EQ(written.status, 0) << written.output;
  }
  // A certificate with its key pair, a public data object and a secret key.
  void Populate() {
    MakeCertificate(tree_.root(), "ali", "keyUsage=digitalSignature,keyEncipherment");
    // The key files are converted to DER for pkcs11-tool; && makes either failure show in the
    // status.
    ASSERT_EQ(Shell("openssl pkey -in " + tree_.Path("ali.key") + " -outform DER -out " +
                    tree_.Path("key.der") + " && openssl pkey -in " + tree_.Path("ali.key") +
                    " -pubout -outform DER -out " + tree_.Path("pub.der"))
                  .status,
              0);
    testsupport::WriteFile(tree_.Path("data"), "merhaba");
    // The shared id 01 ties the certificate to its private and public key.
    Write(tree_.Path("ali.der"), "cert", "Ali Veli", "01");
    Write(tree_.Path("key.der"), "privkey", "Ali Veli", "01");
    Write(tree_.Path("pub.der"), "pubkey", "Ali Veli", "01");
    Write(tree_.Path("data"), "data", "notlar", "");
    RunResult key = Tool(
        {"--login", "--pin", kPin, "--keygen", "--key-type", "AES:16", "--label", "gizli", "--id", "05"});
    ASSERT_EQ(key.status, 0) << key.output;
  }
  // pkcs11-tool's objects of the first token, each its label, in order.
  std::vector<std::string> ToolLabels(bool login) {
    std::vector<std::string> arguments = {"-O"};
    if (login) arguments.insert(arguments.begin(), {"--login", "--pin", kPin});
    RunResult listed = Tool(arguments);
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> labels;
    for (const std::string& line : SplitText(listed.output, '\n')) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Object headings start in the first column and attributes are indented. Each heading adds
      // an empty label, so an object without one keeps its place.
      if (!line.empty() && !std::isspace(static_cast<unsigned char>(line[0])) &&
          lower.find("object") != std::string::npos) {
        labels.emplace_back();
      }
      const std::string trimmed = TrimText(line);
      if (trimmed.rfind("label:", 0) == 0 && !labels.empty()) {
        std::string label = TrimText(trimmed.substr(6));
        // Removes a surrounding quote pair, so 'notlar' becomes notlar; the size check leaves a
        // lone quote alone.
        if (label.size() >= 2 && label.front() == '\'' && label.back() == '\'')
          label = label.substr(1, label.size() - 2);
        labels.back() = label;
      }
    }
    return labels;
  }

  // pkcs11-tool's slots through the test module: description and whether a
  // token is in.
  std::vector<std::pair<std::string, bool>> ToolSlots() {
    const cwtest::RunResult listed = Tool({"-L"});
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::vector<std::pair<std::string, bool>> slotList;
    for (const std::string& line : cwtest::SplitText(listed.output, '\n')) {
      if (line.rfind("Slot ", 0) == 0) {
        // "Slot 0 (0x1a): Reader" gives "Reader". The slot counts as filled until an "(empty)"
        // line follows it.
        slotList.emplace_back(cwtest::TrimText(line.substr(line.find("): ") + 3)), true);
      } else if (cwtest::TrimText(line) == "(empty)" && !slotList.empty()) {
        slotList.back().second = false;
      }
    }
    return slotList;
  }
  cardwatch::CCardWatchOptions Options(bool administrator) {
    cardwatch::CCardWatchOptions options;
    options.search = cardwatch::CModuleSearch{QIRO_TEST_MODULE, "", {}};
    options.settings = cardwatch::CardWatchSettings{administrator, cardwatch::kDefaultPolicy};
    options.pollReaders = false;
    // Captures the fixture, so the dialog must not outlive it.
    options.onEnd = [this](int status) { ended_ = status; };
    return options;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  static std::vector<std::string> Children(QTreeWidgetItem* node) {
    std::vector<std::string> texts;
    for (int i = 0; i < node->childCount(); ++i) texts.push_back(node->child(i)->text(0).toStdString());
    return texts;
  }
  static std::vector<std::pair<std::string, std::string>> Rows(QTreeWidget* list) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      rows.emplace_back(list->topLevelItem(i)->text(0).toStdString(),
                        list->topLevelItem(i)->text(1).toStdString());
    return rows;
  }
  // Logs in through the login dialog with the PIN.
  static void Login(cardwatch::CCardWatchDlg& dialog, const std::string& pin) {
    // Armed before OnCommand, which brings up the login dialog. The PIN is captured by value
    // because the callback runs later.
    WhenModal<cardwatch::CLoginDlg>([pin](cardwatch::CLoginDlg* login) {
      Edit(login, 1002)->setText(QString::fromStdString(pin));
      login->accept();
    });
    dialog.OnCommand(cardwatch::kCmdLogin);
  }

  // A variable that SetUp changes must be listed here, or TearDown will not restore it.
  static constexpr const char* kVariables[] = {"SOFTHSM2_CONF", "QIRO_SCRIPT", "QIRO_STATE", "QIRO_LOG",
                                               "QIRO_BACKEND"};
  testsupport::TempTree tree_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // Stays -1 until the dialog's onEnd reports a status.
  int ended_ = -1;
  bool application_;
  // What pkcs11-tool runs with besides the test's own environment.
  std::map<std::string, std::string> toolEnvironment_;
};

}  // namespace cwtest
