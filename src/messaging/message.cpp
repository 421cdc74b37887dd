#include "messaging/message.h"

#include <nlohmann/json.hpp>

#include "messaging/utf8.h"

namespace tolvane {

namespace {

// Walks the parse without building a document: only the top level's kind and
// its `command` member matter, so memory stays that of the body itself however
// deep or wide the value is.
struct CommandFinder {
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  size_t depth = 0;
  bool top_is_null = false;
  bool top_is_object = false;
  bool at_command = false;  // the next value at depth 1 is a `command` member's
  std::optional<std::string> command;

  // A value starts at the current depth; take note when it is the top level or
  // the value of a top-level `command` member.
  void value(bool is_null, std::optional<std::string>&& word) {
    if (depth == 0) {
      top_is_null = is_null;
      return;
    }
    if (depth == 1 && top_is_object && at_command) {
      command = std::move(word);
      at_command = false;
    }
  }

  bool null() { return value(true, {}), true; }
  bool boolean(bool) { return value(false, {}), true; }
  bool number_integer(number_integer_t) { return value(false, {}), true; }
  bool number_unsigned(number_unsigned_t) { return value(false, {}), true; }
  bool number_float(number_float_t, const string_t&) { return value(false, {}), true; }
  bool string(string_t& s) { return value(false, std::move(s)), true; }
  bool binary(binary_t&) { return value(false, {}), true; }
  bool start_object(size_t) {
    if (depth == 0)
      top_is_object = true;
    value(false, {});
    ++depth;
    return true;
  }
  bool key(string_t& k) {
    at_command = depth == 1 && k == "command";
    return true;
  }
  bool end_object() { return --depth, true; }
  bool start_array(size_t) {
    value(false, {});
    ++depth;
    return true;
  }
  bool end_array() { return --depth, true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::optional<Message> decode_message(std::string_view body) {
  // The JSON reader skips a leading byte-order mark by itself; a body that
  // starts with one is refused here instead.
  if (body.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK)
    return std::nullopt;
  if (!valid_utf8(body))
    return std::nullopt;
  // The JSON reader takes a NUL byte for the end of its input; JSON text never
  // holds one raw, so what follows it must not be ignored.
  if (body.find('\0') != std::string_view::npos)
    return std::nullopt;
  CommandFinder finder;
  bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &finder,
                                          nlohmann::json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed || finder.top_is_null)
    return std::nullopt;
  return Message{std::move(finder.command)};
}

}  // namespace tolvane
