// Writes a captured RGBA picture as a PNG file (libavcodec's PNG encoder).
#pragma once

#include <cstdint>
#include <string>

namespace ravloplay {

// rgba: width x height pixels of 4 bytes, rows of rowBytes. rotation (0, 90, 180 or 270 degrees,
// clockwise) turns the picture upright first. False with *error set when the file is not written.
bool writePng(const std::string& path, const uint8_t* rgba, int width, int height, int rowBytes, int rotation,
              std::string* error);

}  // namespace ravloplay
