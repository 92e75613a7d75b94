#pragma once
// How long a test lets a child process of its own run: a test asks what the
// child does, never how fast. On a loaded machine a sanitized program's start
// alone takes many seconds, so the limit only keeps a hung child from
// outliving the run; the test run's own time limit is what reports a hang.

#include <chrono>

namespace kavex::test {

inline constexpr std::chrono::hours kChildRunLimit{24};

}  // namespace kavex::test
