// Browser session control: the browsers that signed an SSL client
// authentication with a slot's token are ended when that token goes. The
// PKCS #11 module records the processes per slot in the user's [SSL
// Sessions]; the certificate mover clears the records when it starts and
// hands every slot whose token went to NetControlStopSlot. Trace word
// "NetControl".
#pragma once

#include <sys/types.h>

#include <string>

#include "common/pkcs11/pkcs11_api.h"

// The programs ended when [NetControl] Applications is missing or empty.
inline constexpr const char* kNetControlDefaultApplications =
    "firefox;firefox-esr;firefox-bin;chromium;chrome;google-chrome;opera;seamonkey;epiphany";
// SIGTERM first; SIGKILL when the process is still there after this.
inline constexpr int kNetControlGraceMs = 3000;

// Every listed slot's record emptied (at most 100 slots).
void NetControlStart();
// Ends the processes recorded for the slot (-1: every slot) and empties
// the record.
void NetControlStopSlot(CK_SLOT_ID slot);
// The items of a list that end with ";", each handled.
void NetControlStopList(const char* list);
// Whether the process is one to end: a process of this user other than
// this one and init, whose program's file name is one of the list's
// (whole names, without regard to case). path: its program.
bool NetControlShouldStop(pid_t pid, std::string* path);
// Ask on: the question with its remember box; 5 and 6 keep the answer for
// the rest of the process (6 switches session control off).
bool NetControlAsk(const std::string& path);
bool NetControlGetProcessFile(pid_t pid, std::string* path);

// Whether a program's file name is one of the ';'-separated list.
bool NetControlListHas(const std::string& list, const std::string& fileName);

// Forgets the answers remembered in this process (tests).
void NetControlResetForTest();

// Fills the session-control entries of the hooks.
void NetControlInstallHooks();
