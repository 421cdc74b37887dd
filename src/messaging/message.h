#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

/// What the launcher takes from one incoming message: the command word, when the
/// message is an object whose (last) `command` member is a text. Every other
/// readable message, `false`, `0`, `""`, `[]` and `true` alike, carries no word.
struct Message {
  std::optional<std::string> command;
};

/// Decodes a frame body: strict UTF-8 without a byte-order mark, exactly one JSON
/// value with only JSON white space around it. Absent when the body fails any of
/// these or is `null`.
std::optional<Message> decode_message(std::string_view body);

}  // namespace tolvane
