# Turns the tray picture into a C++ array at build time:
#   cmake -DINPUT=tray-icon.png -DOUTPUT=tray_icon_png.cpp -P embed_icon.cmake
# Refuses anything but a 32 × 32, 8-bit RGBA, non-interlaced PNG, so a wrong picture fails the
# build instead of the tray at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size LESS 33)
  message(FATAL_ERROR "${INPUT}: too short for a PNG image")
endif()
string(SUBSTRING "${hex}" 0 32 head)    # signature, IHDR length and type
string(SUBSTRING "${hex}" 32 20 ihdr)   # width, height, depth, colour type, compression
string(SUBSTRING "${hex}" 56 2 interlace)
if(NOT head STREQUAL "89504e470d0a1a0a0000000d49484452")
  message(FATAL_ERROR "${INPUT}: not a PNG image")
endif()
if(NOT ihdr STREQUAL "00000020000000200806" OR NOT interlace STREQUAL "00")
  message(FATAL_ERROR "${INPUT}: the tray picture must be 32x32, 8-bit RGBA, not interlaced")
endif()

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time.
#include <cstddef>
#include <cstdint>

namespace tray::detail {
extern uint8_t const TRAY_ICON_PNG[];
extern size_t const TRAY_ICON_PNG_SIZE;
uint8_t const TRAY_ICON_PNG[] = {
    ${bytes}
};
size_t const TRAY_ICON_PNG_SIZE = ${size};
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
