# cmake -DEIN=<page.html> -DAUS=<source.cpp> -P einbetten.cmake
# Writes the page's bytes as a byte array: unlike a raw string literal, no text in the page can
# collide with a delimiter, and the bytes arrive unchanged whatever the page contains.
file(READ "${EIN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
file(WRITE "${AUS}" "// Generated from seite.html at build time; edit the page, not this file.
#include \"app/seite.h\"

namespace quenza::app {
namespace {
// A terminating NUL after the page, so that the text can also be handed on as a C string.
const unsigned char seite[] = {
${bytes}
0x00};
}  // namespace

std::string_view SeitenText() {
  return {reinterpret_cast<const char*>(seite), sizeof(seite) - 1};
}

}  // namespace quenza::app
")
