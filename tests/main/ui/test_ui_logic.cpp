// The UI framework's decisions as plain functions, without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/ui/display_probe.h"
#include "main/ui/message_box_model.h"
#include "main/ui/ui_script.h"
#include "platform/ui.h"

namespace {

using Names = std::vector<std::string>;

TEST(DisplayProbeTest, CandidatesComeFromTheVariablesInOrder) {
  const struct {
    DisplayEnvironment environment;
    Names candidates;
  } cases[] = {
      {{"", "", "", ""}, {}},
      {{"", ":0", "", ""}, {"xcb"}},
      {{"", "", "wayland-0", "/run/user/1"}, {"wayland"}},
      {{"", ":1", "wayland-1", "/run/user/1"}, {"wayland", "xcb"}},
      {{"offscreen", ":0", "", ""}, {"offscreen"}},
      {{"wayland;xcb:nograb", "", "", ""}, {"wayland", "xcb:nograb"}},
      {{";;offscreen;", "", "", ""}, {"offscreen"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayCandidates(c.environment), c.candidates)
        << c.environment.qpaPlatform << c.environment.display;
  }
}

TEST(DisplayProbeTest, TheFirstPlatformThatConnectsWinsWithItsOptions) {
  Names asked;
  auto onlyXcb = [&](const std::string& name, const DisplayEnvironment&) {
    asked.push_back(name);
    return name == "xcb";
  };
  EXPECT_EQ(DisplayProbe({"wayland;xcb:nograb", "", "", ""}, onlyXcb), "xcb:nograb");
  EXPECT_EQ(asked, (Names{"wayland", "xcb"}));
  EXPECT_EQ(DisplayProbe({"", "", "", ""}, onlyXcb), "");
  EXPECT_EQ(DisplayProbe({"", "", "wayland-0", "/tmp"}, onlyXcb), "");
}

TEST(DisplayProbeTest, RealCheckRefusesWhatCannotConnect) {
  // No X server listens on display 99 of a socket folder that does not exist,
  // nor a Wayland compositor there; an unknown plugin is not installed.
  DisplayEnvironment nowhere{"", ":99", "no-such-wayland", "/nonexistent"};
  EXPECT_FALSE(DisplayCanConnect("xcb", nowhere));
  EXPECT_FALSE(DisplayCanConnect("wayland", nowhere));
  EXPECT_FALSE(DisplayCanConnect("no-such-platform", nowhere));
  EXPECT_FALSE(DisplayCanConnect("", nowhere));
  EXPECT_TRUE(DisplayCanConnect("offscreen", nowhere));
}

TEST(MessageBoxLayoutTest, StylesGiveTheirButtonsDefaultsEscapeAndIcon) {
  const struct {
    uint32_t style;
    std::vector<int> buttons;
    int defaultButton, escapeButton;
    MessageBoxIcon icon;
  } cases[] = {
      {MB_OK, {IDOK}, IDOK, IDOK, MessageBoxIcon::kNone},
      {MB_OKCANCEL | MB_ICONQUESTION, {IDOK, IDCANCEL}, IDOK, IDCANCEL, MessageBoxIcon::kQuestion},
      {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL, IDCANCEL, MessageBoxIcon::kNone},
      {MB_ABORTRETRYIGNORE | MB_ICONERROR, {IDABORT, IDRETRY, IDIGNORE}, IDABORT, 0, MessageBoxIcon::kError},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, IDCANCEL, IDCANCEL, MessageBoxIcon::kNone},
      {MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2, {IDYES, IDNO}, IDNO, 0, MessageBoxIcon::kWarning},
      {MB_RETRYCANCEL | MB_ICONINFORMATION,
       {IDRETRY, IDCANCEL},
       IDRETRY,
       IDCANCEL,
       MessageBoxIcon::kInformation},
      // Unknown kinds and icons fall back to a plain OK box.
      {0xE | 0xE0, {IDOK}, IDOK, IDOK, MessageBoxIcon::kNone},
  };
  for (const auto& c : cases) {
    MessageBoxLayout layout = MessageBoxLayoutOf(c.style);
    EXPECT_EQ(std::vector<int>(layout.buttons, layout.buttons + layout.count), c.buttons)
        << std::hex << c.style;
    EXPECT_EQ(layout.defaultButton, c.defaultButton) << std::hex << c.style;
    EXPECT_EQ(layout.escapeButton, c.escapeButton) << std::hex << c.style;
    EXPECT_EQ(layout.icon, c.icon) << std::hex << c.style;
  }
}

TEST(UiScriptTest, RulesAndActionsAreRead) {
  std::vector<UiScriptRule> rules;
  std::string error;
  ASSERT_TRUE(
      UiScriptParse("dialog 203: set 446 my secret pin, check 378 1, png enter-pin, click 1;"
                    " box Password: png wrong-pin, answer 1; box *: answer 2",
                    &rules, &error))
      << error;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_TRUE(rules[0].dialog);
  EXPECT_EQ(rules[0].match, "203");
  ASSERT_EQ(rules[0].actions.size(), 4u);
  EXPECT_EQ(rules[0].actions[0].verb, "set");
  EXPECT_EQ(rules[0].actions[0].arguments, (std::vector<std::string>{"446", "my secret pin"}));
  EXPECT_EQ(rules[0].actions[3].arguments, (std::vector<std::string>{"1"}));
  EXPECT_FALSE(rules[1].dialog);
  EXPECT_EQ(rules[1].match, "Password");
  EXPECT_EQ(rules[2].match, "*");
  EXPECT_EQ(rules[2].actions[0].arguments, (std::vector<std::string>{"2"}));
}

TEST(UiScriptTest, MalformedScriptsAreRefusedWithTheReason) {
  const struct {
    const char* script;
    const char* reason;
  } cases[] = {
      {"dialog 203 click 1", "not a rule"},
      {"window 1: click 1", "not a rule"},
      {"dialog : click 1", "not a rule"},
      {"dialog 1: press 1", "unknown action"},
      {"box *: click 1", "unknown action"},
      {"dialog 1: click", "missing argument"},
      {"dialog 1: click 1 2", "too many arguments"},
  };
  for (const auto& c : cases) {
    std::vector<UiScriptRule> rules;
    std::string error;
    EXPECT_FALSE(UiScriptParse(c.script, &rules, &error)) << c.script;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.script << ": " << error;
  }
}

}  // namespace
