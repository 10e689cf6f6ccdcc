// Command dispatch: what a call carries, how its arguments are read, and the
// registry that maps each command name to its entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "interfaces.h"
#include "result.h"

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
  // JsonText is a JSON answer that is already text (valid JSON, valid UTF-8),
  // sent as it is rather than built as a value and written out again.
  enum class Kind { Json, JsonText, Bytes, Failure };
  Kind kind = Kind::Json;
  Json json;
  std::vector<std::uint8_t> bytes;
  std::string error;
  std::string text;
  // For JsonText, when made ahead: `text` compressed as gzip.
  std::shared_ptr<const std::string> gzipped;

  static Answer ok(Json value = nullptr) { return {Kind::Json, std::move(value), {}, {}, {}, {}}; }
  static Answer json_text(std::string json, std::shared_ptr<const std::string> gzipped = {}) {
    return {Kind::JsonText, nullptr, {}, {}, std::move(json), std::move(gzipped)};
  }
  static Answer raw(std::vector<std::uint8_t> data) {
    return {Kind::Bytes, nullptr, std::move(data), {}, {}, {}};
  }
  static Answer fail(std::string text) {
    return {Kind::Failure, nullptr, {}, std::move(text), {}, {}};
  }
};

// The one edge where the library's results become answers: a value becomes
// the answer, a Failure its text. Everything below the command handlers
// reports failures as Expected or Status (result.h).
Answer answer_of(const Status& status);
Answer answer_of(Expected<Json> value);
// A JSON answer already written out as text (valid JSON, valid UTF-8).
Answer answer_of_text(Expected<std::string> json);
// Raw bytes.
Answer answer_of(Expected<std::vector<std::uint8_t>> bytes);

class Store;
class CardList;
class PendingOpen;
class NoteWindows;
class PathGrants;
namespace account {
class Listeners;
class SecretStore;
}  // namespace account

// What the command handlers work on. Everything is owned elsewhere and lives
// as long as the program; every pointer is set before the first dispatch.
struct HostContext {
  Store* store = nullptr;
  EventSink* events = nullptr;
  WindowRegistry* windows = nullptr;
  // The queue of exchange files handed to the program, and the note windows.
  PendingOpen* pending = nullptr;
  NoteWindows* note_windows = nullptr;
  // The files the user handed over; without it no file is read or written.
  PathGrants* grants = nullptr;
  // The absolute path the program was started by, for the autostart entry.
  std::string program_path = {};
  // The sign-in listeners and the credential store.
  account::Listeners* listeners = nullptr;
  account::SecretStore* secrets = nullptr;
  // The board's card list, made from the note file `store` keeps.
  CardList* cards = nullptr;
};

// An argument error, raised while a handler reads its arguments and answered
// as a failure with its text before the command's own steps run.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a call's JSON arguments by key. Every read either gives the value or
// throws ArgumentError with one of these texts:
//   "command {cmd} missing required key {key}"
//   "invalid args `{key}` for command `{cmd}`: {description}"
//   "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
// Optional arguments that are absent or null count as not given.
class Args {
 public:
  explicit Args(const Call& call) : call_(call) {}

  // Any JSON value, null included.
  Json value(std::string_view key) const;
  std::string string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;

  std::optional<Json> optional_value(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;

  // For arguments of other shapes: `convert` turns the JSON value into the
  // wanted type and throws std::invalid_argument with a description when it
  // cannot; that becomes the "invalid args" text.
  template <class T, class Convert>
  T read(std::string_view key, Convert&& convert) const {
    const Json& v = require(key);
    try {
      return convert(v);
    } catch (const std::invalid_argument& e) {
      throw invalid(key, e.what());
    }
  }
  template <class T, class Convert>
  std::optional<T> read_optional(std::string_view key, Convert&& convert) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    try {
      return convert(*v);
    } catch (const std::invalid_argument& e) {
      throw invalid(key, e.what());
    }
  }

  // The description used for a value of the wrong type, e.g.
  // "invalid type: number 7, expected a string".
  static std::string type_mismatch(const Json& value, std::string_view expected);

 private:
  const Json& require(std::string_view key) const;
  const Json* find(std::string_view key) const;
  ArgumentError invalid(std::string_view key, std::string_view description) const;

  const Call& call_;
};

// A call's JSON body read by the same rules as the data files (no byte-order
// mark, at most 128 levels of nesting, valid UTF-8), so that nothing a command
// stores can make the data file unreadable afterwards. An empty body is {}.
// Failure: "invalid arguments: " followed by the reader's description.
Expected<Json> parse_call_arguments(std::string_view body);

// Which windows may call a command, by the label of the calling window.
enum class Access {
  // Every window of the program.
  AnyWindow,
  // The board ("main") and the note windows ("note-*").
  ProgramWindows,
  // The board alone.
  BoardOnly,
};
bool access_allows(Access access, std::string_view window_label);

// Answers a call; called exactly once per call, now or later.
using Reply = std::function<void(Answer)>;
// Runs the command to its end and answers before it returns.
using SyncHandler = std::function<Answer(HostContext&, const Call&)>;
// Answers through the reply, now or later (a dialog waits for the user).
using AsyncHandler = std::function<void(HostContext&, const Call&, Reply)>;

// One command: its name exactly as the pages call it, who may call it, and
// its handler. Handlers read their arguments through Args (which produces the
// argument errors) and answer Answer::ok(json), Answer::json_text(text),
// Answer::raw(bytes) or Answer::fail(text).
struct Command {
  std::string name;
  Access access = Access::AnyWindow;
  std::variant<SyncHandler, AsyncHandler> handler;
  // Reads or rewrites the note or layout file: the window shell runs it on
  // its store worker, off the main thread, in the order the calls came.
  bool store_worker = false;
  // Waits on another program (the desktop's Secret Service), which may answer
  // late or never: the window shell runs it on a thread of its own, in the
  // order the calls came, so that no window waits with it.
  bool waits_on_service = false;

  bool async() const { return handler.index() == 1; }
};

// The program's commands by name. Each part of the program adds its own
// group of commands from its own file (an add_..._commands function).
class Registry {
 public:
  // A name added twice is a mistake in the program: std::logic_error.
  void add(Command command);
  void sync(std::string name, Access access, SyncHandler handler);
  void async(std::string name, Access access, AsyncHandler handler);
  // A command answered at once that works on the whole note file (see
  // Command::store_worker).
  void store(std::string name, Access access, SyncHandler handler);

  const Command* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Every name, in ascending order.
  std::vector<std::string> names() const;

  // Runs one call: finds the command by its whole name, checks that the
  // calling window may use it, runs it and answers through `reply`, exactly
  // once. An unknown name is answered "command {name} not found" and touches
  // nothing; a window the command is not for gets "{name} not allowed for
  // this window". Argument errors, and any exception a handler lets escape,
  // become failure texts.
  void dispatch(HostContext& context, const Call& call, Reply reply) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The program's commands: every group below (src/program/commands.cpp). The
// window shell adds its window operations to a copy.
const Registry& command_table();

// Runs one call of command_table() and gives its answer. A command that
// answers later fails here with "command {name} answers later".
Answer dispatch(HostContext& context, const Call& call);

// The groups of commands, each from its own file.
void add_note_commands(Registry& registry);       // note_commands.cpp
void add_file_commands(Registry& registry);       // file_commands.cpp
void add_autostart_commands(Registry& registry);  // autostart.cpp
void add_account_commands(Registry& registry);    // src/account/account_commands.cpp

}  // namespace paperwick
