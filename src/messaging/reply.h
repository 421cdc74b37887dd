#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// One JSON value of a reply: a boolean, an integer, null or a text.
struct Value {
  enum class Kind : unsigned char { boolean, integer, null, text };
  Kind kind = Kind::null;
  bool flag = false;
  long long number = 0;
  std::string text;  // UTF-8; bytes that are not UTF-8 are kept and escaped as \udcXX
};

/// A reply member: its name and its value.
struct Member {
  std::string_view name;
  Value value;
};

/// A reply: a JSON object whose members keep the order in which they were put.
struct Reply {
  std::vector<Member> members;
};

/// A boolean value.
Value boolean(bool flag);
/// An integer value, written in plain decimal.
Value integer(long long number);
/// The null value.
Value null();
/// A text value.
Value text(std::string utf8);

/// The reply of a command that failed: `ok` false and the error text.
Reply failed(std::string error);

/// Appends `utf8` as a JSON string in pure ASCII: \" \\ \b \f \n \r \t, other
/// characters outside 0x20-0x7E as \u escapes of their UTF-16 code units.
/// A byte that is not part of a valid UTF-8 sequence is written as \udc80+byte.
void append_json_string(std::string& out, std::string_view utf8);

/// The reply as one line of JSON text: `{"ok": true, "pid": null}`, members in order.
std::string reply_json(const Reply& reply);

}  // namespace tolvane
