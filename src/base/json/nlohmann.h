#pragma once
// tvl::json adapter for nlohmann-json: conversions between json::Value and
// nlohmann::json / nlohmann::ordered_json, a strict parse straight to an
// ordered value, and writing nlohmann values with this module's byte rules
// (escapes, number forms). Include it only where nlohmann values are used;
// json.h stays free of nlohmann.
//
// Objects: a json::Value keeps duplicate keys, nlohmann objects cannot; the
// conversion lets a later duplicate replace the earlier value (an ordered
// value keeps the place of the first). nlohmann::json holds its keys in byte
// order, nlohmann::ordered_json in insertion order. Numbers keep their kind:
// unsigned, signed (negative) and floating point; a non-negative signed
// nlohmann integer becomes Unsigned. Binary values become arrays of their
// bytes; discarded values become null.
//
// Thread safety: pure functions.

#include <nlohmann/json.hpp>

#include "base/json/json.h"

namespace tvl::json {

nlohmann::json to_nlohmann(const Value& v);
nlohmann::ordered_json to_ordered_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::json& j);
Value from_nlohmann(const nlohmann::ordered_json& j);

// Strict parse (the syntax errors and positions of json::parse).
Result<nlohmann::json> parse_nlohmann(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// Writes an nlohmann value in its own member order.
void write_nlohmann(Writer& w, const nlohmann::json& j);
void write_nlohmann(Writer& w, const nlohmann::ordered_json& j);
// Compact text of an nlohmann value by this module's rules (fails on a
// string that is not UTF-8).
Result<std::string> dump(const nlohmann::json& j);
Result<std::string> dump(const nlohmann::ordered_json& j);

}  // namespace tvl::json
