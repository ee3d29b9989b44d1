/*
 * Keeps a client connection to the Wayland compositor and turns what it announces into two
 * answers: the outputs with position and logical size, and the characters the active layout can
 * type, each with its keysym. Registry, output, seat and keyboard callbacks write into one
 * Zustand; they run only while rundeMitFrist dispatches, in the constructor and in lies(). Keymap
 * text goes through belegungAus again only after the text or the group has changed. ordneOrteZu
 * needs no connection: it places streams by matching them with outputs.
 */
#include "plattform/linux/wayland/kompositor.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace quenza::plattform {

// Two passes: outputs held by streams with MitOrt are set aside first, so the second pass cannot
// give them away whatever the order of the streams. With 1280x800 outputs at X 0 and 1280 and two
// unplaced streams of that size, the first stream gets 0 and the second 1280. A stream whose size
// matches no free output keeps the X and Y it came with.
void ordneOrteZu(std::vector<Portalstrom>& stroeme, const std::vector<Ausgabe>& ausgaben) {
  std::vector<bool> vergeben(ausgaben.size(), false);
  // Outputs that a stream with a position already stands for are taken.
  for (const Portalstrom& s : stroeme)
    for (std::size_t i = 0; i < ausgaben.size(); ++i)
      if (s.MitOrt && !vergeben[i] && ausgaben[i].X == s.X && ausgaben[i].Y == s.Y) {
        vergeben[i] = true;
        break;
      }
  for (Portalstrom& s : stroeme) {
    if (s.MitOrt) continue;
    for (std::size_t i = 0; i < ausgaben.size(); ++i)
      if (!vergeben[i] && ausgaben[i].Breite == s.Breite && ausgaben[i].Hoehe == s.Hoehe) {
        vergeben[i] = true;
        s.X = ausgaben[i].X;
        s.Y = ausgaben[i].Y;
        break;
      }
  }
}

// Returns an empty map when the text does not compile. Keys are walked by ascending keycode and
// emplace keeps the first find, so a character that several keys type keeps the keysym of the
// lowest keycode.
Belegung belegungAus(const std::string& keymap, std::uint32_t gruppe) {
  Belegung b;
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!ctx) return b;
  xkb_keymap* km = xkb_keymap_new_from_buffer(
      ctx, keymap.data(), keymap.size(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (km) {
    // Keys above 255 exist only for Wayland programs: X11 programs (Xwayland) never see them.
    const xkb_keycode_t von = xkb_keymap_min_keycode(km),
                        bis = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(km), 255);
    // Keys may have fewer layouts than the keymap: for group 1, a key with two layouts uses layout
    // 1, a key with a single one falls back to 0. The key must have at least one layout.
    const auto gruppeVon = [&](xkb_keycode_t k) {
      const xkb_layout_index_t n = xkb_keymap_num_layouts_for_key(km, k);
      return gruppe < n ? gruppe : 0;
    };
    // The third and fourth level are typed with AltGr, which not every layout has a key for.
    bool altGr = false;
    for (xkb_keycode_t k = von; k <= bis && k >= von && !altGr; ++k) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_num_layouts_for_key(km, k) > 0 &&
          xkb_keymap_key_get_syms_by_level(km, k, gruppeVon(k), 0, &syms) == 1)
        altGr = syms[0] == XKB_KEY_ISO_Level3_Shift;
    }
    for (xkb_keycode_t k = von; k <= bis && k >= von; ++k) {
      if (xkb_keymap_num_layouts_for_key(km, k) == 0) continue;
      const xkb_layout_index_t g = gruppeVon(k);
      const xkb_level_index_t stufen = xkb_keymap_num_levels_for_key(km, k, g);
      // Levels beyond these need modifiers that a portal does not press for a keysym.
      for (xkb_level_index_t s = 0; s < stufen && s < (altGr ? 4u : 2u); ++s) {
        const xkb_keysym_t* syms = nullptr;
        // m counts the keysyms of this level; with none or several there is no single keysym to
        // store for a character.
        const int m = xkb_keymap_key_get_syms_by_level(km, k, g, s, &syms);
        if (m != 1) continue;
        // Keysyms without a character give 0, and Return or Escape give codes below 0x20, so the
        // next line drops them.
        const char32_t cp = xkb_keysym_to_utf32(syms[0]);
        if (cp >= 0x20 && cp != 0x7f) b.emplace(cp, syms[0]);  // the lowest level wins
      }
    }
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  return b;
}

// The listeners hold raw pointers to this struct and to the entries of ausgaenge, so neither may
// move while the connection lives. std::map keeps its nodes in place when others are added or
// erased.
struct Kompositor::Zustand {
  wl_registry* reg = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* tastatur = nullptr;
  struct Ausgang {
    std::uint32_t name = 0;
    wl_output* out = nullptr;
    Ausgabe a;
    std::int32_t skala = 1;
    // Pixels of the current mode; they stay 0 until the output has told it, and Ausgaben leaves
    // such an output out.
    std::int64_t modusB = 0, modusH = 0;
  };
  std::map<std::uint32_t, Ausgang> ausgaenge;  // by the registry's name: the announced order
  std::string keymap;
  bool datenKontrolle = false;
  std::uint32_t gruppe = 0;
  // Starts true, so the first keymap is read even if the group never changes.
  bool neueBelegung = true;
  Belegung belegung;
};

namespace {

using Z = Kompositor::Zustand;

void ausGeometrie(void* d, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                  const char*, int32_t) {
  auto& a = *static_cast<Z::Ausgang*>(d);
  a.a.X = x;
  a.a.Y = y;
}
void ausModus(void* d, wl_output*, uint32_t flags, int32_t b, int32_t h, int32_t) {
  auto& a = *static_cast<Z::Ausgang*>(d);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    a.modusB = b;
    a.modusH = h;
  }
}
void ausFertig(void*, wl_output*) {}
// Ausgaben divides by the scale, so it must never become 0.
void ausSkala(void* d, wl_output*, int32_t s) {
  static_cast<Z::Ausgang*>(d)->skala = s > 0 ? s : 1;
}
void ausName(void* d, wl_output*, const char* n) {
  static_cast<Z::Ausgang*>(d)->a.Name = n;
}
void ausBeschreibung(void*, wl_output*, const char*) {}
// libwayland calls these by position and aborts on a null entry, so events of no interest need an
// empty function too.
const wl_output_listener kAusgang = {ausGeometrie, ausModus, ausFertig,
                                     ausSkala,     ausName,  ausBeschreibung};

// The descriptor is ours whatever the format, so it is closed on every path. A keymap that is
// refused or cannot be mapped leaves the previous one in place.
void tKeymap(void* d, wl_keyboard*, uint32_t format, int32_t fd, uint32_t groesse) {
  auto& z = *static_cast<Z*>(d);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && groesse > 0 && groesse < (64u << 20)) {
    void* m = mmap(nullptr, groesse, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      const char* t = static_cast<const char*>(m);
      // The size normally counts the closing zero byte; strnlen cuts there and still stays inside
      // the mapping if there is none.
      z.keymap.assign(t, strnlen(t, groesse));
      z.neueBelegung = true;
      munmap(m, groesse);
    }
  }
  close(fd);
}
void tEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void tLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void tKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void tMods(void* d, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t gruppe) {
  auto& z = *static_cast<Z*>(d);
  if (z.gruppe != gruppe) z.neueBelegung = true;
  z.gruppe = gruppe;
}
void tRepeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kTastatur = {tKeymap, tEnter, tLeave, tKey, tMods, tRepeat};

// The event carries the full set of capabilities each time, so a keyboard can appear and vanish
// again. Its keymap comes only in a later round, after the request made here has been sent.
void seatFaehig(void* d, wl_seat* seat, uint32_t f) {
  auto& z = *static_cast<Z*>(d);
  if ((f & WL_SEAT_CAPABILITY_KEYBOARD) && !z.tastatur) {
    z.tastatur = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(z.tastatur, &kTastatur, &z);
  } else if (!(f & WL_SEAT_CAPABILITY_KEYBOARD) && z.tastatur) {
    wl_keyboard_destroy(z.tastatur);
    z.tastatur = nullptr;
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {seatFaehig, seatName};

void global(void* d, wl_registry* reg, uint32_t name, const char* art, uint32_t version) {
  auto& z = *static_cast<Z*>(d);
  // The scale event needs version 2. Binding stops at 4 because kAusgang has handlers for the
  // events up to that version.
  if (std::strcmp(art, wl_output_interface.name) == 0 && version >= 2) {
    auto& a = z.ausgaenge[name];
    a.name = name;
    a.out = static_cast<wl_output*>(
        wl_registry_bind(reg, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
    wl_output_add_listener(a.out, &kAusgang, &a);
  } else if (std::strcmp(art, "zwlr_data_control_manager_v1") == 0) {
    z.datenKontrolle = true;
  } else if (std::strcmp(art, wl_seat_interface.name) == 0 && !z.seat) {
    z.seat = static_cast<wl_seat*>(
        wl_registry_bind(reg, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
    wl_seat_add_listener(z.seat, &kSeat, &z);
  }
}
// Removals of other globals come here too; their names are not in the map and are passed over.
void globalWeg(void* d, wl_registry*, uint32_t name) {
  auto& z = *static_cast<Z*>(d);
  const auto it = z.ausgaenge.find(name);
  if (it == z.ausgaenge.end()) return;
  if (wl_output_get_version(it->second.out) >= 3)
    wl_output_release(it->second.out);
  else
    wl_output_destroy(it->second.out);
  z.ausgaenge.erase(it);
}
const wl_registry_listener kRegistry = {global, globalWeg};

// wl_display_roundtrip without end would hang our caller with a compositor that hangs.
void rundeMitFrist(wl_display* d, int ms) {
  // The callback writes to this local variable, so cb must be destroyed before returning, also
  // after a timeout.
  bool fertig = false;
  static const wl_callback_listener kFertig = {
      [](void* f, wl_callback*, uint32_t) { *static_cast<bool*>(f) = true; }};
  wl_callback* cb = wl_display_sync(d);
  wl_callback_add_listener(cb, &kFertig, &fertig);
  const auto ende = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!fertig && wl_display_get_error(d) == 0) {
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    // Dispatching queued events may already have delivered the answer. A prepared read must be
    // either carried out or cancelled.
    if (fertig) {
      wl_display_cancel_read(d);
      break;
    }
    wl_display_flush(d);
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                          ende - std::chrono::steady_clock::now())
                          .count();
    // The wait shrinks with every turn, so a steady stream of events cannot stretch the deadline.
    // A poll error ends the round like a timeout.
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (rest <= 0 || poll(&p, 1, static_cast<int>(rest)) <= 0) {
      wl_display_cancel_read(d);
      break;
    }
    wl_display_read_events(d);
    wl_display_dispatch_pending(d);
  }
  wl_callback_destroy(cb);
}

constexpr int kFristMs = 500;

}  // namespace

std::unique_ptr<Kompositor> Kompositor::Verbinde() {
  wl_display* d = wl_display_connect(nullptr);
  if (!d) return nullptr;
  return std::unique_ptr<Kompositor>(new Kompositor(d));
}

Kompositor::Kompositor(wl_display* d) : dpy_(d), z_(std::make_unique<Zustand>()) {
  z_->reg = wl_display_get_registry(dpy_);
  wl_registry_add_listener(z_->reg, &kRegistry, z_.get());
  // The globals, then what the outputs and the seat tell about themselves.
  rundeMitFrist(dpy_, kFristMs);
  // The first round binds the globals; only the second sync is sent after those binds, so its
  // answer follows their first events.
  rundeMitFrist(dpy_, kFristMs);
}

// The proxies go before the connection that they belong to.
Kompositor::~Kompositor() {
  for (auto& [n, a] : z_->ausgaenge) wl_output_destroy(a.out);
  if (z_->tastatur) wl_keyboard_destroy(z_->tastatur);
  if (z_->seat) wl_seat_destroy(z_->seat);
  if (z_->reg) wl_registry_destroy(z_->reg);
  wl_display_disconnect(dpy_);
}

void Kompositor::lies() {
  // A broken connection (the compositor went away) leaves the last state standing.
  if (wl_display_get_error(dpy_) == 0) rundeMitFrist(dpy_, kFristMs);
}

std::vector<Ausgabe> Kompositor::Ausgaben() {
  std::lock_guard g(mu_);
  lies();
  std::vector<Ausgabe> l;
  for (auto& [n, a] : z_->ausgaenge) {
    Ausgabe x = a.a;
    // Without xdg-output the logical size is the mode divided by the integer scale.
    x.Breite = a.modusB / a.skala;
    // Integer division: a 2560x1600 mode at scale 2 gives 1280x800.
    x.Hoehe = a.modusH / a.skala;
    if (x.Breite > 0 && x.Hoehe > 0) l.push_back(std::move(x));
  }
  return l;
}

// Answers from what the registry has announced so far, without a new round.
bool Kompositor::DatenKontrolle() {
  std::lock_guard g(mu_);
  return z_->datenKontrolle;
}

// Hands out a copy, so the caller can use it without the lock. The map is rebuilt only when
// tKeymap or tMods has marked it stale.
std::optional<Belegung> Kompositor::Tasten() {
  std::lock_guard g(mu_);
  lies();
  if (z_->keymap.empty()) return std::nullopt;
  if (z_->neueBelegung) {
    z_->belegung = belegungAus(z_->keymap, z_->gruppe);
    z_->neueBelegung = false;
  }
  return z_->belegung;
}

}  // namespace quenza::plattform
