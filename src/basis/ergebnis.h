#pragma once
// Errors are values: a result holds either a value or a failure. The failure's kind is for the
// code that decides what comes next; its German sentence is for people only, so no code compares
// sentences. A result is true on success.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace quenza::basis {

enum class Fehlerart {
  Sonstig,
  Abgebrochen,  // stopped on purpose (a cancelled context, a stopped task)
  KanalZu,      // the channel is not open, or no longer
  Dienst,       // the workshop service refused; `status` holds its HTTP status
  Endgueltig,   // a refusal of the service that no retry changes (the invitation is gone)
};

struct Fehlschlag {
  std::string text;
  Fehlerart art = Fehlerart::Sonstig;
  std::int64_t status = 0;  // HTTP status of a refusal of the service, else 0
};

inline Fehlschlag Fehler(std::string text, Fehlerart art = Fehlerart::Sonstig,
                         std::int64_t status = 0) {
  return Fehlschlag{std::move(text), art, status};
}

template <class T>
class [[nodiscard]] Ergebnis {
 public:
  Ergebnis(T wert) : inhalt_(std::in_place_index<0>, std::move(wert)) {}
  Ergebnis(Fehlschlag f) : inhalt_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return inhalt_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(inhalt_); }
  const T& operator*() const { return std::get<0>(inhalt_); }
  T* operator->() { return &std::get<0>(inhalt_); }
  const T* operator->() const { return &std::get<0>(inhalt_); }
  // Only on failure.
  const Fehlschlag& fehlschlag() const { return std::get<1>(inhalt_); }
  const std::string& fehler() const { return fehlschlag().text; }
  Fehlerart art() const { return fehlschlag().art; }

 private:
  std::variant<T, Fehlschlag> inhalt_;
};

template <>
class [[nodiscard]] Ergebnis<void> {
 public:
  Ergebnis() = default;
  Ergebnis(Fehlschlag f) : f_(std::move(f)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Only on failure.
  const Fehlschlag& fehlschlag() const { return f_; }
  const std::string& fehler() const { return f_.text; }
  Fehlerart art() const { return f_.art; }

 private:
  Fehlschlag f_;
  bool ok_ = true;
};

}  // namespace quenza::basis
