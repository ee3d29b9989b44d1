/*
 * Looks up keys by name and turns characters into X keysyms, without calling any window system. A
 * constant table, sorted by name, ties a key to its number on three systems; `findeTaste` does a
 * binary search in it, and `tastentabelle` hands out the whole table for searches by another
 * column. `modifikator` and `keysymFuer` do not use the table but work from fixed comparisons and
 * ranges. Nothing here holds changing state, so calls need no order and no lock.
 */
#include "plattform/tasten.h"

// Only constants come from these headers: the table is data on every system.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>

namespace quenza::plattform {

namespace {

// Sorted by name for the lookup. Insert and Help share one key on a Mac, not elsewhere.
constexpr std::array<Taste, 116> kTasten{{
    {"AltLeft", 58, XK_Alt_L, KEY_LEFTALT},
    {"AltRight", 61, XK_Alt_R, KEY_RIGHTALT},
    {"ArrowDown", 125, XK_Down, KEY_DOWN},
    {"ArrowLeft", 123, XK_Left, KEY_LEFT},
    {"ArrowRight", 124, XK_Right, KEY_RIGHT},
    {"ArrowUp", 126, XK_Up, KEY_UP},
    {"AudioVolumeDown", 73, XF86XK_AudioLowerVolume, KEY_VOLUMEDOWN},
    {"AudioVolumeMute", 74, XF86XK_AudioMute, KEY_MUTE},
    {"AudioVolumeUp", 72, XF86XK_AudioRaiseVolume, KEY_VOLUMEUP},
    {"Backquote", 50, XK_grave, KEY_GRAVE},
    {"Backslash", 42, XK_backslash, KEY_BACKSLASH},
    {"Backspace", 51, XK_BackSpace, KEY_BACKSPACE},
    {"BracketLeft", 33, XK_bracketleft, KEY_LEFTBRACE},
    {"BracketRight", 30, XK_bracketright, KEY_RIGHTBRACE},
    {"CapsLock", 57, XK_Caps_Lock, KEY_CAPSLOCK},
    {"Comma", 43, XK_comma, KEY_COMMA},
    {"ContextMenu", 110, XK_Menu, KEY_COMPOSE},
    {"ControlLeft", 59, XK_Control_L, KEY_LEFTCTRL},
    {"ControlRight", 62, XK_Control_R, KEY_RIGHTCTRL},
    {"Delete", 117, XK_Delete, KEY_DELETE},
    {"Digit0", 29, XK_0, KEY_0},
    {"Digit1", 18, XK_1, KEY_1},
    {"Digit2", 19, XK_2, KEY_2},
    {"Digit3", 20, XK_3, KEY_3},
    {"Digit4", 21, XK_4, KEY_4},
    {"Digit5", 23, XK_5, KEY_5},
    {"Digit6", 22, XK_6, KEY_6},
    {"Digit7", 26, XK_7, KEY_7},
    {"Digit8", 28, XK_8, KEY_8},
    {"Digit9", 25, XK_9, KEY_9},
    {"End", 119, XK_End, KEY_END},
    {"Enter", 36, XK_Return, KEY_ENTER},
    {"Equal", 24, XK_equal, KEY_EQUAL},
    {"Escape", 53, XK_Escape, KEY_ESC},
    {"F1", 122, XK_F1, KEY_F1},
    {"F10", 109, XK_F10, KEY_F10},
    {"F11", 103, XK_F11, KEY_F11},
    {"F12", 111, XK_F12, KEY_F12},
    {"F13", 105, XK_F13, KEY_F13},
    {"F14", 107, XK_F14, KEY_F14},
    {"F15", 113, XK_F15, KEY_F15},
    {"F16", 106, XK_F16, KEY_F16},
    {"F17", 64, XK_F17, KEY_F17},
    {"F18", 79, XK_F18, KEY_F18},
    {"F19", 80, XK_F19, KEY_F19},
    {"F2", 120, XK_F2, KEY_F2},
    {"F20", 90, XK_F20, KEY_F20},
    {"F3", 99, XK_F3, KEY_F3},
    {"F4", 118, XK_F4, KEY_F4},
    {"F5", 96, XK_F5, KEY_F5},
    {"F6", 97, XK_F6, KEY_F6},
    {"F7", 98, XK_F7, KEY_F7},
    {"F8", 100, XK_F8, KEY_F8},
    {"F9", 101, XK_F9, KEY_F9},
    {"Fn", 63, 0, 0},
    {"Help", 114, XK_Help, KEY_HELP},
    {"Home", 115, XK_Home, KEY_HOME},
    {"Insert", 114, XK_Insert, KEY_INSERT},
    {"IntlBackslash", 10, XK_less, KEY_102ND},
    {"KeyA", 0, XK_a, KEY_A},
    {"KeyB", 11, XK_b, KEY_B},
    {"KeyC", 8, XK_c, KEY_C},
    {"KeyD", 2, XK_d, KEY_D},
    {"KeyE", 14, XK_e, KEY_E},
    {"KeyF", 3, XK_f, KEY_F},
    {"KeyG", 5, XK_g, KEY_G},
    {"KeyH", 4, XK_h, KEY_H},
    {"KeyI", 34, XK_i, KEY_I},
    {"KeyJ", 38, XK_j, KEY_J},
    {"KeyK", 40, XK_k, KEY_K},
    {"KeyL", 37, XK_l, KEY_L},
    {"KeyM", 46, XK_m, KEY_M},
    {"KeyN", 45, XK_n, KEY_N},
    {"KeyO", 31, XK_o, KEY_O},
    {"KeyP", 35, XK_p, KEY_P},
    {"KeyQ", 12, XK_q, KEY_Q},
    {"KeyR", 15, XK_r, KEY_R},
    {"KeyS", 1, XK_s, KEY_S},
    {"KeyT", 17, XK_t, KEY_T},
    {"KeyU", 32, XK_u, KEY_U},
    {"KeyV", 9, XK_v, KEY_V},
    {"KeyW", 13, XK_w, KEY_W},
    {"KeyX", 7, XK_x, KEY_X},
    {"KeyY", 16, XK_y, KEY_Y},
    {"KeyZ", 6, XK_z, KEY_Z},
    {"MetaLeft", 55, XK_Super_L, KEY_LEFTMETA},
    {"MetaRight", 54, XK_Super_R, KEY_RIGHTMETA},
    {"Minus", 27, XK_minus, KEY_MINUS},
    {"NumLock", 71, XK_Num_Lock, KEY_NUMLOCK},
    {"Numpad0", 82, XK_KP_0, KEY_KP0},
    {"Numpad1", 83, XK_KP_1, KEY_KP1},
    {"Numpad2", 84, XK_KP_2, KEY_KP2},
    {"Numpad3", 85, XK_KP_3, KEY_KP3},
    {"Numpad4", 86, XK_KP_4, KEY_KP4},
    {"Numpad5", 87, XK_KP_5, KEY_KP5},
    {"Numpad6", 88, XK_KP_6, KEY_KP6},
    {"Numpad7", 89, XK_KP_7, KEY_KP7},
    {"Numpad8", 91, XK_KP_8, KEY_KP8},
    {"Numpad9", 92, XK_KP_9, KEY_KP9},
    {"NumpadAdd", 69, XK_KP_Add, KEY_KPPLUS},
    {"NumpadDecimal", 65, XK_KP_Decimal, KEY_KPDOT},
    {"NumpadDivide", 75, XK_KP_Divide, KEY_KPSLASH},
    {"NumpadEnter", 76, XK_KP_Enter, KEY_KPENTER},
    {"NumpadEqual", 81, XK_KP_Equal, KEY_KPEQUAL},
    {"NumpadMultiply", 67, XK_KP_Multiply, KEY_KPASTERISK},
    {"NumpadSubtract", 78, XK_KP_Subtract, KEY_KPMINUS},
    {"PageDown", 121, XK_Next, KEY_PAGEDOWN},
    {"PageUp", 116, XK_Prior, KEY_PAGEUP},
    {"Period", 47, XK_period, KEY_DOT},
    {"Quote", 39, XK_apostrophe, KEY_APOSTROPHE},
    {"Semicolon", 41, XK_semicolon, KEY_SEMICOLON},
    {"ShiftLeft", 56, XK_Shift_L, KEY_LEFTSHIFT},
    {"ShiftRight", 60, XK_Shift_R, KEY_RIGHTSHIFT},
    {"Slash", 44, XK_slash, KEY_SLASH},
    {"Space", 49, XK_space, KEY_SPACE},
    {"Tab", 48, XK_Tab, KEY_TAB},
}};

}  // namespace

// A view of the table itself, which lives as long as the program, so the span and pointers into it
// stay valid. A search by the Mac column must treat 0 as a real code (KeyA) and will meet Help
// before Insert for 114.
std::span<const Taste> tastentabelle() {
  return kTasten;
}

// Needs the rows in byte order, not counting order: F1, F10 to F19, F2, F20, F3. A row in the
// wrong place can make itself or other keys unfindable. The array size must match the rows, since
// a spare one would have an empty name at the end and break the order.
const Taste* findeTaste(std::string_view name) {
  const auto it = std::lower_bound(kTasten.begin(), kTasten.end(), name,
                                   [](const Taste& t, std::string_view n) { return t.Name < n; });
  // `lower_bound` gives the first name not less than the wanted one, so a miss can still land on a
  // row: "F21" stops at "F3", and the equality test turns that into null. The end test comes first
  // because a name after "Tab" has no row to look at.
  return it != kTasten.end() && it->Name == name ? &*it : nullptr;
}

// Compares whole names, case included. A result is a single bit, so a caller can join held keys
// with OR: ShiftLeft and ControlRight give 1 | 2 = 3. The shared bit alone does not tell whether
// the other side is still down.
unsigned modifikator(std::string_view name) {
  if (name == "ShiftLeft" || name == "ShiftRight") return kUmschalt;
  if (name == "ControlLeft" || name == "ControlRight") return kStrg;
  if (name == "AltLeft" || name == "AltRight") return kAlt;
  if (name == "MetaLeft" || name == "MetaRight") return kMeta;
  if (name == "Fn") return kFn;
  return 0;
}

std::uint32_t keysymFuer(char32_t cp) {
  // Line feed and tab must come before the control range, which contains both and would return 0
  // for them. A carriage return has no case of its own and gives 0.
  if (cp == U'\n') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  // Surrogate halves are UTF-16 code units, not characters.
  if (cp >= 0xd800 && cp < 0xe000) return 0;
  if (cp > 0x10ffff) return 0;
  // Latin-1 keysyms equal their code points: é is 0xe9 in both.
  if (cp < 0x100) return static_cast<std::uint32_t>(cp);
  // A code point needs at most 21 bits, so it never touches the marker bit: € (U+20AC) becomes
  // 0x010020ac.
  return 0x01000000u | static_cast<std::uint32_t>(cp);
}

}  // namespace quenza::plattform
