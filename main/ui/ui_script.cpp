/*
 * Parses a test script into rules and installs hooks that carry them out. Rules are split at
 * semicolons and their actions at commas before anything else is read, so neither character can be
 * part of a text. Each action is checked against a table of verbs while parsing, which lets the
 * hooks index its arguments without checking again. Both hooks hold their own copy of the rules
 * and act on the first one that matches.
 */
#include "main/ui/ui_script.h"

#include <Qt>
#include <cstdlib>
#include <sstream>

#include "common/base/trace.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"

namespace {

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parts are trimmed and blank ones dropped, so "a; ;b;" gives "a" and "b", and a separator at the
// end does no harm.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!Trim(part).empty()) parts.push_back(Trim(part));
  }
  return parts;
}

struct Verb {
  const char* name;
  bool dialog;
  size_t arguments;  // at least; "set" takes the rest of the action as its text
};

// A verb is found by name and kind together, which is why "png" has a row for dialogs and one for
// boxes.
constexpr Verb kVerbs[] = {
    {"set", true, 2},   {"check", true, 2}, {"click", true, 1}, {"key", true, 1},
    {"close", true, 0}, {"png", true, 1},   {"png", false, 1},  {"answer", false, 1},
};

bool ParseAction(const std::string& text, bool dialog, UiScriptAction* action, std::string* error) {
  std::istringstream in(text);
  in >> action->verb;
  for (const Verb& verb : kVerbs) {
    if (action->verb != verb.name || verb.dialog != dialog) continue;
    std::string word;
    for (size_t i = 0; i < verb.arguments && in >> word; ++i) action->arguments.push_back(word);
    std::string rest;
    std::getline(in, rest);
    if (!Trim(rest).empty()) {
      if (action->verb != "set") {
        *error = "too many arguments in '" + text + "'";
        return false;
      }
      // For "set 12 two words" the loop reads "12" and "two", and the rest makes the last argument
      // "two words". A rest exists only if both words were read, so back() has an element.
      action->arguments.back() += " " + Trim(rest);
    }
    if (action->arguments.size() != verb.arguments) {
      *error = "missing argument in '" + text + "'";
      return false;
    }
    return true;
  }
  *error = "unknown action '" + text + "'";
  return false;
}

// The pointer returned points into the rules given. A dialog id must match whole, so "10" does not
// match 100, while a box rule matches any part of the text. A "*" hides all later rules of its
// kind.
const UiScriptRule* FindRule(const std::vector<UiScriptRule>& rules, bool dialog,
                             const std::string& subject) {
  for (const UiScriptRule& rule : rules) {
    if (rule.dialog != dialog) continue;
    if (rule.match == "*") return &rule;
    if (dialog ? rule.match == subject : subject.find(rule.match) != std::string::npos) return &rule;
  }
  return nullptr;
}

int AnswerBox(const std::vector<UiScriptRule>& rules, CMessageBoxProbe& box) {
  const UiScriptRule* rule = FindRule(rules, false, box.Text());
  if (rule == nullptr) return 0;
  int answer = 0;
  for (const UiScriptAction& action : rule->actions) {
    if (action.verb == "png") box.Grab(action.arguments[0]);
    // The last "answer" wins. Text that is no number gives 0, which leaves the box to the user.
    if (action.verb == "answer") answer = std::atoi(action.arguments[0].c_str());
  }
  return answer;
}

uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

void ActOnDialog(const std::vector<UiScriptRule>& rules, CDialogProbe& dialog) {
  // The hook is also called after timer ticks; without this check the actions would be repeated on
  // each one.
  if (dialog.Event() != DialogEvent::kShown) return;
  const UiScriptRule* rule = FindRule(rules, true, std::to_string(dialog.Id()));
  if (rule == nullptr) return;
  for (const UiScriptAction& action : rule->actions) {
    const auto& arguments = action.arguments;
    if (action.verb == "set") {
      dialog.SetText(Number(arguments[0]), arguments[1]);
    } else if (action.verb == "check") {
      dialog.Check(Number(arguments[0]), arguments[1] != "0");
    } else if (action.verb == "click") {
      dialog.Click(Number(arguments[0]));
    } else if (action.verb == "key") {
      // Parsing does not check the key's name: any word other than "escape" presses Return.
      dialog.Key(arguments[0] == "escape" ? Qt::Key_Escape : Qt::Key_Return);
    } else if (action.verb == "close") {
      dialog.Close();
    } else if (action.verb == "png") {
      dialog.Grab(arguments[0]);
    }
  }
}

}  // namespace

// Rules read before a failing one stay in the output, so they count only when the result is true.
bool UiScriptParse(const std::string& script, std::vector<UiScriptRule>* rules, std::string* error) {
  rules->clear();
  for (const std::string& text : Split(script, ';')) {
    // The first colon ends the head: "box Delete file: answer 6" gives the kind "box" and the
    // match "Delete file". Later colons belong to the actions.
    size_t colon = text.find(':');
    std::istringstream head(text.substr(0, colon));
    std::string kind, match;
    head >> kind;
    std::getline(head, match);
    UiScriptRule rule;
    rule.dialog = kind == "dialog";
    rule.match = Trim(match);
    // The missing colon must be caught before the actions are cut out below, since npos + 1 wraps
    // to 0 and would take the whole rule as actions.
    if (colon == std::string::npos || (kind != "dialog" && kind != "box") || rule.match.empty()) {
      *error = "not a rule: '" + text + "'";
      return false;
    }
    for (const std::string& action : Split(text.substr(colon + 1), ',')) {
      rule.actions.emplace_back();
      if (!ParseAction(action, rule.dialog, &rule.actions.back(), error)) return false;
    }
    rules->push_back(std::move(rule));
  }
  return true;
}

bool UiInstallScriptedHook() {
  const char* script = std::getenv("VRN_TEST_UI_SCRIPT");
  if (script == nullptr) return true;
  std::vector<UiScriptRule> rules;
  std::string error;
  if (!UiScriptParse(script, &rules, &error)) {
    Trace("Dialog - Failed to read the test script: %s", error.c_str());
    return false;
  }
  UiSetMessageBoxHook([rules](CMessageBoxProbe& box) { return AnswerBox(rules, box); });
  UiSetDialogHook([rules](CDialogProbe& dialog) { ActOnDialog(rules, dialog); });
  return true;
}
