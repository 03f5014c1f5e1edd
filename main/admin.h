// The main library's settings record, re-read at every entry, and the
// library's start-up when it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

class CConfig;

// Read by the dialogs, the certificate mover, the taskbar process and
// browser session control. A boolean read as "= 1" is true for the value 1
// only; a missing value gives the default.
struct AdminSettingsRecord {
  bool initChangePin = false;     // [CSP] InitChangePin = 1, default true
  bool movingDisabled = false;    // [CSP] Enable is not 1, default false
  bool disableNonRep = false;     // [CSP] DisableNonRep = 1, default true
  bool keepCertificates = false;  // [CSP] KeepCertificates = 1, default false
  uint32_t taskbarMenuMode = 0;   // [Admin Utility] TaskbarMenuMode, default 0xFFFF
  bool overWrite = false;         // [CSP] OverWrite = 1, default true
  bool taskbarIcon = false;       // [Admin Utility] TaskbarIcon = 1, default true
  char helpLink[256] = {};        // [Links] Help, at most 255 characters
  bool netControlEnable = false;  // [NetControl] Enable = 1, default true
  bool netControlAsk = false;     // [NetControl] Ask = 1, default true
  bool dialogAdvanced = false;    // [Dialog] Advanced = 1, default false
  int32_t checkCardExpire = 0;    // [Admin Utility] CheckCardExpire, default 0
};

// The record with the defaults filled in and the values of the open
// configuration read over them.
AdminSettingsRecord AdminReadSettings(CConfig& config);

// A copy of the process's record: all zero until a configuration was read.
AdminSettingsRecord AdminSettings();

// Brand, trace file ([Trace] admin, else [Trace] File), language selection
// forgotten, and the settings record read again; a configuration that
// cannot be opened leaves the record as it was.
void AdminInitialize();

// The library's start-up, once at load: the settings, the default machine
// configuration when there is none and the library is installed, the load
// traces, and [Admin Utility] LoadMyself.
void AdminLoad();

// Back to the state before any configuration was read (tests).
void AdminResetForTest();
