#pragma once

#include <chrono>
#include <string>

namespace tolvane {

/// How much later than its PID file's time a recorded server may seem to have
/// started: the clocks' granularity.
constexpr auto START_ALLOWANCE = std::chrono::seconds(2);

/// A probe's three answers: only `no` may delete a record or let a second
/// server start, and only `yes` may lead to a signal.
enum class Answer { no, yes, cannot_tell };

/// A probe's answer, and for cannot_tell what failed, in the system's words.
struct Verdict {
  Answer answer = Answer::no;
  std::string error;
};

}  // namespace tolvane
