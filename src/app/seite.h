#pragma once

#include <string_view>

namespace quenza::app {

// The user interface page, embedded at build time from seite.html. The text is followed by a
// NUL byte (not part of the view), so data() can be passed on as a C string.
std::string_view SeitenText();

}  // namespace quenza::app
