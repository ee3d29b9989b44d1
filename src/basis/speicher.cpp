#include "basis/speicher.h"

#include <malloc.h>

#include <cstdlib>

namespace quenza::basis {

void BegrenzeAllokator() {
  // A MALLOC_ARENA_MAX of the environment wins: it was set on purpose.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kArenen);
}

}  // namespace quenza::basis
