# Script mode (cmake -P): writes OUTPUT, a C++ file holding the bytes of
# each file in FILES (paths joined by '|') as an array, and ARRAY_FUNCTION, a
# function answering the table of {side, data, size} that HEADER declares.
# A file's side is the number in its name (app-48.png: 48). Run at build
# time, so the program carries its icons without reading files.
if(NOT OUTPUT OR NOT HEADER OR NOT ARRAY_FUNCTION)
  message(FATAL_ERROR "RyEmbedFiles.cmake needs OUTPUT, HEADER and ARRAY_FUNCTION")
endif()
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME_WE)
  string(REGEX MATCH "[0-9]+$" side "${name}")
  if(side STREQUAL "")
    message(FATAL_ERROR "no side in the name of ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " hex "${hex}")
  string(APPEND body "const unsigned char kEmbedded${index}[${bytes}] = {\n    ${hex}\n};\n")
  string(APPEND table "    {${side}, kEmbedded${index}, ${bytes}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Written at build time by cmake/RyEmbedFiles.cmake; not edited by hand.
#include \"${HEADER}\"

namespace {

${body}
const RyEmbeddedPicture kTable[] = {
${table}};

}  // namespace

RyEmbeddedPictures ${ARRAY_FUNCTION}()
{
    return RyEmbeddedPictures{kTable, sizeof kTable / sizeof kTable[0]};
}
")
# Unchanged contents keep the old file, so nothing recompiles.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
