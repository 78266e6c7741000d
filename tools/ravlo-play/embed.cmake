# Writes OUTPUT, a C++ file defining the bytes of INPUT as kRavloPlaySample / kRavloPlaySampleSize.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}.\n#include <cstddef>\n"
  "extern const unsigned char kRavloPlaySample[] = {${bytes}};\n"
  "extern const size_t kRavloPlaySampleSize = sizeof(kRavloPlaySample);\n")
