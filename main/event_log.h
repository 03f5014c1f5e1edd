// The event log: failed PIN entries that the PKCS #11 module reports
// through "-eventlog <code> <program> <serial> ["text"]", written to the
// system log with the message text of the current language. The main
// library is the event source; setup registers it in the registry.
#pragma once

#include <cstdint>
#include <string>

// Creates or deletes the event source's key (HKLM
// SYSTEM\CurrentControlSet\Services\EventLog\Application\<product>) with
// EventMessageFile (the installed main library) and TypesSupported 1.
bool EventLogRegister(bool doRegister);

// The command's text read as code, program, serial and an optional quoted
// free text. A quoted program name is one word; a serial ending in a
// single quotation mark, with no mark before it, is the serial as it
// stands. report is false when nothing follows the code.
struct EventLogCommandParts {
  bool report = false;
  int32_t code = 0;
  std::string program;
  std::string serial;
  bool hasText = false;
  std::string text;
};
EventLogCommandParts EventLogParseCommand(const char* text);

// Parses the text and reports it.
void EventLogCommand(const char* text);

// The event of a return code: not found for codes outside the table.
struct EventLogEvent {
  bool found = false;
  bool error = false;  // else information
  uint32_t eventId = 0;
  std::string message;  // the message lines with the strings put in
};
// program, serial and text: null when not given; the strings given are
// numbered in this order without gaps.
EventLogEvent EventLogFormat(int32_t code, const char* program, const char* serial, const char* text);

// Writes the event to the system log: the product name as tag, severity
// error or information, the message lines, then "EVENT_ID=0x%08X" and the
// calling user ("USER=<name>") on a last line.
void EventLogReport(int32_t code, const char* program, const char* serial, const char* text);

// The calling user's name, which stands for the security identifier of
// the event; empty (traced) when it cannot be found.
std::string EventLogGetUserSid();
