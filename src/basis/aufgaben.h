#pragma once
// Tasks and cancellation: contexts, one-shot signals, one-slot boxes, tickers, and
// "wait for the first of" over them, all sleeping through an injectable `Uhr`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "basis/sperre.h"
#include "basis/uhr.h"

namespace quenza::basis {

// Something a task can wait for.
class Quelle {
 public:
  virtual ~Quelle() = default;
  virtual bool Bereit() const = 0;
  // Rings the bell when the source becomes ready (time-based sources use `Frist`).
  virtual void Melde(Wecker* w) const = 0;
  virtual void Abmelde(Wecker* w) const = 0;
  virtual std::optional<Zeitpunkt> Frist() const { return std::nullopt; }
};

// Index of the first ready source (lowest index wins when several are), or -1 when `bis` came
// first.
int WarteErstes(Uhr& uhr, std::initializer_list<const Quelle*> quellen,
                std::optional<Zeitpunkt> bis = std::nullopt);

// Shared bell list of the event sources below.
class Glocken {
 public:
  void Melde(Wecker* w, bool schonBereit);
  void Abmelde(Wecker* w);
  void LaeuteAlle();

 private:
  Sperre m_;
  std::set<Wecker*> wecker_ GUARDED_BY(m_);
};

// A cancellable context with an optional deadline. Children end with their parent.
class Kontext final : public Quelle {
 public:
  // A root context that is never cancelled by anyone else.
  explicit Kontext(Uhr& uhr = Uhr::Echt());

  Kontext Kind() const;
  Kontext MitFrist(Zeitpunkt frist) const;
  Kontext MitZeitlimit(Dauer d) const { return MitFrist(uhr().Jetzt() + d); }

  void Abbrechen() const;
  bool Abgebrochen() const;
  // True only when cancelled by `Abbrechen` (of this context or a parent), not by the deadline.
  bool AusdruecklichAbgebrochen() const;
  std::optional<Zeitpunkt> Frist() const override;
  Uhr& uhr() const;

  // Sleeps up to `d`; false when the context ended first.
  bool Schlafe(Dauer d) const;

  // Runs `f` once on explicit cancellation (at once when already cancelled). Deadlines only end
  // waits.
  std::uint64_t BeiAbbruch(std::function<void()> f) const;
  // Once it returns, that callback is not running and never will (unless called from inside
  // a callback of this context).
  void Entferne(std::uint64_t id) const;

  bool Bereit() const override { return Abgebrochen(); }
  void Melde(Wecker* w) const override;
  void Abmelde(Wecker* w) const override;

 private:
  struct Zustand;
  explicit Kontext(std::shared_ptr<Zustand> z) : z_(std::move(z)) {}
  std::shared_ptr<Zustand> z_;
};

// A one-shot signal; closing twice is harmless.
class Signal final : public Quelle {
 public:
  Signal();
  void Schliesse() const;
  bool Geschlossen() const;
  bool Bereit() const override { return Geschlossen(); }
  void Melde(Wecker* w) const override;
  void Abmelde(Wecker* w) const override;

 private:
  struct Zustand {
    std::atomic<bool> zu{false};
    Glocken glocken;
  };
  std::shared_ptr<Zustand> z_;
};

// Room for one value; putting never waits and a second put is dropped.
template <class T>
class Fach final : public Quelle {
 public:
  Fach() : z_(std::make_shared<Zustand>()) {}
  // False when the box was full and the value was dropped.
  bool Lege(T wert) const {
    {
      Gesperrt l(z_->m);
      if (z_->wert) return false;
      z_->wert = std::move(wert);
    }
    z_->glocken.LaeuteAlle();
    return true;
  }
  std::optional<T> Nimm() const {
    Gesperrt l(z_->m);
    std::optional<T> w = std::move(z_->wert);
    z_->wert.reset();
    return w;
  }
  bool Bereit() const override {
    Gesperrt l(z_->m);
    return z_->wert.has_value();
  }
  void Melde(Wecker* w) const override { z_->glocken.Melde(w, Bereit()); }
  void Abmelde(Wecker* w) const override { z_->glocken.Abmelde(w); }

 private:
  struct Zustand {
    Sperre m;
    std::optional<T> wert GUARDED_BY(m);
    Glocken glocken;
  };
  std::shared_ptr<Zustand> z_;
};

// Ticks every period; ticks missed while the owner was busy collapse into one.
class Ticker final : public Quelle {
 public:
  Ticker(Uhr& uhr, Dauer periode);
  bool Bereit() const override;
  // Takes the due tick, if any; the next one is the first period boundary after now.
  bool Nimm();
  std::optional<Zeitpunkt> Frist() const override { return naechster_; }
  void Melde(Wecker*) const override {}
  void Abmelde(Wecker*) const override {}

 private:
  Uhr& uhr_;
  Dauer periode_;
  Zeitpunkt naechster_;
};

// Everything started here is cancelled and joined at shutdown; no thread outlives its owner.
class Aufgaben {
 public:
  explicit Aufgaben(Kontext eltern);
  ~Aufgaben();
  Aufgaben(const Aufgaben&) = delete;
  Aufgaben& operator=(const Aufgaben&) = delete;

  // Runs `f` with a child context on a new thread; false (and nothing runs) after `BeendeAlle`
  // or when no thread could be started (logged).
  bool Starte(std::function<void(const Kontext&)> f);
  // Cancels every task and waits for all but the calling one to end.
  void BeendeAlle();
  const Kontext& kontext() const { return ktx_; }

 private:
  Kontext ktx_;
  Sperre m_;
  Bedingung cv_;
  bool geschlossen_ GUARDED_BY(m_) = false;
  int lebend_ GUARDED_BY(m_) = 0;
};

}  // namespace quenza::basis
