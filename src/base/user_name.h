#pragma once

#include <string>
#include <sys/types.h>

namespace tolvane {

/// The login name of user `uid`, for a text; "uid N" when the system has none.
std::string user_name(uid_t uid);

}  // namespace tolvane
