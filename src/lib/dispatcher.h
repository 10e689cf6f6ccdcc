// Command dispatch: one table maps each command name to its handler.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "interfaces.h"

namespace paperwick {

// One call as the bridge hands it over.
struct Call {
  std::string command;
  // The JSON arguments (normally an object); empty when the call carried raw bytes.
  std::optional<Json> args;
  // The raw body, when the call carried bytes instead of JSON.
  std::vector<std::uint8_t> bytes;
  // Request headers, names in lower case.
  std::map<std::string, std::string> headers;
  // Label of the window the call came from ("main", "note-<id>").
  std::string window_label;
};

// Exactly one of: a JSON value, raw bytes, or a failure text.
struct Answer {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  Json json;
  std::vector<std::uint8_t> bytes;
  std::string error;

  static Answer ok(Json value = nullptr) { return {Kind::Json, std::move(value), {}, {}}; }
  static Answer raw(std::vector<std::uint8_t> data) { return {Kind::Bytes, nullptr, std::move(data), {}}; }
  static Answer fail(std::string text) { return {Kind::Failure, nullptr, {}, std::move(text)}; }
};

}  // namespace paperwick
