// Cabinet expansion: unpacks every file of an MS-CAB cabinet into the folder
// that holds the cabinet (the update step's downloads).
#pragma once

// 1 on success, 0 on failure (traced); files already written stay. Names
// from the cabinet are confined to the cabinet's folder, and the bytes
// written to [Install] ExpandLimit (default 1 GiB): the file that would
// cross it is not begun.
int ExpandCabinet(const char* path);

// The text of a cabinet error code (0 to 11), "Unknown error" otherwise.
const char* ExpandErrorText(int code);
