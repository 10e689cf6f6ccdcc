// The program's command table and the argument readers.
#include <cmath>
#include <exception>

#include "autostart.h"
#include "cards.h"
#include "device_name.h"
#include "dispatcher.h"
#include "file_commands.h"
#include "geo.h"
#include "json_io.h"
#include "listener.h"
#include "path_grants.h"
#include "pending_open.h"
#include "secrets.h"
#include "store.h"

namespace paperwick {
namespace {

// A success answers with no value; a failure carries the status's error text.
Answer from_status(const Status& status) {
  return status ? Answer::ok() : Answer::fail(status.error());
}

Answer from_value(Expected<Json> value) {
  return value ? Answer::ok(std::move(*value)) : Answer::fail(value.error());
}

// Page script reaches only the files the user handed over in this run.
Answer read_granted(const HostContext& ctx, const Call& call) {
  std::string path = Args(call).string("path");
  // Without a grants object every read is refused, as is any path the grants do not allow.
  if (ctx.grants == nullptr || !ctx.grants->may_read(path)) return Answer::fail(read_refusal(path));
  return read_file_bytes(path);
}

Answer write_granted(const HostContext& ctx, const Call& call) {
  // The shape errors ("expected raw bytes", "missing path") come first.
  auto header = call.headers.find("x-path");
  // A call with JSON arguments, or one without an x-path header, goes to write_file_bytes before
  // any grant check, so its shape errors are what the caller sees.
  if (call.args || header == call.headers.end()) return write_file_bytes(call);
  std::optional<std::string> path = decode_x_path(header->second);
  if (!path) return write_file_bytes(call);
  if (ctx.grants == nullptr || !ctx.grants->may_write(*path))
    return Answer::fail(write_refusal(*path));
  return write_file_bytes(call);
}

}  // namespace

// To add a command: one entry below, its name exactly as the UI calls it,
// reading its arguments through Args (which produces the argument errors) and
// answering Answer::ok(json), Answer::json_text(text), Answer::raw(bytes) or
// Answer::fail(text). What
// a handler needs from the program goes into HostContext.
const CommandTable& command_table() {
  // The table is built once, on the first call, and the language makes that first initialisation
  // thread-safe; dispatch looks each call up in it by name.
  static const CommandTable table = {
      {"list_notes",
       [](HostContext& ctx, const Call&) {
         // The stored text is answered as JSON text as it is, without being parsed into Json here.
         auto text = ctx.store->list_notes_text();
         return text ? Answer::json_text(std::move(*text)) : Answer::fail(text.error());
       }},
      {"list_cards",
       [](HostContext& ctx, const Call&) {
         // CardList::list defaults to thumbnails on, so this answers the full list with each
         // card's ink thumbnail.
         auto text = program_card_list().list(*ctx.store);
         return text ? Answer::json_text(std::move(*text)) : Answer::fail(text.error());
       }},
      {"notes_file_path",
       [](HostContext&, const Call&) {
         auto path = data_file_path(kNotesFile);
         return path ? Answer::ok(Json(path->string())) : Answer::fail(path.error());
       }},
      {"save_note",
       [](HostContext& ctx, const Call& call) {
         Args args(call);
         // Args checks only that the key is present; any JSON value passes on to the store.
         Json note = args.value("note");
         // A missing or null "source" gives nullopt; any other non-string value throws an argument
         // error.
         std::optional<std::string> source = args.optional_string("source");
         return from_status(ctx.store->upsert_note(note, source, *ctx.events));
       }},
      {"save_notes",
       [](HostContext& ctx, const Call& call) {
         Args args(call);
         Json notes = args.value("notes");
         std::optional<std::string> source = args.optional_string("source");
         return from_status(ctx.store->upsert_notes(notes, source, *ctx.events));
       }},
      {"get_note",
       [](HostContext& ctx, const Call& call) {
         std::string id = Args(call).string("id");
         auto text = ctx.store->get_note_text(id);
         return text ? Answer::json_text(std::move(*text)) : Answer::fail(text.error());
       }},
      {"delete_note",
       [](HostContext& ctx, const Call& call) {
         std::string id = Args(call).string("id");
         return from_status(ctx.store->delete_note(id, *ctx.events, *ctx.windows));
       }},
      {"get_layout",
       [](HostContext& ctx, const Call&) { return from_value(ctx.store->get_layout()); }},
      {"set_layout_entry",
       [](HostContext& ctx, const Call& call) {
         Args args(call);
         std::string id = args.string("id");
         Json entry = args.value("entry");
         return from_status(ctx.store->set_layout_entry(id, std::move(entry)));
       }},
      {"open_note_window",
       [](HostContext& ctx, const Call& call) {
         return open_note_window_command(*ctx.note_windows, call);
       }},
      {"read_file_bytes",
       [](HostContext& ctx, const Call& call) { return read_granted(ctx, call); }},
      {"write_file_bytes",
       [](HostContext& ctx, const Call& call) { return write_granted(ctx, call); }},
      {"take_pending_open",
       [](HostContext& ctx, const Call&) { return Answer::ok(Json(ctx.pending->take())); }},
      {"get_autostart",
       [](HostContext&, const Call&) {
         auto entry = autostart_entry_path();
         if (!entry) return Answer::fail(entry.error());
         // The entry path is found first; a failure there or in reading its state is answered with
         // that step's error.
         auto enabled = autostart_enabled(*entry);
         return enabled ? Answer::ok(*enabled) : Answer::fail(enabled.error());
       }},
      {"set_autostart",
       [](HostContext& ctx, const Call& call) {
         bool enabled = Args(call).boolean("enabled");
         auto entry = autostart_entry_path();
         if (!entry) return Answer::fail(entry.error());
         return from_status(set_autostart(*entry, enabled, ctx.program_path));
       }},
      {"hv_account_listen",
       [](HostContext& ctx, const Call&) {
         // A missing listener fails here rather than being dereferenced.
         if (ctx.listeners == nullptr) return Answer::fail("the sign-in listener is not available");
         auto port = ctx.listeners->listen();
         return port ? Answer::ok(*port) : Answer::fail(port.error());
       }},
      {"hv_account_device_name",
       [](HostContext&, const Call&) { return Answer::ok(account::device_name()); }},
      {"hv_account_get_secret",
       [](HostContext& ctx, const Call& call) {
         std::string app_id = Args(call).string("appId");
         // The "appId" argument is read before this check, so a missing or mistyped id reports the
         // argument error even when there is no credential store.
         if (ctx.secrets == nullptr) return Answer::fail("the credential store is not available");
         auto secret = account::get_secret(*ctx.secrets, app_id);
         if (!secret) return Answer::fail(secret.error());
         // The outer check handles a failed lookup; a lookup that finds no secret still succeeds
         // and answers ok with no value.
         return *secret ? Answer::ok(**secret) : Answer::ok();
       }},
      {"hv_account_set_secret",
       [](HostContext& ctx, const Call& call) {
         Args args(call);
         std::string app_id = args.string("appId");
         std::string value = args.string("value");
         if (ctx.secrets == nullptr) return Answer::fail("the credential store is not available");
         return from_status(account::set_secret(*ctx.secrets, app_id, value));
       }},
      {"hv_account_delete_secret",
       [](HostContext& ctx, const Call& call) {
         std::string app_id = Args(call).string("appId");
         if (ctx.secrets == nullptr) return Answer::fail("the credential store is not available");
         return from_status(account::delete_secret(*ctx.secrets, app_id));
       }},
  };
  return table;
}

Expected<Json> parse_call_arguments(std::string_view body) {
  // An empty body counts as an empty object, so a command that takes no arguments still works, and
  // one that needs a key reports "missing required key".
  if (body.empty()) return Json::object();
  auto value = parse_json(body);
  if (!value) return Failure{"invalid arguments: " + value.error()};
  return value;
}

Answer dispatch(HostContext& context, const Call& call) {
  const CommandTable& table = command_table();
  auto it = table.find(call.command);
  // An unknown name fails with an answer; it never throws.
  if (it == table.end()) return Answer::fail("command " + call.command + " not found");
  try {
    // Each exception a handler throws becomes a failed answer carrying its message, so dispatch
    // itself never throws out of a handler.
    return it->second(context, call);
  } catch (const ArgumentError& e) {
    return Answer::fail(e.what());
  } catch (const std::exception& e) {
    return Answer::fail(e.what());
  } catch (...) {
    // A thrown value that is not a std::exception has no message, so the answer names the command
    // instead.
    return Answer::fail("command " + call.command + " failed unexpectedly");
  }
}

// ---- Args

const Json* Args::find(std::string_view key) const {
  // A bytes payload has no arguments at all, so any key lookup, even by an optional reader, throws
  // instead of returning null.
  if (!call_.args) {
    throw ArgumentError("command " + call_.command + " expected a value for key " +
                        std::string(key) + " but the IPC call used a bytes payload");
  }
  // When the arguments are not an object, every key counts as missing: require throws "missing
  // required key", and the optional readers give nullopt.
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

// Returns the error rather than throwing it, so callers write `throw invalid(...)` and the throw
// is visible at the call site.
ArgumentError Args::invalid(std::string_view key, std::string_view description) const {
  return ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_.command +
                       "`: " + std::string(description));
}

// Describes what was found. For example, 5 given where a string is wanted gives "invalid type:
// integer `5`, expected a string".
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
      // The replace handler puts a replacement character in place of invalid UTF-8 instead of
      // throwing, and the text stays quoted as JSON.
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

// Returns a copy of the member, and accepts any value, null included.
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

double Args::number(std::string_view key) const {
  const Json& v = require(key);
  if (!v.is_number()) throw invalid(key, type_mismatch(v, "a number"));
  // Integers are converted to double as well, so very large ones may lose precision.
  return v.get<double>();
}

std::optional<Json> Args::optional_value(std::string_view key) const {
  const Json* v = find(key);
  // The optional readers treat null as absent, but the required readers do not: "id": null given
  // to string() fails with "invalid type: null, expected a string".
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
