// The host and the pages agree on every command, event and window label: the
// host's registry (the library's commands and the shell's window operations)
// and its event names against the lists in ui/shell/contract.ts.
#include "contract.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "capture_setting.h"
#include "dispatcher.h"
#include "shell_ops.h"
#include "update_service.h"

namespace paperwick {
namespace {

// Reads the whole file named by PAPERWICK_UI_CONTRACT as raw bytes. If the file cannot be opened,
// nothing is read and the result is empty, so every later search misses and keys_of reports the
// missing block.
std::string contract_source() {
  std::ifstream in(PAPERWICK_UI_CONTRACT, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The keys of `export const NAME = { ... } as const;`, one entry a line.
std::set<std::string> keys_of(const std::string& source, const std::string& name) {
  const std::string open = "export const " + name + " = {";
  auto begin = source.find(open);
  if (begin == std::string::npos) {
    ADD_FAILURE() << open << " is missing from " << PAPERWICK_UI_CONTRACT;
    return {};
  }
  // The block ends at the first "} as const;" after its opening, so a later constant's closing
  // cannot widen it.
  auto end = source.find("} as const;", begin);
  std::string block = source.substr(begin + open.size(), end - begin - open.size());
  // Only lines whose value starts with json<, bytes< or event< count, and the key may be quoted,
  // so both list_notes: bytes<…> and "save-note": json<…> yield their names. Nested type lines and
  // comment lines do not match.
  static const std::regex entry(R"re(^\s*"?([A-Za-z0-9_-]+)"?\s*:\s*(json|bytes|event)<)re");
  std::set<std::string> keys;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) keys.insert(m[1]);
  }
  return keys;
}

std::string string_constant(const std::string& source, const std::string& name) {
  std::smatch m;
  // The name is pasted into the pattern as it is, so it must hold only characters with no regex
  // meaning.
  std::regex constant("export const " + name + R"re( = "([^"]*)";)re");
  // "(missing)" takes the place of a constant that is not found, so the comparison fails and shows
  // that the constant is absent.
  return std::regex_search(source, m, constant) ? std::string(m[1]) : "(missing)";
}

// Both directions are checked, so a name missing from either side gets its own message.
void expect_same(const std::set<std::string>& host, const std::set<std::string>& ui,
                 const char* what) {
  for (const auto& name : host)
    EXPECT_TRUE(ui.contains(name)) << what << " " << name << " is not in ui/shell/contract.ts";
  for (const auto& name : ui)
    EXPECT_TRUE(host.contains(name)) << what << " " << name << " is listed in ui/shell/contract.ts"
                                     << " but the host has no such " << what;
}

TEST(Contract, EveryCommandOnBothSides) {
  Registry registry = command_table();
  shell::add_window_operations(registry);
  // The reach callback always answers Pending; only the names these operations register matter
  // here.
  shell::add_quick_capture_operations(registry, [] { return shell::GlobalHotkey::Reach::Pending; });
  auto names = registry.names();
  // Update operations are not in the registry, so their names are added to the host side
  // separately.
  for (const auto& name : shell::UpdateService::operation_names()) names.push_back(name);
  expect_same({names.begin(), names.end()}, keys_of(contract_source(), "COMMANDS"), "command");
}

TEST(Contract, EveryEventOnBothSides) {
  std::set<std::string> host(event::kAll.begin(), event::kAll.end());
  expect_same(host, keys_of(contract_source(), "EVENTS"), "event");
}

TEST(Contract, WindowLabels) {
  std::string source = contract_source();
  EXPECT_EQ(string_constant(source, "BOARD_LABEL"), kBoardLabel);
  EXPECT_EQ(string_constant(source, "NOTE_LABEL_PREFIX"), kNoteLabelPrefix);
}

}  // namespace
}  // namespace paperwick
