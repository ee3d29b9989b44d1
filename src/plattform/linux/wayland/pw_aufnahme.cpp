/*
 * Receives a PipeWire video stream and turns its buffers into frames of blue, green, red, x.
 * `StartePipewireAufnahme` builds a `PwAufnahme`, which connects on a thread loop; PipeWire then
 * calls back with the negotiated format, answered with the wish for buffers, and afterwards with
 * the buffers themselves. Each buffer gives its pointer position to the shared `Zeigerspur`, while
 * its picture is copied or scaled into a pooled buffer and laid into `ablage_`, from where
 * `Neuestes` takes it. Objects of the running loop are touched under its lock, and `Stopp` takes
 * them down in reverse order of their making.
 */
#include "plattform/linux/wayland/pw_aufnahme.h"

#include <pipewire/pipewire.h>
#include <pixman.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <cstring>

#include "basis/protokoll.h"
#include "plattform/bildablage.h"
#include "plattform/geometrie.h"

namespace quenza::plattform {

// Turns a position in pixels into fractions: 640, 200 in 1280 x 800 becomes 0.5, 0.25. A picture
// without size leaves the last place as it was, which also avoids dividing by zero. The far edge
// still counts as inside, so a fraction may be exactly 1.
void Zeigerspur::setze(bool ok, double x, double y, double breite, double hoehe) {
  std::lock_guard g(mu_);
  if (breite <= 0 || hoehe <= 0) return;
  ort_.X = x / breite;
  ort_.Y = y / hoehe;
  ort_.Ok = ok && x >= 0 && y >= 0 && x <= breite && y <= hoehe;
}

Zeigerort Zeigerspur::ort() const {
  std::lock_guard g(mu_);
  return ort_;
}

namespace {

// Room for the cursor metadata with a bitmap of w x h (which we do not read).
constexpr int zeigerGroesse(int w, int h) {
  // Four bytes per pixel: a 64 x 64 bitmap adds 16384 bytes to the two headers.
  return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

void bereitePipewireVor() {
  static std::once_flag einmal;
  // Captures may start more than once and from different threads, while the library has to be
  // ready before its first other call.
  std::call_once(einmal, [] { pw_init(nullptr, nullptr); });
}

// The SPA builder macros are C: statement expressions and compound literals.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wgnu-statement-expression"
#pragma GCC diagnostic ignored "-Wc99-extensions"
#endif

// In a SPA choice the first value is the preferred one and the alternatives follow, which is why
// BGRx stands twice and the count is 5 for four formats. A framerate of 0/1 means a variable rate;
// the limit lies in maxFramerate. The pod lives in the builder's memory and is valid only as long
// as that is.
const spa_pod* formatWunsch(spa_pod_builder& b) {
  spa_rectangle groesse{1280, 800}, kleinst{1, 1}, groesst{16384, 16384};
  spa_fraction frei{0, 1}, hoechst{20, 1}, wenigst{1, 1};
  // At most 20 frames a second, as the X11 capture: the compositor skips the rest.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&groesse, &kleinst, &groesst),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&frei), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&hoechst, &wenigst, &hoechst)));
}

// Buffers in shared memory we can read (no DMA-BUF: no GPU is assumed), with the frame header
// and the cursor metadata.
int pufferWunsch(spa_pod_builder& b, const spa_pod* p[3]) {
  // Eight buffers are preferred, 2 to 16 accepted. The data types are a bit mask, so each type is
  // given as a shifted bit.
  p[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  p[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  p[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(zeigerGroesse(64, 64), zeigerGroesse(1, 1),
                               zeigerGroesse(384, 384))));
  return 3;
}

#pragma GCC diagnostic pop

class PwAufnahme final : public Aufnahme {
 public:
  PwAufnahme(std::int64_t breiteMax, std::shared_ptr<Zeigerspur> zeiger)
      : breiteMax_(breiteMax), zeiger_(std::move(zeiger)) {}
  ~PwAufnahme() override { Stopp(); }

  // Takes over `fd` in every case: closed here while it has not been handed on, and by PipeWire
  // once `pw_context_connect_fd` has it. Success means only that the connection was requested;
  // format and pictures arrive later through the callbacks. After a failure the members made so
  // far stay set, and `Stopp` clears them.
  basis::Ergebnis<void> starte(int fd, std::uint32_t knoten) {
    bereitePipewireVor();
    schleife_ = pw_thread_loop_new("quenza-pw", nullptr);
    if (!schleife_) {
      ::close(fd);
      return basis::Fehler(std::string(kAufnahmeFehler) + "PipeWire ist nicht verfügbar.");
    }
    kontext_ = pw_context_new(pw_thread_loop_get_loop(schleife_), nullptr, 0);
    if (!kontext_ || pw_thread_loop_start(schleife_) < 0) {
      ::close(fd);
      return basis::Fehler(std::string(kAufnahmeFehler) + "PipeWire ist nicht verfügbar.");
    }
    // The loop already runs, and its callbacks hold this same lock: none of them can see `strom_`
    // before it is set and connected.
    pw_thread_loop_lock(schleife_);
    kern_ = pw_context_connect_fd(kontext_, fd, nullptr, 0);
    int r = -1;
    if (kern_) {
      strom_ = pw_stream_new(kern_, "Tandrel Quenza",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    if (strom_) {
      static const pw_stream_events ereignisse = {
          .version = PW_VERSION_STREAM_EVENTS,
          .state_changed = beiZustand,
          .param_changed = beiFormat,
          .process = beiBild,
      };
      pw_stream_add_listener(strom_, &hoerer_, &ereignisse, this);
      std::uint8_t platz[1024];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, platz, sizeof platz);
      const spa_pod* p[1] = {formatWunsch(b)};
      // MAP_BUFFERS makes PipeWire map the shared memory, so `nimm` finds a readable pointer in
      // `data`. Without the flag for real-time processing, `beiBild` runs on the loop's thread as
      // `beiFormat` does, so `format_` and `pool_` need no lock between them.
      r = pw_stream_connect(
          strom_, PW_DIRECTION_INPUT, knoten,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), p,
          1);
    }
    pw_thread_loop_unlock(schleife_);
    if (r < 0)
      return basis::Fehler(std::string(kAufnahmeFehler) +
                           "Der Bildstrom des Desktops ließ sich nicht öffnen.");
    return {};
  }

  Einzelbild Neuestes() override { return ablage_.neuestes(); }

  // May be called repeatedly, and after a start that got only part of the way: `schleife_` is the
  // mark that something is left to take down, and each other member is checked for itself.
  void Stopp() override {
    std::lock_guard g(stoppMu_);
    if (!schleife_) return;
    pw_thread_loop_lock(schleife_);
    if (strom_) {
      // The listener goes first, so destroying the stream no longer calls back into this object.
      spa_hook_remove(&hoerer_);
      pw_stream_destroy(strom_);
      strom_ = nullptr;
    }
    if (kern_) pw_core_disconnect(kern_);
    kern_ = nullptr;
    // Released before the stop, which waits for the loop's thread; that thread needs the lock to
    // finish.
    pw_thread_loop_unlock(schleife_);
    pw_thread_loop_stop(schleife_);
    // The context works on the loop, so it goes after the thread has ended and before the loop is
    // destroyed.
    if (kontext_) pw_context_destroy(kontext_);
    kontext_ = nullptr;
    pw_thread_loop_destroy(schleife_);
    schleife_ = nullptr;
  }

 private:
  static void beiZustand(void* d, pw_stream_state, pw_stream_state neu, const char* fehler) {
    // An error is only logged; the stream object stays until `Stopp`.
    if (neu == PW_STREAM_STATE_ERROR)
      basis::Protokollf("PipeWire-Bildstrom: %s", fehler ? fehler : "Fehler");
    (void)d;
  }

  static void beiFormat(void* d, std::uint32_t id, const spa_pod* param) {
    auto& a = *static_cast<PwAufnahme*>(d);
    // Other parameters arrive here too, and a null format means that the format was withdrawn;
    // neither calls for new buffers.
    if (id != SPA_PARAM_Format || !param) return;
    std::uint32_t art = 0, unterart = 0;
    if (spa_format_parse(param, &art, &unterart) < 0 || art != SPA_MEDIA_TYPE_video ||
        unterart != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    a.format_ = info;
    std::uint8_t platz[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, platz, sizeof platz);
    const spa_pod* p[3];
    const int n = pufferWunsch(b, p);
    // Completes the negotiation. The pods lie in `platz`, so the call has to come before this
    // function returns.
    pw_stream_update_params(a.strom_, p, static_cast<std::uint32_t>(n));
  }

  static void beiBild(void* d) {
    auto& a = *static_cast<PwAufnahme*>(d);
    // Every buffer in order: one may carry only the pointer, the one before it the picture.
    while (pw_buffer* b = pw_stream_dequeue_buffer(a.strom_)) {
      a.nimm(*b->buffer);
      // Given back even when `nimm` took no picture from it; buffers kept here would leave the
      // compositor none to fill. This is also why `nimm` copies the pixels.
      pw_stream_queue_buffer(a.strom_, b);
    }
  }

  void nimm(const spa_buffer& sb) {
    // Zero until `beiFormat` has stored a format; without it neither rows nor pointer fractions
    // can be computed.
    const std::int64_t fb = format_.size.width, fh = format_.size.height;
    if (fb <= 0 || fh <= 0) return;
    // Read before the picture is checked, so a buffer with a damaged or missing picture still
    // moves the pointer.
    if (const auto* c = static_cast<const spa_meta_cursor*>(
            spa_buffer_find_meta_data(&sb, SPA_META_Cursor, sizeof(spa_meta_cursor))))
      zeiger_->setze(spa_meta_cursor_is_valid(c), c->position.x, c->position.y,
                     static_cast<double>(fb), static_cast<double>(fh));
    if (const auto* h = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&sb, SPA_META_Header, sizeof(spa_meta_header)));
        h && (h->flags & SPA_META_HEADER_FLAG_CORRUPTED))
      return;
    if (sb.n_datas < 1 || !sb.datas[0].data || !sb.datas[0].chunk) return;
    const spa_data& daten = sb.datas[0];
    // Without a positive stride the rows are taken as tightly packed. The check below wants a
    // multiple of 4 because pixman works on 32-bit pixels. The last row needs only its pixels, not
    // its padding: 1366 x 800 with a stride of 5504 needs 5504 * 799 + 5464 = 4403160 bytes after
    // the offset.
    const std::int64_t zeile = daten.chunk->stride > 0 ? daten.chunk->stride : fb * 4;
    const std::int64_t versatz = daten.chunk->offset;
    // A buffer with no picture carries the pointer alone; one that does not hold the whole
    // picture is not read at all.
    if (daten.chunk->size == 0 || zeile < fb * 4 || zeile % 4 != 0 ||
        versatz + zeile * (fh - 1) + fb * 4 > static_cast<std::int64_t>(daten.maxsize))
      return;
    const auto* quelle = static_cast<const std::uint8_t*>(daten.data) + versatz;
    const bool rgb =
        format_.format == SPA_VIDEO_FORMAT_RGBx || format_.format == SPA_VIDEO_FORMAT_RGBA;
    const auto [b, h] = aufnahmeGroesse(fb, fh, breiteMax_);
    if (b <= 0 || h <= 0) return;
    const std::size_t zielZeile = static_cast<std::size_t>(b) * 4;
    auto puffer = pool_.nimm(zielZeile * static_cast<std::size_t>(h));
    // A difference of one pixel is cut, not scaled: for 1367 to 1366 each row copies 5464 bytes
    // and leaves the last pixel out. Red-first pictures take the other branch even at equal size,
    // since their channels have to be swapped.
    if (!rgb && fb - b <= 1 && fh - h <= 1) {
      // Same size, or one pixel cut off to make it even.
      for (std::int64_t y = 0; y < h; ++y)
        std::memcpy(puffer->data() + static_cast<std::size_t>(y) * zielZeile, quelle + y * zeile,
                    zielZeile);
    } else {
      // pixman names channels from the high bits of a 32-bit word, so on a little-endian machine
      // x8b8g8r8 lies in memory as red, green, blue, x. Both images only borrow their pixels;
      // releasing them frees neither buffer.
      pixman_image_t* q = pixman_image_create_bits(
          rgb ? PIXMAN_x8b8g8r8 : PIXMAN_x8r8g8b8, static_cast<int>(fb), static_cast<int>(fh),
          reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(quelle)),
          static_cast<int>(zeile));
      pixman_image_t* z = pixman_image_create_bits(
          PIXMAN_x8r8g8b8, static_cast<int>(b), static_cast<int>(h),
          reinterpret_cast<std::uint32_t*>(puffer->data()), static_cast<int>(zielZeile));
      if (fb - b > 1 || fh - h > 1) {
        pixman_transform_t t;
        // The transform leads from target to source, hence source size over target size: 2560 to
        // 1280 gives 2.0, and target pixel 100 reads around source pixel 200.
        pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(fb) / b),
                                    pixman_double_to_fixed(static_cast<double>(fh) / h));
        pixman_image_set_transform(q, &t);
        pixman_image_set_filter(q, PIXMAN_FILTER_BILINEAR, nullptr, 0);
      }
      pixman_image_composite32(PIXMAN_OP_SRC, q, nullptr, z, 0, 0, 0, 0, 0, 0, static_cast<int>(b),
                               static_cast<int>(h));
      pixman_image_unref(z);
      pixman_image_unref(q);
    }
    // The span is taken while `puffer` is still set; the move afterwards hands over the ownership
    // and leaves the bytes in place. `Halter` keeps them alive for as long as the picture is in
    // use.
    bild::Bild r{b, h, static_cast<std::int64_t>(zielZeile), std::span<const std::uint8_t>(*puffer),
                 nullptr};
    r.Halter = std::move(puffer);
    ablage_.lege(std::move(r));
  }

  const std::int64_t breiteMax_;
  // Shared with the caller, so the last known place outlives this capture and a following one can
  // go on writing to it.
  const std::shared_ptr<Zeigerspur> zeiger_;
  Bildablage ablage_;
  Pufferpool pool_;  // used on PipeWire's thread only
  // Written by `beiFormat` and read by `nimm`, both on PipeWire's thread.
  spa_video_info_raw format_{};

  // Lets only one caller at a time take the capture down; a second one finds `schleife_` empty.
  std::mutex stoppMu_;
  pw_thread_loop* schleife_ = nullptr;
  pw_context* kontext_ = nullptr;
  pw_core* kern_ = nullptr;
  pw_stream* strom_ = nullptr;
  // Linked into the stream's list of listeners by address, so it has to stay in place until
  // `Stopp` removes it.
  spa_hook hoerer_{};
};

}  // namespace

basis::Ergebnis<std::unique_ptr<Aufnahme>> StartePipewireAufnahme(
    int fd, std::uint32_t knoten, std::int64_t breiteMax, std::shared_ptr<Zeigerspur> zeiger) {
  // The portal reports a failed opening as -1; that ends here, before any PipeWire object is made.
  if (fd < 0)
    return basis::Fehler(std::string(kAufnahmeFehler) + "Die Bildschirmfreigabe läuft nicht.");
  auto a = std::make_unique<PwAufnahme>(breiteMax, std::move(zeiger));
  // On failure `a` is destroyed on return, and its destructor takes down whatever `starte` had
  // built.
  if (auto r = a->starte(fd, knoten); !r.ok()) return basis::Fehler(r.fehler());
  return std::unique_ptr<Aufnahme>(std::move(a));
}

}  // namespace quenza::plattform
