#include "secrets.h"

#include <libsecret/secret.h>

#include <array>
#include <memory>

#include "callback_request.h"
#include "utf8.h"

namespace paperwick::account {
namespace {

// Owners for what libsecret hands back.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// Owns a list of items and the reference to each.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  GList* get() const { return list_; }

 private:
  GList* list_;
};

// Collects a GError from a call and owns it afterwards.
class ErrorOut {
 public:
  GError** out() { return &raw_; }
  ~ErrorOut() { ErrorPtr owned(raw_); }
  explicit operator bool() const { return raw_ != nullptr; }
  std::string text() const {
    return raw_ && raw_->message ? raw_->message : "credential store error";
  }

 private:
  GError* raw_ = nullptr;
};

// Entries are found by the service and account attributes alone, whichever
// program stored them.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "com.halvora.account";
    built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    built.attributes[0].name = "service";
    built.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    built.attributes[1].name = "account";
    built.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return built;
  }();
  return &s;
}

constexpr std::array<std::string_view, 1> kKnownApps = {"paper-wick"};

}  // namespace

Expected<std::optional<std::string>> SecretServiceStore::read(const std::string& service,
                                                              const std::string& account) {
  ErrorOut error;
  ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, error.out(), "service",
                                                    service.c_str(), "account", account.c_str(),
                                                    nullptr));
  if (error) return Failure{error.text()};
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  // Written by another program, the secret may not be text at all.
  if (!is_utf8(text)) return Failure{"the stored secret is not UTF-8 text"};
  return std::optional<std::string>(std::move(text));
}

Status SecretServiceStore::write(const std::string& service, const std::string& account,
                                 const std::string& secret) {
  // Stored with its length, so a value holding a NUL character is kept whole.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  // The entry may have been made by another program (under its own schema
  // name): its secret is replaced in place, so that reading finds what was
  // written, and any further entry for the same names goes.
  HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  ErrorOut search_error;
  ItemList items(secret_service_search_sync(
      nullptr, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      search_error.out()));
  if (search_error) return Failure{search_error.text()};

  if (items.get() == nullptr) {
    std::string label = "Halvora account (" + account + ")";
    ErrorOut error;
    gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, error.out(),
        "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) return Failure{error.text()};
    if (!stored) return Failure{"the credential store did not keep the secret"};
    return ok_status();
  }
  ErrorOut error;
  if (!secret_item_set_secret_sync(SECRET_ITEM(items.get()->data), value.get(), nullptr,
                                   error.out())) {
    return Failure{error ? error.text() : "the credential store did not keep the secret"};
  }
  for (GList* extra = items.get()->next; extra != nullptr; extra = extra->next) {
    ErrorOut ignored;  // the new secret is in place; a stale copy that stays is harmless to it
    (void)secret_item_delete_sync(SECRET_ITEM(extra->data), nullptr, ignored.out());
  }
  return ok_status();
}

Status SecretServiceStore::remove(const std::string& service, const std::string& account) {
  ErrorOut error;
  // FALSE without an error means there was nothing to remove.
  (void)secret_password_clear_sync(schema(), nullptr, error.out(), "service", service.c_str(),
                                   "account", account.c_str(), nullptr);
  if (error) return Failure{error.text()};
  return ok_status();
}

bool known_app(std::string_view app_id) {
  for (std::string_view known : kKnownApps) {
    if (app_id == known) return true;
  }
  return false;
}

Expected<std::optional<std::string>> get_secret(SecretStore& store, const std::string& app_id) {
  if (!known_app(app_id)) return Failure{"unknown app"};
  return store.read(kSecretService, app_id);
}

Status set_secret(SecretStore& store, const std::string& app_id, const std::string& value) {
  if (!known_app(app_id)) return Failure{"unknown app"};
  if (value.size() > kMaxSecretBytes) return Failure{"too large"};
  return store.write(kSecretService, app_id, value);
}

Status delete_secret(SecretStore& store, const std::string& app_id) {
  if (!known_app(app_id)) return Failure{"unknown app"};
  return store.remove(kSecretService, app_id);
}

}  // namespace paperwick::account
