#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::install_host {

/// The nesting of arrays and objects at which Chromium's JSON reader fails
/// (kAbsoluteMaxDepth in base/json/json_common.h): 199 levels read, 200 do not.
constexpr int CHROMIUM_JSON_DEPTH = 200;

/// A host manifest's text read as Chromium reads one: JSONFileValueDeserializer
/// with its default JSON_PARSE_CHROMIUM_EXTENSIONS (base/json/json_reader.h):
/// RFC 8259 JSON, plus comments, raw CR and LF in strings and \xNN escapes, a
/// leading byte-order mark, nesting below CHROMIUM_JSON_DEPTH, numbers that
/// are finite doubles, valid UTF-8 and no lone surrogate. The value, or absent
/// with *why (where, and what) when Chromium refuses the text.
std::optional<nlohmann::json> read_as_chromium(std::string_view text, std::string* why);

/// Whether a reply body is JSON to the extension's JavaScript: the bytes
/// decoded as UTF-8 with U+FFFD for what is not, then JSON.parse's grammar
/// (ECMA-262's JSON text: no byte-order mark, no comments, no raw control
/// characters in strings, numbers of any size, lone surrogate escapes
/// allowed, nesting of any depth). False with *why when JSON.parse would throw.
bool parses_as_javascript(std::string_view body, std::string* why);

/// The value of `text` as JSON.parse gives it (parses_as_javascript's
/// rules): members in the order written, a key given twice in its first
/// place with its last value, U+FFFD for what is not UTF-8, a lone surrogate
/// in its three-byte form (WTF-8), and Infinity for a number beyond a double;
/// absent with *why where parses_as_javascript is false. Memory linear in
/// the text, whatever its nesting.
std::optional<nlohmann::ordered_json> read_as_javascript(std::string_view text, std::string* why);

/// `x` as JavaScript writes a number (Number::toString): the shortest digits
/// that read back as it, "Infinity" and "-Infinity" beyond a double.
std::string javascript_number(double x);

/// A value read by read_as_javascript as the extension's script holds it,
/// written as JSON.stringify writes it, with one difference where JSON cannot
/// say it: a number beyond a double is Infinity (JSON.stringify would write
/// null, though the script holds Infinity). Members in JavaScript's order:
/// keys that are array indices first, in their values' order, then the rest
/// as read. Of any depth.
std::string javascript_text(const nlohmann::ordered_json& value);

/// `bytes` as a browser decodes a reply before JSON.parse: UTF-8, with U+FFFD
/// for each byte that is not part of a valid sequence.
std::string decoded_utf8(std::string_view bytes);

/// `text` without a leading byte-order mark, as Firefox's TextDecoder drops
/// it from a manifest and from a reply (Firefox ESR 153 takes both with one).
std::string without_bom(const std::string& text);

}  // namespace tolvane::install_host
