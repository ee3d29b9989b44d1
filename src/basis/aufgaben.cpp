#include "basis/aufgaben.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "basis/protokoll.h"

namespace quenza::basis {

int WarteErstes(Uhr& uhr, std::initializer_list<const Quelle*> quellen,
                std::optional<Zeitpunkt> bis) {
  Wecker w;
  for (const Quelle* q : quellen) q->Melde(&w);
  int ergebnis = -1;
  for (;;) {
    {
      Gesperrt l(w.m);
      w.gelaeutet = false;
    }
    int i = 0;
    std::optional<Zeitpunkt> frueh = bis;
    bool fertig = false;
    for (const Quelle* q : quellen) {
      if (q->Bereit()) {
        ergebnis = i;
        fertig = true;
        break;
      }
      if (auto f = q->Frist(); f && (!frueh || *f < *frueh)) frueh = f;
      ++i;
    }
    if (fertig) break;
    if (bis && uhr.Jetzt() >= *bis) break;
    uhr.Schlafe(w, frueh);
  }
  for (const Quelle* q : quellen) q->Abmelde(&w);
  return ergebnis;
}

void Glocken::Melde(Wecker* w, bool schonBereit) {
  {
    Gesperrt l(m_);
    wecker_.insert(w);
  }
  if (schonBereit) w->Laeute();
}

void Glocken::Abmelde(Wecker* w) {
  Gesperrt l(m_);
  wecker_.erase(w);
}

void Glocken::LaeuteAlle() {
  Gesperrt l(m_);
  for (Wecker* w : wecker_) w->Laeute();
}

// --- Kontext

struct Kontext::Zustand {
  explicit Zustand(Uhr& u) : uhr(u) {}
  Uhr& uhr;
  Sperre m;
  std::atomic<bool> abgebrochen{false};
  // Set before the context is handed out, read without the lock after.
  std::optional<Zeitpunkt> frist;
  std::vector<std::weak_ptr<Zustand>> kinder GUARDED_BY(m);
  // Keeps the chain to the root alive while this context lives.
  std::shared_ptr<Zustand> eltern;
  std::map<std::uint64_t, std::function<void()>> rueckrufe GUARDED_BY(m);
  std::uint64_t naechsteId GUARDED_BY(m) = 1;
  // Callbacks taken for running but not yet returned, and the thread running them: `Entferne`
  // waits for them, so a caller may free what its callback uses once `Entferne` returns.
  std::set<std::uint64_t> laufend GUARDED_BY(m);
  std::thread::id laeufer GUARDED_BY(m);
  Bedingung fertig;
  Glocken glocken;

  void brichAb() {
    std::vector<std::shared_ptr<Zustand>> k;
    std::map<std::uint64_t, std::function<void()>> r;
    {
      Gesperrt l(m);
      if (abgebrochen.exchange(true)) return;
      for (auto& w : kinder)
        if (auto s = w.lock()) k.push_back(std::move(s));
      kinder.clear();
      r.swap(rueckrufe);
      for (const auto& e : r) laufend.insert(e.first);
      laeufer = std::this_thread::get_id();
    }
    glocken.LaeuteAlle();
    for (auto& [id, f] : r) {
      f();
      Gesperrt l(m);
      laufend.erase(id);
      if (laufend.empty()) fertig.WeckeAlle();
    }
    for (auto& s : k) s->brichAb();
  }
};

Kontext::Kontext(Uhr& uhr) : z_(std::make_shared<Zustand>(uhr)) {}

Kontext Kontext::Kind() const {
  auto k = std::make_shared<Zustand>(z_->uhr);
  k->frist = z_->frist;
  k->eltern = z_;
  {
    Gesperrt l(z_->m);
    if (!z_->abgebrochen) {
      // Drop links to children that are gone, so long-lived parents do not grow.
      std::erase_if(z_->kinder, [](const std::weak_ptr<Zustand>& w) { return w.expired(); });
      z_->kinder.push_back(k);
      return Kontext(k);
    }
  }
  k->abgebrochen = true;
  return Kontext(k);
}

Kontext Kontext::MitFrist(Zeitpunkt frist) const {
  Kontext k = Kind();
  if (!k.z_->frist || frist < *k.z_->frist) k.z_->frist = frist;
  return k;
}

void Kontext::Abbrechen() const {
  z_->brichAb();
}

bool Kontext::Abgebrochen() const {
  return z_->abgebrochen.load() || (z_->frist && z_->uhr.Jetzt() >= *z_->frist);
}

bool Kontext::AusdruecklichAbgebrochen() const {
  return z_->abgebrochen.load();
}

std::optional<Zeitpunkt> Kontext::Frist() const {
  return z_->frist;
}

Uhr& Kontext::uhr() const {
  return z_->uhr;
}

bool Kontext::Schlafe(Dauer d) const {
  return WarteErstes(z_->uhr, {this}, z_->uhr.Jetzt() + d) != 0;
}

std::uint64_t Kontext::BeiAbbruch(std::function<void()> f) const {
  {
    Gesperrt l(z_->m);
    if (!z_->abgebrochen) {
      const auto id = z_->naechsteId++;
      z_->rueckrufe.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Kontext::Entferne(std::uint64_t id) const {
  Gesperrt l(z_->m);
  z_->rueckrufe.erase(id);
  if (z_->laeufer == std::this_thread::get_id()) return;  // from inside a callback
  while (z_->laufend.contains(id)) z_->fertig.Warte(l);
}

void Kontext::Melde(Wecker* w) const {
  z_->glocken.Melde(w, z_->abgebrochen.load());
}
void Kontext::Abmelde(Wecker* w) const {
  z_->glocken.Abmelde(w);
}

// --- Signal

Signal::Signal() : z_(std::make_shared<Zustand>()) {}

void Signal::Schliesse() const {
  if (!z_->zu.exchange(true)) z_->glocken.LaeuteAlle();
}
bool Signal::Geschlossen() const {
  return z_->zu.load();
}
void Signal::Melde(Wecker* w) const {
  z_->glocken.Melde(w, Geschlossen());
}
void Signal::Abmelde(Wecker* w) const {
  z_->glocken.Abmelde(w);
}

// --- Ticker

Ticker::Ticker(Uhr& uhr, Dauer periode)
    : uhr_(uhr), periode_(periode), naechster_(uhr.Jetzt() + periode) {}

bool Ticker::Bereit() const {
  return uhr_.Jetzt() >= naechster_;
}

bool Ticker::Nimm() {
  const Zeitpunkt jetzt = uhr_.Jetzt();
  if (jetzt < naechster_) return false;
  naechster_ += periode_ * (1 + (jetzt - naechster_) / periode_);
  return true;
}

// --- Aufgaben

namespace {
// The registry whose task runs on this thread, so that a task may end its own registry.
thread_local const Aufgaben* eigeneAufgaben = nullptr;
}  // namespace

Aufgaben::Aufgaben(Kontext eltern) : ktx_(eltern.Kind()) {}

Aufgaben::~Aufgaben() {
  BeendeAlle();
}

bool Aufgaben::Starte(std::function<void(const Kontext&)> f) {
  Gesperrt l(m_);
  if (geschlossen_) return false;
  ++lebend_;
  // Detached: the count, not join, tells when a task is over; the last thing a task does is
  // the decrement under the lock, after which it touches nothing of the registry.
  try {
    std::thread([this, f = std::move(f), k = ktx_.Kind()] {
      eigeneAufgaben = this;
      f(k);
      eigeneAufgaben = nullptr;
      Gesperrt l(m_);
      --lebend_;
      cv_.WeckeAlle();
    }).detach();
  } catch (const std::system_error& e) {
    // At the process's thread limit only this task is refused; the program goes on.
    --lebend_;
    Protokollf("Kein Faden mehr frei (%s).", e.what());
    return false;
  }
  return true;
}

void Aufgaben::BeendeAlle() {
  ktx_.Abbrechen();
  Gesperrt l(m_);
  geschlossen_ = true;
  const int selbst = eigeneAufgaben == this ? 1 : 0;
  while (lebend_ > selbst) cv_.Warte(l);
}

}  // namespace quenza::basis
