/*
 * Both constructors convert implicitly, so a function returning Ergebnis can return the plain
 * value or Fehler("...") directly. Callers test the result before they use it, and nodiscard makes
 * the compiler warn when a result is dropped.
 */
#pragma once
// Errors are values: a result holds either a value or one German sentence.
#include <string>
#include <utility>
#include <variant>

namespace quenza::basis {

struct Fehlschlag {
  std::string text;
};

inline Fehlschlag Fehler(std::string text) {
  return Fehlschlag{std::move(text)};
}

template <class T>
class [[nodiscard]] Ergebnis {
 public:
  Ergebnis(T wert) : inhalt_(std::in_place_index<0>, std::move(wert)) {}
  Ergebnis(Fehlschlag f) : inhalt_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const { return inhalt_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Requires ok(): on a failure std::get throws std::bad_variant_access. The same holds the other
  // way round for fehler() on a success.
  T& operator*() { return std::get<0>(inhalt_); }
  const T& operator*() const { return std::get<0>(inhalt_); }
  T* operator->() { return &std::get<0>(inhalt_); }
  const T* operator->() const { return &std::get<0>(inhalt_); }
  const std::string& fehler() const { return std::get<1>(inhalt_).text; }

 private:
  std::variant<T, Fehlschlag> inhalt_;
};

// With no value to hold, a default-constructed result means success, and fehler() is then an empty
// string instead of throwing.
template <>
class [[nodiscard]] Ergebnis<void> {
 public:
  Ergebnis() = default;
  Ergebnis(Fehlschlag f) : fehler_(std::move(f.text)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& fehler() const { return fehler_; }

 private:
  std::string fehler_;
  bool ok_ = true;
};

}  // namespace quenza::basis
