// The scripted hook of test builds: rules read from $VRN_TEST_UI_SCRIPT
// drive dialogs and answer message boxes, so that shell-level tests run the
// suite's commands without a person. Never linked into what ships.
//
//   script := rule (';' rule)*
//   rule   := ('dialog' (id | '*') | 'box' (text | '*')) ':' action (',' action)*
//   dialog actions: set <control> <text>, check <control> 0|1, click <control>,
//                   key enter|escape, close, png <name>
//   box actions:    png <name>, answer <id>
// The first rule that matches a dialog id (or a text inside the box's text)
// acts; its actions run in order.
#pragma once

#include <string>
#include <vector>

struct UiScriptAction {
  std::string verb;
  std::vector<std::string> arguments;
};

struct UiScriptRule {
  bool dialog = false;  // else a message box
  std::string match;    // "*" for any
  std::vector<UiScriptAction> actions;
};

// False, with the reason, for a script that does not follow the grammar.
bool UiScriptParse(const std::string& script, std::vector<UiScriptRule>* rules, std::string* error);

// Reads $VRN_TEST_UI_SCRIPT and installs the hooks its rules need; false
// (traced) when the variable is set but does not parse. Nothing is
// installed without the variable.
bool UiInstallScriptedHook();
