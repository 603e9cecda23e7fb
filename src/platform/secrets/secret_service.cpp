#include <libsecret/secret.h>

#include <mutex>

#include "base/utf8.h"
#include "platform/secrets/secrets.h"

namespace platform::secrets {
namespace {

// Items other programs wrote with the same pair are found too, whatever schema they named.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "dev.ambrel.desktop",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// No bus, no service, a missing or locked collection: the keyring cannot be reached at all.
bool is_access_error(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR) return true;
  return error->domain == SECRET_ERROR &&
         (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT);
}

std::string take_error(GError* error) {
  std::string text = is_access_error(error) ? access_error(error->message) : failure_error(error->message);
  g_error_free(error);
  return text;
}

class SecretService final : public SecretStore {
 public:
  base::Result<std::optional<std::string>> read(const Entry& entry) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            entry.service.c_str(), "account", entry.account.c_str(),
                                                            nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_error(error));
    }
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string text(data, length);
    secret_value_unref(value);
    if (!base::is_valid_utf8(text)) return std::unexpected(std::string(kNotUtf8));
    return std::optional<std::string>(std::move(text));
  }

  base::Status write(const Entry& entry, std::string_view value) override {
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, entry.account.c_str(),
                                                        secret, nullptr, &error, "service", entry.service.c_str(),
                                                        "account", entry.account.c_str(), nullptr);
    secret_value_unref(secret);
    if (error) return std::unexpected(take_error(error));
    // A dismissed unlock prompt ends without an error: the collection stayed locked.
    if (!stored) return base::fail(access_error("the collection is locked"));
    return {};
  }

  base::Status remove(const Entry& entry) override {
    GError* error = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "account",
                                     entry.account.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
  }
};

std::mutex g_mutex;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::string access_error(std::string_view message) {
  return "Couldn't access platform secure storage: " + std::string(message);
}

std::string failure_error(std::string_view message) {
  return "Platform secure storage failure: " + std::string(message);
}

std::shared_ptr<SecretStore> secret_service() { return std::make_shared<SecretService>(); }

void install(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(g_mutex);
  g_store = std::move(store);
}

std::shared_ptr<SecretStore> installed() {
  std::lock_guard lock(g_mutex);
  if (!g_store) g_store = secret_service();
  return g_store;
}

}  // namespace platform::secrets
