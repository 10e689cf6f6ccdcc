#include "dispatcher.h"
#include "json_io.h"

namespace paperwick {

// An empty body means no arguments, as an empty object; parse errors keep the parser's message.
Expected<Json> parse_call_arguments(std::string_view body) {
  if (body.empty()) return Json::object();
  auto value = parse_json(body);
  if (!value) return Failure{"invalid arguments: " + value.error()};
  return value;
}

}  // namespace paperwick
