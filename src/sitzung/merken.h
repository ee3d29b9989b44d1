#pragma once
// The remembered invitation: lets a restart (for example after granting a permission) find the
// invitation again for half an hour. The only state the program keeps on disk.
#include <string>

#include "basis/uhr.h"

namespace quenza::sitzung {

// "<config folder>/Tandrel Quenza/einladung.json", or empty when there is no config folder.
std::string merkPfad();
void merkeLink(const std::string& link, basis::Uhr& uhr);
void vergissLink();
// The remembered link while it is valid; an expired or unreadable record is deleted.
std::string GemerkterLink(basis::Uhr& uhr = basis::Uhr::Echt());

}  // namespace quenza::sitzung
