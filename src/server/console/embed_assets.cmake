# Writes OUTPUT, a C++ source holding every file under SOURCE_DIR with its
# content type and an entity tag made of its SHA-256, for console_assets.h.
# Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)

# Texts are UTF-8 (";" cannot sit in a list item, so the charset is added below).
set(types html=text/html css=text/css js=text/javascript txt=text/plain
          svg=image/svg+xml png=image/png ico=image/x-icon)
set(texts html css js txt)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  if(name MATCHES "(^|/)\\." OR name MATCHES "~$")
    continue()
  endif()
  get_filename_component(ext "${name}" LAST_EXT)
  string(SUBSTRING "${ext}" 1 -1 ext)
  set(type "")
  foreach(pair IN LISTS types)
    if(pair MATCHES "^${ext}=(.*)$")
      set(type "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(type STREQUAL "")
    message(FATAL_ERROR "console/${name}: no content type known for .${ext}")
  endif()
  if(ext IN_LIST texts)
    string(APPEND type "; charset=utf-8")
  endif()
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  file(SHA256 "${SOURCE_DIR}/${name}" digest)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One terminating zero keeps an empty file a valid array.
  string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}0x00};\n")
  string(SUBSTRING "${digest}" 0 32 tag)
  string(APPEND entries
    "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}, "
    "\"\\\"${tag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from console/ by embed_assets.cmake; edit the files there.\n")
string(APPEND text "#include \"server/console/console_assets.h\"\n\n")
string(APPEND text "namespace quelto::server {\n\nnamespace {\n\n${arrays}\n")
string(APPEND text "const ConsoleAsset kAssets[] = {\n${entries}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const ConsoleAsset> ConsoleAssets() { return kAssets; }\n\n")
string(APPEND text "}  // namespace quelto::server\n")

# Rewritten only when it changes, so that an unchanged console rebuilds nothing.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
