#pragma once
// Keys named by the browser's KeyboardEvent.code values, with what each system calls them.
#include <cstdint>
#include <span>
#include <string_view>

namespace quenza::plattform {

struct Taste {
  std::string_view Name;
  int Mac;               // macOS virtual key code
  std::uint32_t Keysym;  // X keysym of the key on a US layout; 0 when X has none
  int Evdev;             // Linux input code of the key's position; 0 when none
};

// Modifier flags, shared by both sides of a modifier.
enum Modifikator : unsigned {
  kUmschalt = 1,
  kStrg = 2,
  kAlt = 4,
  kMeta = 8,
  kFn = 16,
};

std::span<const Taste> tastentabelle();
// The row of a key code name; nothing for names not in the table.
const Taste* findeTaste(std::string_view name);
// The modifier flag a key sets while held; 0 for every other key (CapsLock included).
unsigned modifikator(std::string_view name);

// The X keysym that types one character: Latin-1 directly, everything else as 0x01000000|cp,
// line feed and tab as their keys; 0 for control characters and what is no character.
std::uint32_t keysymFuer(char32_t cp);

}  // namespace quenza::plattform
