#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/message.h"
#include "messaging/reply.h"

namespace tolvane {

/// The most body bytes a message may bring: Chrome sends at most 64 MiB to a
/// host. A longer body is read to its end, dropped, and gives no message.
constexpr size_t MESSAGE_LIMIT = size_t{64} << 20;

/// Where frame bytes come from: puts up to `count` bytes into `buf` and returns
/// how many; 0 at the end of the input (a read error counts as the end).
using ByteSource = std::function<size_t(char* buf, size_t count)>;

/// The body of one frame taken from `source`: the 4-byte little-endian length,
/// then up to that many bytes, fewer when the input ends first. Never asks for a
/// byte past the announced body, and holds memory for the bytes that came, not
/// for the length announced. Absent when the input ends inside the length,
/// and for a body longer than MESSAGE_LIMIT or than memory can hold, which is
/// read to its end in bounded memory and dropped.
std::optional<std::string> read_frame_body(const ByteSource& source);

/// As above, reading the descriptor `fd`.
std::optional<std::string> read_frame_body(int fd);

/// Reads one frame from `fd` and decodes it; absent when there is no message.
std::optional<Message> read_message(int fd);

/// The 4-byte little-endian length field announcing `length` body bytes.
std::string length_field(uint32_t length);

/// `body` framed for the channel: its length, 4 bytes little-endian, then itself.
std::string frame(std::string_view body);

/// The little-endian 32-bit length held in `bytes[0..4)`.
uint32_t frame_length(const unsigned char bytes[4]);

/// Takes `bytes` as exactly one frame and puts its body in *body; "" when they
/// are, else what is wrong ("no reply", "short frame: 3 bytes", ...).
std::string unframe(std::string_view bytes, std::string* body);

/// Writes all of `bytes` to `fd`, retrying short writes; false when a write fails.
bool write_all(int fd, std::string_view bytes);

/// Writes `reply` to `fd` as one frame; false when it cannot be written whole.
bool send_message(const Reply& reply, int fd);

}  // namespace tolvane
