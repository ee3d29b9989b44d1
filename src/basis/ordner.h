#pragma once
// The program's folder in the user's configuration folder (XDG), where the little it keeps on
// disk lives.
#include <string>

namespace quenza::basis {

// $XDG_CONFIG_HOME, else "$HOME/.config"; empty when neither is an absolute path.
std::string KonfigOrdner();
// "<KonfigOrdner>/Tandrel Quenza", or empty when there is no config folder.
std::string ProgrammOrdner();

}  // namespace quenza::basis
