#pragma once

#include <string>
#include <sys/types.h>

namespace tolvane {

/// The refusal that root gets for `path`, which belongs to `owner`, another
/// user: to run as that user, never to take their files over or remove them
/// ("/x/host belongs to alice (uid 1001): run the launcher as alice, not as
/// root (sudo -u alice ...)"; "#1001" for a user without a name).
std::string run_as_owner(const std::string& path, uid_t owner);

}  // namespace tolvane
