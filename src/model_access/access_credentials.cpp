/*
 * Takes model access credentials from JSON text to a stored secret and back. On the way in,
 * read_credentials sorts the members into typed fields, validate_credentials turns these into an
 * API key or a cloud record, and save_secret writes the result. On the way back, read_cloud loads
 * the cloud record through parse_cloud, and access_status reduces what is stored to facts that may
 * be shown. The API key and the cloud record live in separate accounts, so both can exist at once
 * and saving one leaves the other alone.
 */
#include "model_access/access_credentials.h"

#include <array>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json_arguments.h"
#include "base/trim.h"
#include "framework/json_index.h"

namespace model_access {
namespace {

using Json = nlohmann::ordered_json;

// Must match access_kind_from: a name accepted here but unknown there would leave `kind` empty and
// surface later as "Zugangsart fehlt".
constexpr std::array<std::string_view, 3> kKindNames = {"subscription", "org_api_key", "org_cloud"};
// read_credentials maps every accepted name but "vertex" to Bedrock, so a third entry needs its
// own branch there.
constexpr std::array<std::string_view, 2> kProviderNames = {"bedrock", "vertex"};
// Counted in bytes after trimming, while the service account limit applies to the text as it came.
constexpr std::size_t kMaxToken = 4096;
constexpr std::size_t kMaxServiceAccount = 65536;

std::string_view provider_name(CloudProvider provider) {
  return provider == CloudProvider::Vertex ? "vertex" : "bedrock";
}

// An empty string stays a set value here; whether blank counts as missing is decided during
// validation.
base::Result<std::optional<std::string>> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto text, base::to_string(v));
  return std::optional<std::string>(std::move(text));
}

// Present and not empty after trimming.
bool given(const std::optional<std::string>& text) { return text && !base::trim_ascii_space(*text).empty(); }

}  // namespace

std::optional<AccessKind> access_kind_from(std::string_view text) {
  if (text == "subscription") return AccessKind::Subscription;
  if (text == "org_api_key") return AccessKind::OrgApiKey;
  if (text == "org_cloud") return AccessKind::OrgCloud;
  return std::nullopt;
}

std::string_view access_kind_name(AccessKind kind) {
  switch (kind) {
    case AccessKind::Subscription: return "subscription";
    case AccessKind::OrgApiKey: return "org_api_key";
    case AccessKind::OrgCloud: return "org_cloud";
  }
  // Reached only by a value outside the enumeration.
  return "subscription";
}

// The scan hands over members one by one with their raw text, which keeps a repeated key visible;
// a plain nlohmann parse would silently keep just one of the two values.
base::Result<AccessCredentials> read_credentials(std::string_view json_text) {
  auto index = framework::JsonIndex::scan(json_text);
  if (!index) return base::fail(index.error().reason);
  if (!index->is_object())
    return base::fail(base::invalid_type(nlohmann::json::parse(json_text, nullptr, false), "struct AccessCredentials"));

  AccessCredentials c;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, text] : index->members()) {
    // Stays null for `kind` and `provider`, which are read as one of a fixed set of names instead
    // of free text.
    std::optional<std::string>* field = nullptr;
    if (key == "apiKey")
      field = &c.api_key;
    else if (key == "region")
      field = &c.region;
    else if (key == "bearerToken")
      field = &c.bearer_token;
    else if (key == "accessKeyId")
      field = &c.access_key_id;
    else if (key == "secretAccessKey")
      field = &c.secret_access_key;
    else if (key == "sessionToken")
      field = &c.session_token;
    else if (key == "projectId")
      field = &c.project_id;
    else if (key == "serviceAccountJson")
      field = &c.service_account_json;
    else if (key != "kind" && key != "provider")
      continue;  // unknown keys are ignored
    // Placed after the skip of unknown keys, so those may repeat, and before the null check, so
    // {"kind":null,"kind":"org_cloud"} is refused as well.
    if (!seen.insert(key).second) return base::fail(fmt::format("duplicate field `{}`", key));

    const auto v = nlohmann::json::parse(text, nullptr, false);
    if (field) {
      ASSIGN_OR_RETURN(*field, optional_text(v));
    } else if (v.is_null()) {
      continue;
    } else if (key == "kind") {
      ASSIGN_OR_RETURN(auto name, base::to_variant(v, kKindNames));
      c.kind = access_kind_from(name);
    } else {
      ASSIGN_OR_RETURN(auto name, base::to_variant(v, kProviderNames));
      c.provider = name == "vertex" ? CloudProvider::Vertex : CloudProvider::Bedrock;
    }
  }
  return c;
}

// Returns the trimmed text if it is 1 to 4096 bytes of visible ASCII. " abc " becomes "abc",
// whereas "a b" is refused for its inner space. Errors name the label and never quote the value.
base::Result<std::string> token(const std::optional<std::string>& text, std::string_view label) {
  const auto trimmed = text ? base::trim_ascii_space(*text) : std::string_view();
  if (trimmed.empty()) return base::fail(invalid(fmt::format("{} fehlt", label)));
  bool visible = trimmed.size() <= kMaxToken;
  for (const char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    visible = visible && c >= 0x21 && c <= 0x7E;
  }
  if (!visible) return base::fail(invalid(fmt::format("{} hat ein unerwartetes Format", label)));
  return std::string(trimmed);
}

// Returns the text exactly as given, surrounding whitespace included. The size is checked before
// parsing, so an oversized text never reaches the parser.
base::Result<std::string> service_account(const std::optional<std::string>& text) {
  if (!text || text->size() > kMaxServiceAccount || base::trim_ascii_space(*text).empty())
    return base::fail(invalid("Dienstkonto-Schlüssel fehlt oder ist zu groß"));
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded()) return base::fail(invalid("Dienstkonto-Schlüssel ist kein JSON"));
  // The order matters: operator[] on a const object requires the key to exist, so contains has to
  // come first.
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string())
    return base::fail(invalid("Dienstkonto-Schlüssel ohne Feld type"));
  return *text;
}

// Copies only the fields that belong to the chosen kind and provider. A bearer token sent along
// with a Vertex project, for example, is neither checked nor stored.
base::Result<ValidSecret> validate_credentials(const AccessCredentials& c) {
  if (!c.kind) return base::fail(invalid("Zugangsart fehlt"));
  if (*c.kind == AccessKind::Subscription)
    return base::fail(invalid("Für das eigene Abo werden keine Zugangsdaten gespeichert"));
  if (*c.kind == AccessKind::OrgApiKey) {
    ASSIGN_OR_RETURN(auto key, token(c.api_key, "API-Schlüssel"));
    return ValidSecret(ApiKey{std::move(key)});
  }
  // Only OrgCloud gets this far.
  if (!c.provider) return base::fail(invalid("Anbieter fehlt (bedrock oder vertex)"));
  const auto region = c.region ? base::trim_ascii_space(*c.region) : std::string_view();
  // Takes "eu-central-1", but refuses "EU-central-1" for its capitals and "-eu" for its leading
  // hyphen.
  if (region.empty() || region.size() > 32 || region.front() == '-' ||
      !base::ascii_all(region, base::ascii_is_lower_alnum, "-"))
    return base::fail(invalid("Region hat ein unerwartetes Format"));

  CloudSecret secret;
  secret.provider = *c.provider;
  secret.region = std::string(region);
  if (*c.provider == CloudProvider::Vertex) {
    const auto project = c.project_id ? base::trim_ascii_space(*c.project_id) : std::string_view();
    if (project.empty() || project.size() > 100 || !base::ascii_all(project, base::ascii_is_lower_alnum, "-.:"))
      return base::fail(invalid("Projekt-ID hat ein unerwartetes Format"));
    secret.project_id = std::string(project);
    ASSIGN_OR_RETURN(secret.service_account_json, service_account(c.service_account_json));
    return ValidSecret(std::move(secret));
  }

  // A blank string counts as absent, so an empty input field does not collide with the other way
  // to sign in.
  const bool bearer = given(c.bearer_token);
  const bool key_id = given(c.access_key_id);
  const bool secret_key = given(c.secret_access_key);
  // Equal values mean both ways were given or neither was. A key id without its secret passes here
  // (false against true) and fails below with "Geheimer Schlüssel fehlt".
  if (bearer == (key_id || secret_key))
    return base::fail(invalid("Bedrock braucht entweder ein Bearer-Token oder Zugriffsschlüssel und Geheimnis"));
  const bool session = given(c.session_token);
  if (session && bearer)
    return base::fail(invalid("Ein Sitzungstoken gehört zu Zugriffsschlüsseln, nicht zum Bearer-Token"));
  if (bearer) {
    ASSIGN_OR_RETURN(secret.bearer_token, token(c.bearer_token, "Bearer-Token"));
  } else {
    ASSIGN_OR_RETURN(secret.access_key_id, token(c.access_key_id, "Zugriffsschlüssel"));
    ASSIGN_OR_RETURN(secret.secret_access_key, token(c.secret_access_key, "Geheimer Schlüssel"));
  }
  // A blank session token is skipped, not refused, and leaves the field unset.
  if (session) {
    ASSIGN_OR_RETURN(secret.session_token, token(c.session_token, "Sitzungstoken"));
  }
  return ValidSecret(std::move(secret));
}

// Unset fields are left out instead of written as null. dump throws on invalid UTF-8, which a
// validated secret does not contain: its tokens, region and project are ASCII, and the service
// account text has passed the JSON parser.
std::string cloud_json(const CloudSecret& s) {
  Json v = Json::object();
  v["provider"] = provider_name(s.provider);
  v["region"] = s.region;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) v[key] = *value;
  };
  put("bearerToken", s.bearer_token);
  put("accessKeyId", s.access_key_id);
  put("secretAccessKey", s.secret_access_key);
  put("sessionToken", s.session_token);
  put("projectId", s.project_id);
  put("serviceAccountJson", s.service_account_json);
  return v.dump();
}

// Checks structure only, not the formats validate_credentials demands. Broken JSON yields a
// discarded value, which is not an object and so ends at the first test.
std::optional<CloudSecret> parse_cloud(std::string_view text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  CloudSecret s;
  const auto provider = v.find("provider");
  const auto region = v.find("region");
  if (provider == v.end() || region == v.end() || !provider->is_string() || !region->is_string()) return std::nullopt;
  if (*provider == "vertex")
    s.provider = CloudProvider::Vertex;
  else if (*provider == "bedrock")
    s.provider = CloudProvider::Bedrock;
  else
    return std::nullopt;
  s.region = region->get<std::string>();
  // Absent and null both leave the field unset and succeed; any other type than a string makes the
  // whole record unreadable.
  auto take = [&](const char* key, std::optional<std::string>& field) {
    const auto found = v.find(key);
    if (found == v.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    field = found->get<std::string>();
    return true;
  };
  if (!take("bearerToken", s.bearer_token) || !take("accessKeyId", s.access_key_id) ||
      !take("secretAccessKey", s.secret_access_key) || !take("sessionToken", s.session_token) ||
      !take("projectId", s.project_id) || !take("serviceAccountJson", s.service_account_json))
    return std::nullopt;
  return s;
}

// Keeps two cases apart: nothing stored is a success with an empty optional, a record that cannot
// be parsed is an error.
base::Result<std::optional<CloudSecret>> read_cloud(SecretStore& store) {
  ASSIGN_OR_RETURN(auto text, read_large(store, kCloudAccount));
  if (!text) return std::optional<CloudSecret>();
  auto secret = parse_cloud(*text);
  if (!secret) return base::fail(invalid("Die gespeicherten Cloud-Zugangsdaten sind unlesbar"));
  return secret;
}

base::Result<std::string> access_status(SecretStore& store) {
  ASSIGN_OR_RETURN(auto key, read_large(store, kApiKeyAccount));
  ASSIGN_OR_RETURN(auto cloud, read_cloud(store));
  Json status = Json::object();
  status["orgApiKey"] = key.has_value();
  // Set first so that the key is present even without a record: an empty store gives
  // {"orgApiKey":false,"orgCloud":null}.
  status["orgCloud"] = nullptr;
  if (cloud) {
    Json meta = Json::object();
    meta["provider"] = provider_name(cloud->provider);
    meta["region"] = cloud->region;
    if (cloud->project_id) meta["projectId"] = *cloud->project_id;
    if (cloud->provider == CloudProvider::Vertex)
      meta["auth"] = "serviceAccount";
    else
      meta["auth"] = cloud->bearer_token ? "bearerToken" : "accessKey";
    // Reports only that a session token exists, not its text.
    if (cloud->session_token) meta["sessionToken"] = true;
    status["orgCloud"] = std::move(meta);
  }
  // Compact output; the replace handler substitutes invalid UTF-8 where the default would throw.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Status save_secret(SecretStore& store, const ValidSecret& secret) {
  if (const auto* key = std::get_if<ApiKey>(&secret)) return write_large(store, kApiKeyAccount, key->key);
  return write_large(store, kCloudAccount, cloud_json(std::get<CloudSecret>(secret)));
}

// Subscription is an error, not a silent success, because it has no account to delete.
base::Status clear_access(SecretStore& store, AccessKind kind) {
  switch (kind) {
    case AccessKind::Subscription: return base::fail(invalid("Für das eigene Abo sind keine Zugangsdaten gespeichert"));
    case AccessKind::OrgApiKey: return delete_large(store, kApiKeyAccount);
    case AccessKind::OrgCloud: return delete_large(store, kCloudAccount);
  }
  return {};
}

}  // namespace model_access
