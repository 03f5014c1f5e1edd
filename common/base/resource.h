// Resources of the suite's binaries and of other files (the branding module,
// a program being rebranded): lookup, update, and the version record.
// A module is a resource archive; null stands for the own binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/resources.h"

using platform::CResourceArchive;

// The resource in the neutral language, else in any language.
bool HelperFindResource(const CResourceArchive* module, uint16_t type, uint32_t id,
                        std::span<const uint8_t>* data);
// The resource in the given language only.
bool HelperFindResourceEx(const CResourceArchive* module, uint16_t type, uint32_t id, uint16_t language,
                          std::span<const uint8_t>* data);

// Replaces one resource in a file; the file is left as it was on failure.
bool HelperUpdateResource(const char* file, uint16_t type, uint32_t id, const void* data, size_t size,
                          uint16_t language);
// Replaces one string of the file's string table.
bool HelperSetResourceString(const char* file, uint32_t id, const char* text, uint16_t language);
// Writes RCDATA id (or, for id 0, the RCDATA named like the output file) to
// the output path.
bool HelperExtractResource(const CResourceArchive* module, const char* outputPath, uint32_t id);
// Stores the source file as RCDATA id (or, for id 0, under its file name).
bool HelperStoreFileResource(const char* programFile, const char* sourcePath, uint32_t id);

// The version record: the fixed file and product versions (four fields
// each), the translation and the string values.
struct VersionRecord {
  uint16_t fileVersion[4] = {};
  uint16_t productVersion[4] = {};
  uint16_t language = 0;
  uint16_t codePage = 0;
  std::span<const uint8_t> text;  // the record as stored
};
// Parses the record of a module (null: own binary); false when it has none
// or it is malformed. Record text, one item a line:
//   FILEVERSION 2.1.0.0 / PRODUCTVERSION 2.1.0.0 / TRANSLATION 0409 04E4 /
//   VALUE <name>=<text>
bool HelperReadVersion(const CResourceArchive* module, VersionRecord* record);

// A string value of the file's version record (null path: own binary).
// Empty values and values that do not fit the buffer are not copied.
bool HelperGetVersionString(const char* filePath, const char* valueName, char* buffer, size_t size);
// The file (or product) version as text: up to four fields, each modulo 100;
// "%.2d" each without the text flag; "a.b.c.d" with it, trailing ".0"
// groups removed while longer than four characters; with the special-build
// flag " (<SpecialBuild>)" appended when that value is set; empty for a
// file without a version record. Returns 1.
int HelperGetFileVersion(const char* filePath, int fields, bool product, bool text, bool specialBuild,
                         char* output, size_t size);
// The four fields of the file (or product) version as the record holds
// them, and its "SpecialBuild" value when asked for (null path: own
// binary); false for a file without a version record.
bool HelperGetFileVersionFields(const char* filePath, bool product, uint16_t* fields,
                                std::string* specialBuild);
