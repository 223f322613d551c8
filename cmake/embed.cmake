cmake_minimum_required(VERSION 3.20)
# Writes the bytes of IN, with @ZC_RELEASES_URL@ replaced, as a C++ string_view NAME in namespace
# NAMESPACE of OUT. Run as: cmake -DIN=… -DOUT=… -DNAME=… -DNAMESPACE=… -DZC_RELEASES_URL=… -P embed.cmake
# The file is read as hex, never as text, so its CR LF line ends reach the program unchanged; the
# replacement works on space-separated byte pairs so it can only match whole bytes.
function(spaced_hex out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\1 " hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\1 " hex "${hex}")
spaced_hex(placeholder "@ZC_RELEASES_URL@")
spaced_hex(url "${ZC_RELEASES_URL}")
string(REPLACE "${placeholder}" "${url}" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f]) " "\\\\x\\1" escaped "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}.\n#include <string_view>\nnamespace ${NAMESPACE} {\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}(\"${escaped}\", sizeof(\"${escaped}\") - 1);\n}\n")
