# Turns a raw program image into the byte array compiled into the host tool.
# The output depends on the image bytes alone: no paths, no dates.
#
# -D BIN=write_program.bin OUTPUT=write_program_image.cpp ARRAY=WriteProgramImage UPDATE=update_write_program_image
cmake_minimum_required(VERSION 3.16)

file(READ ${BIN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "embed_image: ${BIN} is empty")
endif()

# Sixteen bytes a line.
set(bytes "")
set(offset 0)
while(offset LESS digits)
  string(SUBSTRING "${hex}" ${offset} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " chunk "${chunk}")
  string(STRIP "${chunk}" chunk)
  string(APPEND bytes "    ${chunk}\n")
  math(EXPR offset "${offset} + 32")
endwhile()

file(WRITE ${OUTPUT} "// Generated from the sources in target/ by target/cmake/embed_image.cmake.
// Regenerate with the target ${UPDATE}; do not edit.
#include \"write_program_image.h\"

const uint8_t ${ARRAY}[] = {
${bytes}};

const uint32_t ${ARRAY}Size = ${size};
")
