#include "model_access/access_credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "support/model_access/memory_store.h"

namespace {

namespace access = model_access;
using model_access_test::MemoryStore;

// The check of one JSON credentials text: the stored JSON (cloud), "key:<key>" (API key), or
// the failure text without the code in front.
std::string check(const std::string& json) {
  auto credentials = access::read_credentials(json);
  if (!credentials) return "args: " + credentials.error();
  auto secret = access::validate_credentials(*credentials);
  if (!secret) {
    const std::string prefix = "vizari_cli_access_invalid: ";
    EXPECT_TRUE(secret.error().starts_with(prefix)) << secret.error();
    return secret.error().substr(prefix.size());
  }
  if (const auto* key = std::get_if<access::ApiKey>(&*secret)) return "key:" + key->key;
  return access::cloud_json(std::get<access::CloudSecret>(*secret));
}

std::string vertex(const std::string& region, const std::string& project, const std::string& account) {
  return R"({"kind":"org_cloud","provider":"vertex","region":)" + region + R"(,"projectId":)" + project +
         R"(,"serviceAccountJson":)" + account + "}";
}

std::string bedrock(const std::string& fields) {
  return R"({"kind":"org_cloud","provider":"bedrock","region":"eu-central-1")" + fields + "}";
}

TEST(ValidateCredentials, Table) {
  const std::string sa = R"("{\"type\":\"service_account\"}")";
  struct Case {
    std::string json, want;
  };
  const Case cases[] = {
      {R"({})", "Zugangsart fehlt"},
      {R"({"kind":null,"apiKey":"k"})", "Zugangsart fehlt"},
      {R"({"kind":"subscription","apiKey":"k"})", "Für das eigene Abo werden keine Zugangsdaten gespeichert"},
      {R"({"kind":"org_api_key","apiKey":"  sk-1  ","region":"BAD"})", "key:sk-1"},
      {R"({"kind":"org_api_key","apiKey":"sk 1"})", "API-Schlüssel hat ein unerwartetes Format"},
      {R"({"kind":"org_api_key","apiKey":"sk-ä"})", "API-Schlüssel hat ein unerwartetes Format"},
      {R"({"kind":"org_api_key","apiKey":"   "})", "API-Schlüssel fehlt"},
      {R"({"kind":"org_api_key"})", "API-Schlüssel fehlt"},
      {R"({"kind":"org_api_key","apiKey":")" + std::string(4096, 'k') + "\"}", "key:" + std::string(4096, 'k')},
      {R"({"kind":"org_api_key","apiKey":")" + std::string(4097, 'k') + "\"}",
       "API-Schlüssel hat ein unerwartetes Format"},
      {R"({"kind":"org_cloud","region":"eu-central-1"})", "Anbieter fehlt (bedrock oder vertex)"},
      // Regions.
      {vertex(R"(" eu-central-1 ")", R"("p-1")", sa),
       R"({"provider":"vertex","region":"eu-central-1","projectId":"p-1","serviceAccountJson":"{\"type\":\"service_account\"}"})"},
      {vertex(R"("europe-")", R"("p")", sa),
       R"({"provider":"vertex","region":"europe-","projectId":"p","serviceAccountJson":"{\"type\":\"service_account\"}"})"},
      {vertex(R"("Eu-central-1")", R"("p")", sa), "Region hat ein unerwartetes Format"},
      {vertex(R"("-eu")", R"("p")", sa), "Region hat ein unerwartetes Format"},
      {vertex(R"("")", R"("p")", sa), "Region hat ein unerwartetes Format"},
      {vertex("\"" + std::string(33, 'a') + "\"", R"("p")", sa), "Region hat ein unerwartetes Format"},
      {vertex("null", R"("p")", sa), "Region hat ein unerwartetes Format"},
      // Project ids and service accounts.
      {vertex(R"("r")", R"("example.com:my-proj")", sa),
       R"({"provider":"vertex","region":"r","projectId":"example.com:my-proj","serviceAccountJson":"{\"type\":\"service_account\"}"})"},
      {vertex(R"("r")", R"("My-proj")", sa), "Projekt-ID hat ein unerwartetes Format"},
      {vertex(R"("r")", R"("my_proj")", sa), "Projekt-ID hat ein unerwartetes Format"},
      {vertex(R"("r")", "\"" + std::string(101, 'p') + "\"", sa), "Projekt-ID hat ein unerwartetes Format"},
      {vertex(R"("r")", R"("p")", R"("  ")"), "Dienstkonto-Schlüssel fehlt oder ist zu groß"},
      {vertex(R"("r")", R"("p")", "null"), "Dienstkonto-Schlüssel fehlt oder ist zu groß"},
      {vertex(R"("r")", R"("p")", "\"" + std::string(65537, ' ') + "\""),
       "Dienstkonto-Schlüssel fehlt oder ist zu groß"},
      {vertex(R"("r")", R"("p")", R"("{not json")"), "Dienstkonto-Schlüssel ist kein JSON"},
      {vertex(R"("r")", R"("p")", R"("[1]")"), "Dienstkonto-Schlüssel ohne Feld type"},
      {vertex(R"("r")", R"("p")", R"("{\"type\":5}")"), "Dienstkonto-Schlüssel ohne Feld type"},
      {vertex(R"("r")", R"("p")", R"(" {\"type\":\"x\",\"n\":1} ")"),
       R"({"provider":"vertex","region":"r","projectId":"p","serviceAccountJson":" {\"type\":\"x\",\"n\":1} "})"},
      // Bedrock: a bearer token or a key pair, a session token only with the pair.
      {bedrock(R"(,"bearerToken":"bt","accessKeyId":"","projectId":"p")"),
       R"({"provider":"bedrock","region":"eu-central-1","bearerToken":"bt"})"},
      {bedrock(R"(,"bearerToken":"bt","accessKeyId":"AK")"),
       "Bedrock braucht entweder ein Bearer-Token oder Zugriffsschlüssel und Geheimnis"},
      {bedrock(""), "Bedrock braucht entweder ein Bearer-Token oder Zugriffsschlüssel und Geheimnis"},
      {bedrock(R"(,"bearerToken":"bt","sessionToken":"st")"),
       "Ein Sitzungstoken gehört zu Zugriffsschlüsseln, nicht zum Bearer-Token"},
      {bedrock(R"(,"bearerToken":"bt","sessionToken":"   ")"),
       R"({"provider":"bedrock","region":"eu-central-1","bearerToken":"bt"})"},
      {bedrock(R"(,"secretAccessKey":"sk")"), "Zugriffsschlüssel fehlt"},
      {bedrock(R"(,"accessKeyId":"AK")"), "Geheimer Schlüssel fehlt"},
      {bedrock(R"(,"accessKeyId":"AK","secretAccessKey":"s k")"), "Geheimer Schlüssel hat ein unerwartetes Format"},
      {bedrock(R"(,"accessKeyId":" AK ","secretAccessKey":"sk","sessionToken":"st")"),
       R"({"provider":"bedrock","region":"eu-central-1","accessKeyId":"AK","secretAccessKey":"sk","sessionToken":"st"})"},
      {bedrock(R"(,"accessKeyId":"AK","secretAccessKey":"sk","sessionToken":"s\tt")"),
       "Sitzungstoken hat ein unerwartetes Format"},
      // The argument reader.
      {R"({"kind":"org_api_key","apiKey":"a","apiKey":"b"})", "args: duplicate field `apiKey`"},
      {R"({"kind":"org_api_key","apiKey":"a","other":1,"other":2})", "key:a"},
      {R"({"kind":"org_api_key","apiKey":5})", "args: invalid type: integer `5`, expected a string"},
      {R"({"kind":"team"})",
       "args: unknown variant `team`, expected one of `subscription`, `org_api_key`, `org_cloud`"},
      {R"("org_api_key")", "args: invalid type: string \"org_api_key\", expected struct AccessCredentials"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.json), c.want) << c.json.substr(0, 200);
}

TEST(AccessStatus, NamesWhatIsStoredAndNoSecret) {
  MemoryStore store;
  EXPECT_EQ(*access::access_status(store), R"({"orgApiKey":false,"orgCloud":null})");

  struct Case {
    std::string json, status;
  };
  const Case cases[] = {
      {vertex(R"("europe-west4")", R"("p-1")", R"("{\"type\":\"service_account\"}")"),
       R"({"orgApiKey":false,"orgCloud":{"provider":"vertex","region":"europe-west4","projectId":"p-1","auth":"serviceAccount"}})"},
      {bedrock(R"(,"accessKeyId":"AK","secretAccessKey":"sk","sessionToken":"st")"),
       R"({"orgApiKey":false,"orgCloud":{"provider":"bedrock","region":"eu-central-1","auth":"accessKey","sessionToken":true}})"},
      {bedrock(R"(,"bearerToken":"bt")"),
       R"({"orgApiKey":false,"orgCloud":{"provider":"bedrock","region":"eu-central-1","auth":"bearerToken"}})"},
  };
  for (const auto& c : cases) {
    auto secret = access::validate_credentials(*access::read_credentials(c.json));
    ASSERT_TRUE(secret) << secret.error();
    ASSERT_TRUE(access::save_secret(store, *secret));
    EXPECT_EQ(*access::access_status(store), c.status);
  }

  // The key goes into its own account; the cloud record stays.
  ASSERT_TRUE(access::save_secret(store, access::ApiKey{"sk-1"}));
  EXPECT_EQ(store.items["vizari-cli-org:api-key"], "sk-1");
  EXPECT_TRUE(access::access_status(store)->starts_with(R"({"orgApiKey":true,"orgCloud":{"provider":"bedrock")"));

  ASSERT_TRUE(access::clear_access(store, access::AccessKind::OrgCloud));
  EXPECT_EQ(*access::access_status(store), R"({"orgApiKey":true,"orgCloud":null})");
  ASSERT_TRUE(access::clear_access(store, access::AccessKind::OrgApiKey));
  ASSERT_TRUE(access::clear_access(store, access::AccessKind::OrgApiKey));
  EXPECT_TRUE(store.items.empty());
  EXPECT_EQ(access::clear_access(store, access::AccessKind::Subscription).error(),
            "vizari_cli_access_invalid: Für das eigene Abo sind keine Zugangsdaten gespeichert");

  for (const std::string stored : {"not json", R"({"region":"r"})", R"({"provider":"gcp","region":"r"})",
                                   R"({"provider":"vertex","region":"r","projectId":5})"}) {
    store.items["vizari-cli-org:cloud"] = stored;
    EXPECT_EQ(access::access_status(store).error(),
              "vizari_cli_access_invalid: Die gespeicherten Cloud-Zugangsdaten sind unlesbar")
        << stored;
  }
  store.items["vizari-cli-org:cloud"] = R"({"provider":"vertex","region":"r","extra":[1]})";
  EXPECT_EQ(*access::access_status(store),
            R"({"orgApiKey":false,"orgCloud":{"provider":"vertex","region":"r","auth":"serviceAccount"}})");
}

}  // namespace
