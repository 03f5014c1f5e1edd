// The face picture inside a travel document's EF.DG2 (the biometric
// template of the holder's face).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The picture: the JPEG or JPEG 2000 file inside the facial-record data
// (after its record header), to the end of that data; false when the
// value holds none.
bool PlgFacePicture(const uint8_t* value, size_t length, std::vector<uint8_t>* picture);
