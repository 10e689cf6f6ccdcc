// The program's commands: every group of the host logic and of the account,
// in one registry.
#include <memory>

#include "dispatcher.h"

namespace paperwick {

const Registry& command_table() {
  static const Registry registry = [] {
    Registry r;
    add_note_commands(r);
    add_file_commands(r);
    add_autostart_commands(r);
    add_account_commands(r);
    return r;
  }();
  return registry;
}

Answer dispatch(HostContext& context, const Call& call) {
  auto answer = std::make_shared<std::optional<Answer>>();
  command_table().dispatch(context, call, [answer](Answer a) { *answer = std::move(a); });
  if (!*answer) return Answer::fail("command " + call.command + " answers later");
  return std::move(**answer);
}

}  // namespace paperwick
