#pragma once
// Both processor counts in one run: a benchmark measures on all the processors it may use, then
// runs itself again on two of them (`--prozessoren 2`) and passes that run's output through, its
// kennzahl names ending in "_2p". Where the process has two processors or fewer, its own figures
// stand for both.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quenza::bench {

// The processors this process may run on.
inline int Prozessoren() {
  cpu_set_t s;
  CPU_ZERO(&s);
  return sched_getaffinity(0, sizeof(s), &s) == 0 ? CPU_COUNT(&s) : 1;
}

class Prozessorlauf {
 public:
  // Takes "--prozessoren N" out of the arguments; with it, this process keeps the first N of its
  // processors. To be made before any thread starts, so that all inherit the set.
  explicit Prozessorlauf(std::vector<char*>& argumente) {
    for (std::size_t i = 1; i < argumente.size(); ++i) {
      if (std::strcmp(argumente[i], "--prozessoren") == 0 && i + 1 < argumente.size()) {
        n_ = std::atoi(argumente[i + 1]);
        argumente.erase(argumente.begin() + static_cast<std::ptrdiff_t>(i),
                        argumente.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;
      }
    }
    for (char* a : argumente) weiter_.emplace_back(a);
    if (n_ <= 0) return;
    cpu_set_t alt, neu;
    CPU_ZERO(&alt);
    CPU_ZERO(&neu);
    sched_getaffinity(0, sizeof(alt), &alt);
    for (int c = 0, genommen = 0; c < CPU_SETSIZE && genommen < n_; ++c) {
      if (CPU_ISSET(c, &alt)) {
        CPU_SET(c, &neu);
        ++genommen;
      }
    }
    sched_setaffinity(0, sizeof(neu), &neu);
  }

  // This is the run on two processors.
  bool Zweiter() const { return n_ > 0; }

  // Prints "kennzahl <name><ending> <value and unit>" and keeps it for `Ende`.
  __attribute__((format(printf, 3, 4))) void Kennzahl(const char* name, const char* format, ...) {
    char wert[128];
    va_list a;
    va_start(a, format);
    std::vsnprintf(wert, sizeof(wert), format, a);
    va_end(a);
    std::printf("kennzahl %s%s %s\n", name, Zweiter() ? "_2p" : "", wert);
    zahlen_.emplace_back(name, wert);
  }

  // After this run's figures: the run on two processors, or this run's figures once more under
  // the names of that run. Returns the exit code for main.
  int Ende() {
    std::fflush(stdout);
    if (Zweiter()) return 0;
    if (Prozessoren() <= 2) {
      for (const auto& [name, wert] : zahlen_)
        std::printf("kennzahl %s_2p %s\n", name.c_str(), wert.c_str());
      return 0;
    }
    std::printf("\n== Derselbe Lauf auf 2 Prozessoren\n");
    std::fflush(stdout);
    std::vector<std::string> argumente = weiter_;
    argumente.insert(argumente.begin() + 1, {"--prozessoren", "2"});
    std::vector<char*> zeiger;
    for (auto& a : argumente) zeiger.push_back(a.data());
    zeiger.push_back(nullptr);
    pid_t kind = 0;
    if (posix_spawn(&kind, "/proc/self/exe", nullptr, nullptr, zeiger.data(), environ) != 0) {
      std::fprintf(stderr, "Der Lauf auf 2 Prozessoren ließ sich nicht starten.\n");
      return 1;
    }
    int status = 0;
    if (waitpid(kind, &status, 0) != kind || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
  }

 private:
  int n_ = 0;
  std::vector<std::string> weiter_;
  std::vector<std::pair<std::string, std::string>> zahlen_;
};

}  // namespace quenza::bench
