#pragma once

#include <string>
#include <string_view>

namespace tolvane {

/// Whether `path` names an existing entry, following symbolic links (a link to
/// nothing does not exist); false too when it cannot be looked at.
bool path_exists(const std::string& path);

/// Whether `path` is a folder, following links; false when it cannot be looked at.
bool is_dir(const std::string& path);

/// `base` joined with `name` by the path separator.
std::string join_path(std::string_view base, std::string_view name);

/// The folder part of an absolute path: "/a/b" gives "/a", "/a" gives "/".
std::string parent_folder(std::string_view path);

/// The absolute, link-free form of an existing path; "" when it cannot be had.
std::string real_path(const std::string& path);

/// Up to about `limit` bytes of the file at `path`, from its start; "" when it
/// cannot be opened, what was read before a failed read.
std::string read_text(const std::string& path, size_t limit);

/// How read_whole_file ended.
enum class WholeRead { read, too_large, not_regular, failed };

/// The whole of the regular file at `path`, following links, into *text when
/// it holds no more than `limit` bytes. It is opened without waiting, so a
/// FIFO in its place holds nothing up. too_large past the limit; not_regular
/// for a FIFO, a device or a folder, and failed when it cannot be opened or
/// read, each with *err set (not_regular_error's words, os_error's).
WholeRead read_whole_file(const std::string& path, size_t limit, std::string* text, std::string* err);

}  // namespace tolvane
