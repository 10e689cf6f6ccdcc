// The command registry, the answers made of results, and the argument readers.
#include <exception>
#include <memory>

#include "contract.h"
#include "dispatcher.h"

namespace paperwick {

// `ProgramWindows` admits the board and every window whose label starts with the note prefix.
// `BoardOnly` admits only the board.
bool access_allows(Access access, std::string_view window_label) {
  switch (access) {
    case Access::AnyWindow:
      return true;
    case Access::ProgramWindows:
      return window_label == kBoardLabel || window_label.starts_with(kNoteLabelPrefix);
    case Access::BoardOnly:
      return window_label == kBoardLabel;
  }
  // Reached only for a value outside the three listed access kinds.
  return false;
}

// Names are unique. Registering a name a second time throws `logic_error` and leaves the first
// command in place.
void Registry::add(Command command) {
  std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second)
    throw std::logic_error("command " + name + " is registered twice");
}

void Registry::sync(std::string name, Access access, SyncHandler handler) {
  add(Command{std::move(name), access, std::move(handler)});
}

// Differs from `sync` only in passing true as the fourth `Command` member.
void Registry::store(std::string name, Access access, SyncHandler handler) {
  add(Command{std::move(name), access, std::move(handler), true});
}

void Registry::async(std::string name, Access access, AsyncHandler handler) {
  add(Command{std::move(name), access, std::move(handler)});
}

const Command* Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

// Wraps `reply` so that only the first answer is delivered. The flag sits in a `shared_ptr`, so
// every copy of `once` kept by an async handler shares it.
void Registry::dispatch(HostContext& context, const Call& call, Reply reply) const {
  // Exactly one answer, whatever the handler does.
  auto answered = std::make_shared<bool>(false);
  Reply once = [answered, reply = std::move(reply)](Answer answer) {
    if (*answered) return;
    *answered = true;
    reply(std::move(answer));
  };
  const Command* command = find(call.command);
  // An unknown command and a refused window are both answered with a failure before any handler
  // runs.
  if (command == nullptr) return once(Answer::fail("command " + call.command + " not found"));
  if (!access_allows(command->access, call.window_label))
    return once(Answer::fail(call.command + " not allowed for this window"));
  // A thrown exception becomes a failure answer. If an async handler has already answered before
  // throwing, that failure is dropped by `once`.
  try {
    if (const auto* run = std::get_if<SyncHandler>(&command->handler)) {
      once((*run)(context, call));
    } else {
      std::get<AsyncHandler>(command->handler)(context, call, once);
    }
  } catch (const std::exception& e) {
    once(Answer::fail(e.what()));
  } catch (...) {
    once(Answer::fail("command " + call.command + " failed unexpectedly"));
  }
}

// These helpers map a failed result to `Answer::fail` with its text, and a success to the matching
// answer kind.
Answer answer_of(const Status& status) {
  return status ? Answer::ok() : Answer::fail(status.error());
}

Answer answer_of(Expected<Json> value) {
  return value ? Answer::ok(std::move(*value)) : Answer::fail(value.error());
}

Answer answer_of(Expected<std::vector<std::uint8_t>> bytes) {
  return bytes ? Answer::raw(std::move(*bytes)) : Answer::fail(bytes.error());
}

Answer answer_of_text(Expected<std::string> json) {
  return json ? Answer::json_text(std::move(*json)) : Answer::fail(json.error());
}

// ---- Args

const Json* Args::find(std::string_view key) const {
  // No args at all means the call carried a bytes payload, which is an error for any key lookup.
  // Args that are not an object make every key look absent.
  if (!call_.args) {
    throw ArgumentError("command " + call_.command + " expected a value for key " +
                        std::string(key) + " but the IPC call used a bytes payload");
  }
  if (!call_.args->is_object()) return nullptr;
  auto it = call_.args->find(key);
  return it == call_.args->end() ? nullptr : &*it;
}

const Json& Args::require(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) {
    throw ArgumentError("command " + call_.command + " missing required key " + std::string(key));
  }
  return *v;
}

ArgumentError Args::invalid(std::string_view key, std::string_view description) const {
  return ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_.command +
                       "`: " + std::string(description));
}

// Trace: the value 3 with the expectation "a string" gives "invalid type: integer `3`, expected a
// string". String values are dumped with invalid UTF-8 replaced, so the message stays valid text.
std::string Args::type_mismatch(const Json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case Json::value_t::null:
      found = "null";
      break;
    case Json::value_t::boolean:
      found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      found = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      found = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::string:
      found = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array:
      found = "sequence";
      break;
    case Json::value_t::object:
      found = "map";
      break;
    default:
      found = "value";
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// Returns a copy of the argument, so callers may change it freely.
Json Args::value(std::string_view key) const { return require(key); }

std::string Args::string(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_string()) throw invalid(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_boolean()) throw invalid(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

// Integers are accepted too and converted to double.
double Args::number(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_number()) throw invalid(key, type_mismatch(v, "a number"));
  return v.get<double>();
}

// For all the optional readers, JSON null counts as absent. A present value of the wrong type
// still throws.
std::optional<Json> Args::optional_value(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

std::optional<std::string> Args::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw invalid(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::optional<bool> Args::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throw invalid(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

}  // namespace paperwick
