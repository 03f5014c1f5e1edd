// The suite's operating-system chores: command-line options, starting the
// suite's programs, the taskbar channel, whole files, finding and removing
// files, shortcuts, the branding commands and the temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- command line and processes ----

// True when the option occurs as a word of the line (at its start or after a
// blank, outside double quotes); the value follows after any blanks and runs
// to the next blank, or from a double quote to the next one (quotes
// dropped). At most size - 1 bytes are copied; the buffer is emptied when
// the option is missing. The first occurrence counts.
bool HelperGetOption(const char* commandLine, const char* option, char* value, size_t size);

// The full path of a sibling file: the own folder, else the install folder;
// empty when neither holds it or the name is not a plain file name.
std::string HelperSiblingPath(const char* fileName);
// Every folder's copy, in that order: for a caller that goes on to the
// install folder's when the own folder's cannot be used.
std::vector<std::string> HelperSiblingPaths(const char* fileName);
bool HelperSiblingExists(const char* fileName);
// Loads a sibling library by its absolute path (own folder, then install
// folder); the path loaded goes into path (kOSPathSize bytes) when given.
void* HelperLoadLibrary(const char* fileName, char* path);

// new process: starts the own program, or the administration program for
// the commands that belong to it, or the host program, with the command's
// words as its arguments. In process: the host's command runner.
bool HelperStartMyself(const char* command, bool newProcess);
bool HelperStartAdmin(const char* command);
// Opens the file with its associated program. With the wait flag it waits
// for the opener to hand over; the file stays for the viewer (temporary files
// go with HelperDeleteTempFiles).
bool HelperOpenDocument(const char* path, bool wait);

// Posts the command (0 means 9, refresh) with the parameter to the taskbar
// process; false when there is none. A taskbar that takes no more for now
// is waited for a bounded time (platform::kTaskbarPostWaitMs), then the
// command is given up and traced.
bool HelperPostTaskbarCommand(uint32_t code, uint32_t parameter = 0);
// True when the taskbar process listens; its channel path into channel.
bool FindTaskbarWindow(std::string* channel);
// The product name into a buffer of 64 bytes.
void ServiceGetName(char* buffer);

bool HelperIsAdministrator();
// The system reports itself as NT 5.1: the branches of that era are taken.
bool HelperIsWinNtAtLeast(int major, int minor);
// "OK" with the flag; else the text of errno, or "0x%.8X, %d" for none. The
// text lives in a per-thread buffer.
const char* HelperGetLastErrorText(bool noError);

// ---- files ----

inline constexpr size_t kHelperPathSize = 260;

// The whole file; 0 and an empty buffer when it cannot be read.
size_t HelperReadFile(std::vector<uint8_t>* buffer, const char* path);
bool HelperWriteFile(const void* data, size_t length, const char* path);
void HelperCreateEmptyFile(const char* path);
bool HelperFileExists(const char* path);
uint64_t HelperGetFileSize(const char* path);

using HelperList = std::vector<std::string>;
// Full paths of the folder's entries matching the pattern, added to the list.
int HelperFindFiles(const char* folder, const char* pattern, HelperList* list);
const char* HelperListAdd(HelperList* list, const char* text);
size_t HelperListCount(const HelperList* list);
void HelperListFree(HelperList* list);

void HelperGetField(const char* text, char separator, int index, char* output, size_t size);
// The "-crlf" command: the file without CR bytes.
bool HelperRemoveCarriageReturns(const char* path);
// Creates the folders of every part of the path that ends with '/'.
bool HelperCreatePath(const char* path);
bool HelperDeletePath(const char* folder);

// Deleting and moving take effect at once here; nothing waits for a
// restart, so the deferred flag stays clear.
inline constexpr uint32_t kHelperMoveReplace = 1;
inline constexpr uint32_t kHelperMoveDelay = 4;
bool HelperDeleteFile(const char* path, bool* deferred);
bool HelperMoveFile(const char* source, const char* destination, uint32_t flags);
// Copies into the private temporary folder; path (kHelperPathSize bytes)
// becomes the copy's path.
bool HelperCopyToTemp(char* path);
// Appends ".0", ".1", ... until the name is free; path holds kHelperPathSize.
bool HelperMakeFreeName(char* path);
void HelperWipe(void* buffer, size_t length);
void HelperReverseBytes(void* buffer, size_t length);
// The format gets year, month, day, hour, minute, second (ints).
char* TimeFormatUtc(char* output, size_t size, const char* format, time_t time);

// ---- links and branding ----

bool HelperCreateShortcut(const char* target, const char* arguments, const char* iconPath, int iconIndex,
                          const char* linkPath);
bool HelperGetProgramsFolder(char* buffer);

bool HelperLoadBrand(const char* commandLine);
bool HelperExtractBrand();
bool HelperLoadConfigResource();
bool HelperExtractConfigResource(const char* outputPath);
void HelperDeleteTempFiles();

// The host program's path: the own file when that is a program, else its
// sibling; empty when there is none.
std::string HelperHostProgramPath();
