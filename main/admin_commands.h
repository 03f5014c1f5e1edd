// The administration entry: the command text of the host program (or of an
// in-process caller) matched against two tables of command words; the
// commands of the second table run with the PKCS #11 module initialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSecretText;

extern "C" int EntryAdmin(void* window, void* instance, const char* commandLine, int show);
// 1 when the command text matches a word of either table (AdminFindCommand),
// else 0: the host program answers any other text with its usage.
extern "C" int EntryAdminKnows(const char* commandLine);

struct AdminCommand {
  const char* word;
  // Characters compared without regard to case; 0: the whole command text
  // must equal the word.
  size_t compared;
  // Where the handler's argument starts in the command text.
  size_t argumentAt;
  // Gets the argument and the whole command text.
  int (*handler)(const char* argument, const char* commandLine);
};

// The row that the command text matches in the first table (no PKCS #11)
// or the second; null when none does.
const AdminCommand* AdminFindCommand(const char* commandLine, bool second);

// The command text for the trace: the values of the options that carry a
// PIN or password (-p, -password, -sopin, -puk) and the PIN of
// "-signlibrary" left out.
std::string AdminMaskSecrets(const char* commandLine);

// Each secret option given as "-" takes its value from standard input, one
// line each in the order they stand (read without echo from a terminal);
// the value goes into the text in double quotes; a missing line gives an
// empty value. False when a value cannot be quoted (it holds a double
// quote); resolved then holds the text as it was.
bool AdminReadSecrets(const char* commandLine, CSecretText* resolved);

// Whether the path names one of the suite's own temporary files: a regular
// file of this user, not a link, directly in the private temporary folder,
// its name beginning with "~" and the prefix.
bool AdminIsOwnTempFile(const char* path);

// The decimal number at the start of the text (0 when there is none).
uint32_t AdminSlotNumber(const char* text);

// A file-name argument without the double quotes around it.
std::string AdminUnquote(const char* argument);

// Test seams. The runner is called in place of a row's handler (with the
// wrapper brackets still around second-table rows); the opener in place of
// opening documents with the desktop. Null puts the real ones back.
using AdminRunner = int (*)(const AdminCommand& command, const char* argument, const char* commandLine);
void AdminSetRunnerForTest(AdminRunner runner);
using AdminOpener = bool (*)(const char* path, bool wait);
void AdminSetOpenerForTest(AdminOpener opener);
