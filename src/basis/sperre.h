#pragma once
// Locks whose rules the compiler checks: with clang, `-Wthread-safety` proves that a field marked
// `GUARDED_BY(m)` is touched only while `m` is held and that a function marked `REQUIRES(m)` is
// called only so. std::mutex carries no such annotations in libstdc++, hence the wrappers; for
// other compilers the annotations are empty.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUENZA_TSA(x) __attribute__((x))
#else
#define QUENZA_TSA(x)
#endif

// libwebrtc's abseil may define some of these names first; theirs mean the same.
#ifndef CAPABILITY
#define CAPABILITY(x) QUENZA_TSA(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QUENZA_TSA(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUENZA_TSA(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUENZA_TSA(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QUENZA_TSA(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) QUENZA_TSA(acquired_after(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) QUENZA_TSA(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) QUENZA_TSA(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) QUENZA_TSA(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) QUENZA_TSA(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) QUENZA_TSA(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QUENZA_TSA(assert_capability(x))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QUENZA_TSA(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUENZA_TSA(no_thread_safety_analysis)
#endif

namespace quenza::basis {

// A plain (non-recursive) mutex the analysis knows.
class CAPABILITY("mutex") Sperre {
 public:
  Sperre() = default;
  Sperre(const Sperre&) = delete;
  Sperre& operator=(const Sperre&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For code the analysis cannot follow into (a callback run while the caller holds the lock).
  void Gehalten() const ASSERT_CAPABILITY(this) {}

 private:
  friend class Gesperrt;
  std::mutex m_;
};

// A recursive mutex the analysis knows (it treats it like a plain one: take it once per scope).
class CAPABILITY("mutex") RekursiveSperre {
 public:
  RekursiveSperre() = default;
  RekursiveSperre(const RekursiveSperre&) = delete;
  RekursiveSperre& operator=(const RekursiveSperre&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class RekursivGesperrt;
  std::recursive_mutex m_;
};

// Holds a `Sperre` for its scope; `Loese` and `Nimm` let go and take it again in between.
class SCOPED_CAPABILITY Gesperrt {
 public:
  explicit Gesperrt(Sperre& s) ACQUIRE(s) : l_(s.m_) {}
  ~Gesperrt() RELEASE() {}
  Gesperrt(const Gesperrt&) = delete;
  Gesperrt& operator=(const Gesperrt&) = delete;

  void Loese() RELEASE() { l_.unlock(); }
  void Nimm() ACQUIRE() { l_.lock(); }

 private:
  friend class Bedingung;
  std::unique_lock<std::mutex> l_;
};

class SCOPED_CAPABILITY RekursivGesperrt {
 public:
  explicit RekursivGesperrt(RekursiveSperre& s) ACQUIRE(s) : l_(s.m_) {}
  ~RekursivGesperrt() RELEASE() {}
  RekursivGesperrt(const RekursivGesperrt&) = delete;
  RekursivGesperrt& operator=(const RekursivGesperrt&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> l_;
};

// A condition variable on a held `Gesperrt`. Waits may wake without cause: callers loop on their
// condition (written out, so the analysis sees the lock held while it is read).
class Bedingung {
 public:
  void Wecke() { cv_.notify_one(); }
  void WeckeAlle() { cv_.notify_all(); }
  void Warte(Gesperrt& g) { cv_.wait(g.l_); }
  // False when `bis` came first.
  template <class C, class D>
  bool WarteBis(Gesperrt& g, std::chrono::time_point<C, D> bis) {
    return cv_.wait_until(g.l_, bis) == std::cv_status::no_timeout;
  }
  template <class R, class P>
  bool WarteFuer(Gesperrt& g, std::chrono::duration<R, P> d) {
    return cv_.wait_for(g.l_, d) == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace quenza::basis
