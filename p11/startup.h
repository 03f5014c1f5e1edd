// What the module does around the PKCS #11 calls: the card serial and the
// report of failed logins to the host program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

// The serial of the card in the slot (the data object "Card Serial Number"),
// grouped, into buffer. CKR_DEVICE_ERROR when there is none;
// CKR_BUFFER_TOO_SMALL unless the value is shorter than four fifths of size.
// Only letters, digits and blanks are kept, so the text is safe to pass on.
CK_RV Pkcs11GetCardSerial(CK_SLOT_ID slot, char* buffer, size_t size);

// In place: 19 characters become 4-4-3-4-4, any other text longer than 4
// gets a blank after every 4 characters. text holds room for the blanks
// (size bytes with its NUL).
void Pkcs11GroupSerial(char* text, size_t size);

// The host program's arguments for a failed login: "-eventlog", the result
// in decimal, the calling program's file name and the grouped serial.
std::vector<std::string> Pkcs11LoginFailureArguments(CK_RV result, const std::string& program,
                                                     const std::string& serial);

// Starts the host program beside the module with the failure's arguments;
// no waiting, failures only traced.
void Pkcs11ReportLoginFailure(CK_SLOT_ID slot, CK_RV result);

// Once per boot (always for root): deletes the suite's temporary files and
// writes [Pkcs11] LastReset. config is the open configuration.
class CConfig;
void Pkcs11ResetTempFiles(CConfig& config);
// The once-per-boot rule: the system account always; others unless the last
// reset lies within this boot.
bool Pkcs11TempResetDue(bool system, int64_t now, int64_t lastReset, int64_t uptime);
// Deletes the regular files of this user whose names start with the suite's
// temporary prefix in the folder; links and other users' files stay.
void Pkcs11DeleteTempFiles(const std::string& folder);
// The boot time (seconds since 1970) the reset compares against; 0: the
// system's.
void Pkcs11SetBootTimeForTest(int64_t bootSeconds);

// Polls whether the smart-card service answers, up to count times, one
// second apart.
void Pkcs11WaitForService(int count);
inline constexpr int kServicePauseMilliseconds = 999;
// The pause between two polls; null: the real one.
void Pkcs11SetServicePauseForTest(void (*pause)(int milliseconds));

// The wait's count from the configuration: [Smart Card Reader] Detect, then
// [PCSC] Enable, then [Pkcs11] WaitForSmartCardService (10), each read only
// while the count is above 0.
int Pkcs11ServiceWaitCount(CConfig& config);
