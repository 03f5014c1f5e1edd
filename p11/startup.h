// What the module does around the PKCS #11 calls: the card serial and the
// report of failed logins to the host program.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/pkcs11.h"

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
