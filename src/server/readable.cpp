#include "server/readable.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>

namespace tolvane {

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  if (fd < 0)
    return false;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0)
      return true;
    if (ready == 0 || errno != EINTR)
      return false;
  }
}

void pause_for(std::chrono::microseconds span) {
  timespec t = {static_cast<time_t>(span.count() / 1000000), static_cast<long>(span.count() % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace tolvane
