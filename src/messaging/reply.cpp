/*
 * Builds reply values and turns a whole reply into one line of ASCII JSON. Each builder sets the
 * kind and, except for null, the one field append_value reads for that kind. reply_json walks the
 * members in order, and names and texts alike go through append_json_string. The helpers all
 * append to the caller's string, so the pieces must be added in output order.
 */
#include "messaging/reply.h"

#include <charconv>

#include "messaging/utf8.h"

namespace tolvane {

Value boolean(bool flag) {
  Value v;
  v.kind = Value::Kind::boolean;
  v.flag = flag;
  return v;
}

Value integer(long long number) {
  Value v;
  v.kind = Value::Kind::integer;
  v.number = number;
  return v;
}

Value null() { return Value{}; }

Value text(std::string utf8) {
  Value v;
  v.kind = Value::Kind::text;
  v.text = std::move(utf8);
  return v;
}

Reply failed(std::string error) {
  return Reply{{{"ok", boolean(false)}, {"error", text(std::move(error))}}};
}

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_unit(std::string& out, unsigned unit) {
  const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                          HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
  out.append(escape, sizeof escape);
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x10000) {
    append_unit(out, c);
    return;
  }
  c -= 0x10000;
  append_unit(out, 0xD800 + (c >> 10));
  append_unit(out, 0xDC00 + (c & 0x3FF));
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind) {
  case Value::Kind::boolean:
    out += v.flag ? "true" : "false";
    return;
  case Value::Kind::integer: {
    // A 64-bit number takes at most 20 characters with its sign, so to_chars has room and its
    // error code is not looked at.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v.number).ptr;
    out.append(digits, end);
    return;
  }
  case Value::Kind::null:
    out += "null";
    return;
  case Value::Kind::text:
    append_json_string(out, v.text);
    return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char byte = static_cast<unsigned char>(utf8[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\')
        out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    switch (byte) {
    case '\b': out += "\\b"; ++i; continue;
    case '\f': out += "\\f"; ++i; continue;
    case '\n': out += "\\n"; ++i; continue;
    case '\r': out += "\\r"; ++i; continue;
    case '\t': out += "\\t"; ++i; continue;
    default: break;
    }
    char32_t c;
    size_t length = decode_utf8(utf8.substr(i), &c);
    if (length == 0) {
      // Paths are bytes, not text: a stray byte survives as a lone surrogate, as
      // a file system encoding with surrogate escapes would carry it.
      append_unit(out, 0xDC00 + byte);
      ++i;
      continue;
    }
    append_code_point(out, c);
    i += length;
  }
  out += '"';
}

std::string reply_json(const Reply& reply) {
  std::string out = "{";
  bool first = true;
  for (const Member& m : reply.members) {
    if (!first)
      out += ", ";
    first = false;
    append_json_string(out, m.name);
    out += ": ";
    append_value(out, m.value);
  }
  out += '}';
  return out;
}

}  // namespace tolvane
