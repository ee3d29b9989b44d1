#pragma once
// The allocator's setting for a program that runs many sessions one after another.

namespace quenza::basis {

// glibc gives each of the many short-lived threads of a session an arena of its own and keeps
// their freed memory: the resident size then grows with every session. A few arenas for the
// whole process keep it flat (bench/sitzungen measures both). Call once, at start-up.
inline constexpr int kArenen = 2;
void BegrenzeAllokator();

}  // namespace quenza::basis
