# Writes INPUT's bytes as the array kToolCatalogueJson (and its size) into the C++ source OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace zeph {\n"
     "extern const unsigned char kToolCatalogueJson[] = {${bytes}0x00};\n"
     "extern const std::size_t kToolCatalogueJsonSize = ${size};\n}\n")
