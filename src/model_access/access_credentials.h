#pragma once
// The model access the user chooses, the checks organisation credentials pass before they are
// stored, the stored cloud record and what the status tells about it (never a secret).
//
// Thread-safety: pure functions, except read_cloud, which blocks on the store (blocking pool,
// under the keychain lock).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "model_access/internal/credential_store.h"

namespace model_access {

enum class AccessKind { Subscription, OrgApiKey, OrgCloud };

// "subscription", "org_api_key", "org_cloud"; nothing for any other text.
[[nodiscard]] std::optional<AccessKind> access_kind_from(std::string_view text);
[[nodiscard]] std::string_view access_kind_name(AccessKind kind);

enum class CloudProvider { Bedrock, Vertex };

// The argument `credentials` of vizari_cli_access_save; absent and null keys are both nullopt.
struct AccessCredentials {
  std::optional<AccessKind> kind;
  std::optional<std::string> api_key;
  std::optional<CloudProvider> provider;
  std::optional<std::string> region;
  std::optional<std::string> bearer_token;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> project_id;
  std::optional<std::string> service_account_json;
};

// Reads the raw JSON text of `credentials`: an object, unknown keys ignored, a known key twice
// refused ("duplicate field `apiKey`"), type errors in the argument reader's words.
[[nodiscard]] base::Result<AccessCredentials> read_credentials(std::string_view json_text);

struct CloudSecret {
  CloudProvider provider = CloudProvider::Bedrock;
  std::string region;
  std::optional<std::string> bearer_token;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> project_id;
  std::optional<std::string> service_account_json;
};

struct ApiKey {
  std::string key;
};
using ValidSecret = std::variant<ApiKey, CloudSecret>;

[[nodiscard]] base::Result<std::string> token(const std::optional<std::string>& text, std::string_view label);
[[nodiscard]] base::Result<std::string> service_account(const std::optional<std::string>& text);
[[nodiscard]] base::Result<ValidSecret> validate_credentials(const AccessCredentials& credentials);

// Compact JSON, keys in the stored order; and back (provider and region required).
[[nodiscard]] std::string cloud_json(const CloudSecret& secret);
[[nodiscard]] std::optional<CloudSecret> parse_cloud(std::string_view text);

[[nodiscard]] base::Result<std::optional<CloudSecret>> read_cloud(SecretStore& store);

// The answer of vizari_cli_access_status as JSON: {"orgApiKey":…,"orgCloud":…}.
[[nodiscard]] base::Result<std::string> access_status(SecretStore& store);
// Saves a validated secret into its own account only.
[[nodiscard]] base::Status save_secret(SecretStore& store, const ValidSecret& secret);
// Clears the account of `kind`; "subscription" has none.
[[nodiscard]] base::Status clear_access(SecretStore& store, AccessKind kind);

}  // namespace model_access
