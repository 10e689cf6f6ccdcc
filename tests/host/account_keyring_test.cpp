// The credential commands against a real Secret Service. Run inside
// tools/with-keyring, which gives this program a throw-away GNOME Keyring of
// its own; the NoSecretService tests run with no session bus to reach.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

#include "dispatcher.h"
#include "gtest/gtest.h"
#include "secrets.h"

namespace paperwick::account {
namespace {

Answer call(HostContext& ctx, const std::string& name, Json args) {
  // Every call comes from the main window, the one the account commands allow.
  return dispatch(ctx, Call{name, std::move(args), {}, {}, "main"});
}

// What the Secret Service holds for a service and account, found by those two
// attributes alone (as any other program would look), or nothing.
std::optional<std::string> raw_lookup(const std::string& account) {
  // Asks the Secret Service directly, bypassing SecretServiceStore, so the test sees what any
  // other program would. The table has no free functions and only borrows its strings, so account
  // must stay alive until the search returns.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>("com.halvora.account"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  // ALL returns every match rather than the first, UNLOCK opens a locked collection, and
  // LOAD_SECRETS fetches the values, so that secret_item_get_secret has something to return.
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  std::optional<std::string> found;
  // A search error is recorded as a test failure, and then items is empty, so the result is
  // nothing.
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  int count = 0;
  for (GList* l = items; l; l = l->next) {
    ++count;
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
    if (value) {
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      // With several matches the last one wins; the count check below reports that case.
      found = std::string(bytes, len);
      secret_value_unref(value);
    }
  }
  // Frees the list and drops the reference held on each item.
  g_list_free_full(items, g_object_unref);
  EXPECT_LE(count, 1) << "one entry per application id";
  return found;
}

// Each test runs against the real Secret Service through SecretServiceStore, starting from a state
// with no entry.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.secrets = &store;
    // Deleting a missing entry must succeed, or the fixture stops the test before it runs.
    ASSERT_EQ(call(ctx, "hv_account_delete_secret", {{"appId", "paper-wick"}}).kind,
              Answer::Kind::Json);
  }
  SecretServiceStore store;
  HostContext ctx;
};

TEST_F(Keyring, MissingEntryIsNullAndDeletingItSucceeds) {
  Answer get = call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}});
  ASSERT_EQ(get.kind, Answer::Kind::Json) << get.error;
  EXPECT_EQ(get.json, nullptr);
  // Deleting an entry that does not exist is not an error.
  Answer del = call(ctx, "hv_account_delete_secret", {{"appId", "paper-wick"}});
  ASSERT_EQ(del.kind, Answer::Kind::Json) << del.error;
  EXPECT_EQ(del.json, nullptr);
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, nullptr);
}

TEST_F(Keyring, RoundTripKeepsTheTextExactly) {
  // JSON text, multi-byte characters with quotes and a backslash, an embedded NUL, and the empty
  // string. The NUL value gives its length, 12, explicitly, so the bytes after the NUL are kept.
  // The empty string must come back as "" and not as null.
  const std::vector<std::string> values = {
      R"({"refreshToken":"r-1","deviceId":"d"})",
      "Grüße, 東京 🗒️ \"quoted\" \\ back",
      std::string("nul \0 inside", 12),
      "",
  };
  for (const std::string& value : values) {
    Answer set = call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", value}});
    ASSERT_EQ(set.kind, Answer::Kind::Json) << set.error;
    EXPECT_EQ(set.json, nullptr);
    Answer get = call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}});
    ASSERT_EQ(get.kind, Answer::Kind::Json) << get.error;
    EXPECT_EQ(get.json, value);
    // One entry, found by service and account name.
    EXPECT_EQ(raw_lookup("paper-wick"), value);
  }
  ASSERT_EQ(call(ctx, "hv_account_delete_secret", {{"appId", "paper-wick"}}).kind,
            Answer::Kind::Json);
  // Delete removes the entry itself, not just its value.
  EXPECT_EQ(raw_lookup("paper-wick"), std::nullopt);
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, nullptr);
}

TEST_F(Keyring, SizeLimitIsInBytesAndARefusalKeepsTheOldValue) {
  // 4096 bytes of UTF-8 in 2048 characters.
  std::string exact;
  // 2048 two-byte characters make exactly 4096 bytes, which is accepted.
  for (int i = 0; i < 2048; ++i) exact += "\xC3\xA9";
  Answer set = call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", exact}});
  ASSERT_EQ(set.kind, Answer::Kind::Json) << set.error;
  // One more byte, 4097 in all, is refused even though it is only 2049 characters.
  Answer over =
      call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", exact + "x"}});
  EXPECT_EQ(over.kind, Answer::Kind::Failure);
  EXPECT_EQ(over.error, "too large");
  // The refused write left the earlier value in place.
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, exact);
}

TEST_F(Keyring, UnknownAppsAreRefusedBeforeTheStore) {
  // A value stored first, so the test can show the refused calls did not touch it.
  ASSERT_EQ(call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", "kept"}}).kind,
            Answer::Kind::Json);
  // The empty name, another app id, and the allowed id in capitals.
  for (const std::string app : {"", "other-app", "PAPER-WICK"}) {
    SCOPED_TRACE(app);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"hv_account_set_secret", {{"appId", app}, {"value", "new"}}},
             {"hv_account_get_secret", {{"appId", app}}},
             {"hv_account_delete_secret", {{"appId", app}}},
         }) {
      Answer a = call(ctx, command, args);
      EXPECT_EQ(a.kind, Answer::Kind::Failure);
      EXPECT_EQ(a.error, "unknown app");
    }
    // No entry was created under any refused name.
    EXPECT_EQ(raw_lookup(app), std::nullopt);
  }
  EXPECT_EQ(raw_lookup("paper-wick"), "kept");
}

TEST_F(Keyring, EntryWrittenByAnotherProgramIsFoundAndNonTextIsRefusedClearly) {
  // Another program's schema, the same two attributes.
  SecretSchema other{};
  other.name = "org.example.other";
  other.flags = SECRET_SCHEMA_NONE;
  other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  auto store_raw = [&](const std::string& bytes) {
    // A binary content type, so any bytes, invalid UTF-8 included, can be stored.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    // Attributes are name/value pairs after the error argument, ended by nullptr.
    gboolean ok = secret_password_store_binary_sync(
        &other, SECRET_COLLECTION_DEFAULT, "other", value, nullptr, &error, "service",
        "com.halvora.account", "account", "paper-wick", nullptr);
    secret_value_unref(value);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    return ok;
  };
  ASSERT_TRUE(store_raw("from elsewhere"));
  // The store finds the entry by its two attributes alone, whatever schema wrote it.
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, "from elsewhere");
  ASSERT_TRUE(store_raw("\xFF\xFE not text"));
  Answer get = call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}});
  EXPECT_EQ(get.kind, Answer::Kind::Failure);
  // The get fails with a clear message rather than returning altered text.
  EXPECT_EQ(get.error, "the stored secret is not UTF-8 text");
  // Replacing it needs no reading first.
  ASSERT_EQ(call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", "mine"}}).kind,
            Answer::Kind::Json);
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, "mine");
  EXPECT_EQ(raw_lookup("paper-wick"), "mine");

  // Two entries for the same names (this program's and another's): a write
  // leaves one, holding what was written.
  ASSERT_TRUE(call(ctx, "hv_account_delete_secret", {{"appId", "paper-wick"}}).json.is_null());
  ASSERT_EQ(call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", "ours"}}).kind,
            Answer::Kind::Json);
  ASSERT_TRUE(store_raw("theirs"));
  // The write must leave exactly one entry: raw_lookup's count check fails if both the old and the
  // foreign entry survive.
  ASSERT_EQ(call(ctx, "hv_account_set_secret", {{"appId", "paper-wick"}, {"value", "final"}}).kind,
            Answer::Kind::Json);
  EXPECT_EQ(raw_lookup("paper-wick"), "final");
  EXPECT_EQ(call(ctx, "hv_account_get_secret", {{"appId", "paper-wick"}}).json, "final");
}

// Runs with no session bus, so every store operation fails.
TEST(NoSecretService, CommandsFailWithTheStoresTextAndNothingElseHappens) {
  SecretServiceStore store;
  HostContext ctx;
  ctx.secrets = &store;
  // A distinctive value, so the test can search the error text for it.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"hv_account_set_secret", {{"appId", "paper-wick"}, {"value", "Zq9-value-Xk2"}}},
           {"hv_account_get_secret", {{"appId", "paper-wick"}}},
           {"hv_account_delete_secret", {{"appId", "paper-wick"}}},
       }) {
    SCOPED_TRACE(command);
    Answer a = call(ctx, command, args);
    EXPECT_EQ(a.kind, Answer::Kind::Failure);
    EXPECT_FALSE(a.error.empty());
    // The app id check passed; the failure comes from the store.
    EXPECT_NE(a.error, "unknown app");
    // The secret is not in the failure text.
    EXPECT_EQ(a.error.find("Zq9-value-Xk2"), std::string::npos);
  }
}

}  // namespace
}  // namespace paperwick::account
