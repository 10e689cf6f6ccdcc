// The account commands as the bridge calls them, on a store that records
// what it was asked: the order of the checks and what reaches the store.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "device_name.h"
#include "dispatcher.h"
#include "gtest/gtest.h"
#include "secrets.h"
#include "web_policy.h"

namespace paperwick::account {
namespace {

// A fake SecretStore that logs each request as "verb service account" and keeps a single value
// whatever names are passed. Tests can then assert exactly what the commands asked for, and that a
// refused call never got as far as the store.
class RecordingStore : public SecretStore {
 public:
  // Every call, in order. The tests compare this list exactly, so an extra read before a write, or
  // a call under other names, would fail them.
  std::vector<std::string> calls;
  // One slot for all names: write overwrites it and remove empties it. While it is empty the get
  // command answers JSON null.
  std::optional<std::string> stored;

  // Hands back the slot as it stands; nullopt plays the part of a missing entry.
  Expected<std::optional<std::string>> read(const std::string& service,
                                            const std::string& account) override {
    calls.push_back("read " + service + " " + account);
    return stored;
  }
  Status write(const std::string& service, const std::string& account,
               const std::string& secret) override {
    calls.push_back("write " + service + " " + account);
    stored = secret;
    return ok_status();
  }
  Status remove(const std::string& service, const std::string& account) override {
    calls.push_back("remove " + service + " " + account);
    stored.reset();
    return ok_status();
  }
};

// Builds a Call from the name, arguments and window, leaves the two middle fields empty, and runs
// it through the real dispatcher. The default window is "main", the only window these tests let
// reach the secret.
Answer call(HostContext& ctx, const std::string& name, Json args,
            const std::string& window = "main") {
  return dispatch(ctx, Call{name, std::move(args), {}, {}, window});
}

// The secret holds the sign-in and the vault key: a script in any other
// window must not reach it.
TEST(AccountCommands, OnlyTheBoardReachesTheSecret) {
  RecordingStore store;
  // Filled beforehand so the last check can show there was a value the refused calls could have
  // returned.
  store.stored = "the secret";
  HostContext ctx;
  ctx.secrets = &store;
  const Json app = {{"appId", "paper-wick"}};
  const Json set = {{"appId", "paper-wick"}, {"value", "v"}};
  // The empty window name is refused like any other window that is not "main".
  for (const char* window : {"note-abc", "", "other"}) {
    for (const auto& [command, args] :
         {std::pair{"hv_account_get_secret", app}, std::pair{"hv_account_set_secret", set},
          std::pair{"hv_account_delete_secret", app}}) {
      Answer a = call(ctx, command, args, window);
      EXPECT_EQ(a.kind, Answer::Kind::Failure) << command << " from " << window;
      EXPECT_EQ(a.error, std::string(command) + " not allowed for this window");
    }
  }
  // The window is checked before anything else: not even a read reached the store.
  EXPECT_TRUE(store.calls.empty());
  // As a control, the same get from the default window returns the stored value.
  EXPECT_EQ(call(ctx, "hv_account_get_secret", app).json, "the secret");
}

TEST(AccountCommands, RefusedCallsNeverReachTheStore) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // One byte over the 4096-byte limit, which a later test shows is accepted.
  const std::string big(4097, 'x');
  // The app id is matched exactly, so a change of case or a trailing space is refused. Decoding
  // errors name the command and key and beat every other check, even with an oversized value.
  const std::vector<Case> cases = {
      {"hv_account_get_secret", {{"appId", "other-app"}}, "unknown app"},
      {"hv_account_get_secret", {{"appId", ""}}, "unknown app"},
      {"hv_account_get_secret", {{"appId", "Paper-wick"}}, "unknown app"},
      {"hv_account_delete_secret", {{"appId", ""}}, "unknown app"},
      {"hv_account_delete_secret", {{"appId", "paper-wick "}}, "unknown app"},
      {"hv_account_set_secret", {{"appId", ""}, {"value", "v"}}, "unknown app"},
      // The allow-list is checked before the size.
      {"hv_account_set_secret", {{"appId", "x"}, {"value", big}}, "unknown app"},
      {"hv_account_set_secret", {{"appId", "paper-wick"}, {"value", big}}, "too large"},
      // Argument errors come before either.
      {"hv_account_get_secret", Json::object(),
       "command hv_account_get_secret missing required key appId"},
      {"hv_account_set_secret",
       {{"appId", "paper-wick"}},
       "command hv_account_set_secret missing required key value"},
      {"hv_account_set_secret",
       {{"appId", 7}, {"value", big}},
       "invalid args `appId` for command `hv_account_set_secret`: invalid type: integer `7`, "
       "expected a string"},
      {"hv_account_delete_secret",
       {{"appId", nullptr}},
       "invalid args `appId` for command `hv_account_delete_secret`: invalid type: null, "
       "expected a string"},
  };
  RecordingStore store;
  HostContext ctx;
  ctx.secrets = &store;
  for (const Case& c : cases) {
    // The label is the command plus at most 80 bytes of it and the JSON args, so the 4097-byte
    // value does not flood the output.
    SCOPED_TRACE(c.command + (" " + c.args.dump()).substr(0, 80));
    Answer a = call(ctx, c.command, c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Failure);
    EXPECT_EQ(a.error, c.error);
  }
  // The store is fresh, so any call that got through would show up here.
  EXPECT_TRUE(store.calls.empty());
}

TEST(AccountCommands, AllowedCallsGoToTheStoreEntryOfTheApp) {
  RecordingStore store;
  HostContext ctx;
  ctx.secrets = &store;
  // Nothing is stored yet, so get answers null rather than failing.
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, nullptr);
  Answer set = call(ctx, "hv_account_set_secret",
                    {{"appId", "paper-wick"}, {"value", std::string(4096, 'v')}});
  EXPECT_EQ(set.kind, Answer::Kind::Json);
  EXPECT_EQ(set.json, nullptr);
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json,
            std::string(4096, 'v'));
  EXPECT_EQ(call(ctx, "hv_account_delete_secret", {{"appId", "paper-wick"}}).json, nullptr);
  // Each command touches the store once, under the fixed service name with the app id as account.
  // Set writes without reading first.
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{
                "read com.halvora.account paper-wick", "write com.halvora.account paper-wick",
                "read com.halvora.account paper-wick", "remove com.halvora.account paper-wick"}));
}

// device_name_from prefers its first argument whenever it is set and valid UTF-8, even when empty.
// Otherwise it falls back to a non-empty, valid host name, and then to "Windows PC". The result is
// capped at 80 characters.
TEST(AccountCommands, DeviceName) {
  // 100 one-byte characters: the result is the first 80.
  const std::string a100(100, 'a');
  std::string e100;
  // 100 two-byte characters (200 bytes). Cutting at 80 characters gives 160 bytes, so the cap
  // counts characters, not bytes.
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  struct Case {
    const char* computername;
    std::optional<std::string> host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"DESK-1", "ignored", "DESK-1"},
      {"", "ignored", ""},
      {a100.c_str(), std::nullopt, std::string(80, 'a')},
      // Never cut inside a character.
      {e100.c_str(), std::nullopt, e100.substr(0, 160)},
      {nullptr, "laptop", "laptop"},
      {nullptr, a100, std::string(80, 'a')},
      {"bad \xFF", "laptop", "laptop"},
      {nullptr, "", "Windows PC"},
      {nullptr, std::nullopt, "Windows PC"},
      {nullptr, "bad \xFF", "Windows PC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_name_from(c.computername, c.host), c.expected)
        << (c.computername ? c.computername : "(unset)");
  }
}

TEST(AccountCommands, DeviceNameCommandNeverFails) {
  HostContext ctx;
  // Uses whatever this machine reports, so only the shape is checked: a string no longer than the
  // character cap times 4, the most bytes one UTF-8 character takes.
  Answer a = call(ctx, "hv_account_device_name", Json::object());
  ASSERT_EQ(a.kind, Answer::Kind::Json);
  EXPECT_TRUE(a.json.is_string());
  EXPECT_LE(a.json.get<std::string>().size(), 4 * kMaxDeviceNameChars);
}

// The pages reach the account service at the origin the page policy allows:
// the override when it is an origin, else the one built in.
TEST(AccountCommands, OriginFollowsTheSettingAndItsOverride) {
  HostContext ctx;
  // The test rewrites a process-wide environment variable. It saves the old value here and
  // restores it at the end so later tests see it unchanged.
  const char* saved = std::getenv("PAPERWICK_ACCOUNT_ORIGIN");
  const std::string restore = saved ? saved : "";
  // Passing nullptr gives the built-in origin, which is the expected answer for every rejected
  // override.
  const std::string built_in = account_origin(nullptr).origin;
  struct Case {
    const char* value;
    std::string expected;
  };
  // A bare http(s) origin is accepted, with scheme and host lowercased and a trailing slash
  // dropped. Extra text after the origin, or a file URL, falls back to the built-in origin.
  const std::vector<Case> cases = {
      {nullptr, built_in},
      {"", built_in},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"HTTPS://Sync.Example.org/", "https://sync.example.org"},
      {"https://x.example; connect-src *", built_in},
      {"file:///etc/passwd", built_in},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("PAPERWICK_ACCOUNT_ORIGIN", c.value, 1);
    } else {
      unsetenv("PAPERWICK_ACCOUNT_ORIGIN");
    }
    // The same context is used for every case, yet the answer follows the variable, so the command
    // reads it anew on each call.
    Answer a = call(ctx, "hv_account_origin", Json::object());
    ASSERT_EQ(a.kind, Answer::Kind::Json);
    EXPECT_EQ(a.json, c.expected) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("PAPERWICK_ACCOUNT_ORIGIN", restore.c_str(), 1);
  } else {
    unsetenv("PAPERWICK_ACCOUNT_ORIGIN");
  }
}

}  // namespace
}  // namespace paperwick::account
