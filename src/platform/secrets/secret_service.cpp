#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/guarded.h"
#include "base/utf8.h"
#include "platform/internal/glib_owner.h"
#include "platform/secrets/secrets.h"

namespace platform::secrets {
namespace {

// A schema of two string attributes: "service" and the one naming the account.
SecretSchema pair_schema(const char* name, const char* account_attribute) {
  return {
      name,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {account_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
}

// Items other programs wrote with the same pair are found too, whatever schema they named.
const SecretSchema* schema() {
  static const SecretSchema kSchema = pair_schema("dev.ambrel.desktop", "account");
  return &kSchema;
}

// The attribute names of another program that calls the account "username".
const SecretSchema* username_schema() {
  static const SecretSchema kSchema = pair_schema("dev.ambrel.desktop.foreign", "username");
  return &kSchema;
}

// No bus, no service, a missing or locked collection: the keyring cannot be reached at all.
bool is_access_error(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) return true;
  return error->domain == SECRET_ERROR &&
         (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT);
}

std::string error_text(const GError* error) {
  return is_access_error(error) ? access_error(error->message) : failure_error(error->message);
}

using ItemRef = platform::GObjectOwner<SecretItem>;

// Every item with the entry's service and account, in any collection and under any schema name
// (other tools store the same pair without ours). Newest change first, so that a read and the
// replacing write pick the same one of several copies; ties go by object path.
base::Result<std::vector<ItemRef>> find_items(const Entry& entry, const SecretSchema* by = schema(),
                                              const char* user_attribute = "account") {
  g_autoptr(GHashTable) attributes =
      secret_attributes_build(by, "service", entry.service.c_str(), user_attribute, entry.account.c_str(), nullptr);
  g_autoptr(GError) error = nullptr;
  // The items' references move to the owners below; only the list itself is freed here.
  g_autoptr(GList) found = secret_service_search_sync(
      nullptr, by, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      &error);
  std::vector<ItemRef> items;
  for (GList* l = found; l; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  if (error) return std::unexpected(error_text(error));
  auto key = [](const ItemRef& item) {
    return std::tuple(secret_item_get_modified(item.get()), secret_item_get_created(item.get()));
  };
  std::ranges::sort(items, [&](const ItemRef& a, const ItemRef& b) {
    if (key(a) != key(b)) return key(a) > key(b);
    return std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(a.get()))) <
           std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(b.get())));
  });
  return items;
}

// A dismissed unlock prompt ends without an error: the item stayed locked.
base::Status unlocked(SecretItem* item) {
  if (secret_item_get_locked(item)) return base::fail(access_error("the collection is locked"));
  return {};
}

class SecretService final : public SecretStore {
 public:
  base::Result<std::optional<std::string>> read(const Entry& entry) override {
    ASSIGN_OR_RETURN(auto items, find_items(entry));
    return read_first(items);
  }

  base::Result<std::optional<std::string>> read_foreign(const Entry& entry) override {
    ASSIGN_OR_RETURN(auto items, find_items(entry, username_schema(), "username"));
    if (items.empty()) return read(entry);
    return read_first(items);
  }

  // Of several copies, the newest (find_items' order).
  static base::Result<std::optional<std::string>> read_first(const std::vector<ItemRef>& items) {
    if (items.empty()) return std::optional<std::string>();
    SecretItem* item = items.front().get();
    TRY(unlocked(item));
    g_autoptr(GError) error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      if (error) return std::unexpected(error_text(error));
      return base::fail(failure_error("the secret could not be loaded"));
    }
    g_autoptr(SecretValue) value = secret_item_get_secret(item);
    if (!value) return base::fail(failure_error("the secret could not be loaded"));
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string text(data, length);
    if (!base::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
    return std::optional<std::string>(std::move(text));
  }

  // The first match takes the value and the other copies go, so exactly one item is left.
  base::Status write(const Entry& entry, std::string_view value) override {
    ASSIGN_OR_RETURN(auto items, find_items(entry));
    g_autoptr(SecretValue) secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    g_autoptr(GError) error = nullptr;
    gboolean stored = false;
    if (items.empty()) {
      stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, entry.account.c_str(), secret,
                                                 nullptr, &error, "service", entry.service.c_str(), "account",
                                                 entry.account.c_str(), nullptr);
    } else if (auto st = unlocked(items.front().get()); !st) {
      return st;
    } else {
      stored = secret_item_set_secret_sync(items.front().get(), secret, nullptr, &error);
    }
    if (error) return std::unexpected(error_text(error));
    // A dismissed unlock prompt ends without an error: the collection stayed locked.
    if (!stored) return base::fail(access_error("the collection is locked"));
    for (std::size_t i = 1; i < items.size(); ++i) TRY(delete_item(items[i].get()));
    return {};
  }

  base::Status remove(const Entry& entry) override {
    ASSIGN_OR_RETURN(auto items, find_items(entry));
    for (const auto& item : items) TRY(delete_item(item.get()));
    return {};
  }

 private:
  static base::Status delete_item(SecretItem* item) {
    g_autoptr(GError) error = nullptr;
    if (secret_item_delete_sync(item, nullptr, &error)) return {};
    if (error) return std::unexpected(error_text(error));
    return base::fail(access_error("the collection is locked"));
  }
};

using Installed = base::Guarded<std::shared_ptr<SecretStore>>;
Installed& installed_store() {
  static Installed store;
  return store;
}

}  // namespace

std::string access_error(std::string_view message) {
  return "Couldn't access platform secure storage: " + std::string(message);
}

std::string failure_error(std::string_view message) {
  return "Platform secure storage failure: " + std::string(message);
}

std::shared_ptr<SecretStore> secret_service() { return std::make_shared<SecretService>(); }

void install(std::shared_ptr<SecretStore> store) {
  installed_store().with_lock([&](std::shared_ptr<SecretStore>& current) { current = std::move(store); });
}

std::shared_ptr<SecretStore> installed() {
  return installed_store().with_lock([](std::shared_ptr<SecretStore>& current) {
    if (!current) current = secret_service();
    return current;
  });
}

}  // namespace platform::secrets
