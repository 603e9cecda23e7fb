#include "model_access/codex_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/base64.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "support/files.h"
#include "support/memory_keyring.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64url(const std::string& text) {
  auto s = base::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string jwt(const json& claims) { return "h." + b64url(claims.dump()) + ".sig"; }

std::string ns(const char* path) { return "https://" + std::string(app_config::settings::kCodexClaimsHost) + path; }

TEST(CodexClaims, DecodingIsStrictAndVerifiesNothing) {
  EXPECT_EQ(*model_access::decode_jwt_claims(jwt({{"a", 1}})), (json{{"a", 1}}));
  // The payload may be the last segment, may carry padding, and may be any JSON value.
  EXPECT_EQ(*model_access::decode_jwt_claims("h." + b64url("[1]")), json::array({1}));
  EXPECT_EQ(*model_access::decode_jwt_claims("h." + b64url("{}") + "=="), json::object());
  for (const std::string bad : {"no-dots", "h.QR.s", "h.e30+.s", "h.e3/0.s", "h.e30_=x.s", "h.a.s", "h.bm90IGpzb24.s"})
    EXPECT_FALSE(model_access::decode_jwt_claims(bad)) << bad;

  EXPECT_EQ(model_access::token_expiry(jwt({{"exp", 1700000000}})), 1700000000);
  EXPECT_EQ(model_access::token_expiry(jwt({{"exp", -5}})), -5);
  for (const json& exp : {json(1.5), json(18446744073709551615ull), json("1"), json(nullptr)})
    EXPECT_FALSE(model_access::token_expiry(jwt({{"exp", exp}}))) << exp;
  EXPECT_FALSE(model_access::token_expiry("opaque-token"));

  const auto info =
      model_access::read_id_token(jwt({{"email", ""},
                                       {ns("/auth"), {{"chatgpt_account_id", "acc-1"}, {"chatgpt_plan_type", "plus"}}},
                                       {ns("/profile"), {{"email", "p@example.com"}}}}));
  EXPECT_EQ(info.account_id, "acc-1");
  EXPECT_EQ(info.plan_type, "plus");
  EXPECT_EQ(info.email, "p@example.com");
  EXPECT_EQ(model_access::read_id_token(jwt({{"email", "top@example.com"}})).email, "top@example.com");
}

class CodexLogin : public ::testing::Test {
 protected:
  framework::AppPaths paths() const {
    framework::AppPaths p;
    p.home = tmp_.path() / "home";
    return p;
  }
  fs::path file() const { return tmp_.path() / "home" / ".codex" / "auth.json"; }
  std::string login(const json& tokens) const { return json{{"tokens", tokens}, {"OPENAI_API_KEY", nullptr}}.dump(); }
  std::string read_error() {
    auto auth = model_access::read_inner(app_);
    EXPECT_FALSE(auth);
    return auth ? std::string("<read>") : auth.error();
  }

  base::TempDir tmp_;
  framework::App app_{paths(), nullptr};
  test_support::ScopedEnv codex_home_{"CODEX_HOME", nullptr};
  test_support::InstalledKeyring keyring_;
};

TEST_F(CodexLogin, TheFileUnderCodexHomeIsAnsweredInKeyOrder) {
  const fs::path dir = tmp_.path() / "codex home";
  const std::string id = jwt({{ns("/auth"), {{"chatgpt_account_id", "from-claim"}, {"chatgpt_plan_type", "pro"}}},
                              {"email", "u@example.com"}});
  test_support::write_file(dir / "auth.json", login({{"access_token", jwt({{"exp", 1700000000}})},
                                                     {"refresh_token", "r-1"},
                                                     {"id_token", id},
                                                     {"account_id", "acc-file"}}));
  codex_home_.set(("  " + dir.native() + " ").c_str());
  auto auth = model_access::read_inner(app_);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(model_access::to_json(*auth),
            "{\"accessToken\":\"" + jwt({{"exp", 1700000000}}) +
                "\",\"refreshToken\":\"r-1\",\"accountId\":\"acc-file\",\"idToken\":\"" + id +
                "\",\"email\":\"u@example.com\",\"planType\":\"pro\",\"expiresAt\":1700000000,\"source\":\"file\"," +
                "\"path\":\"" + (dir / "auth.json").native() + "\"}");

  // Blanks only: the home folder's login, with the claim's account and no expiry.
  codex_home_.set(" \t");
  test_support::write_file(
      file(), login({{"access_token", "opaque"}, {"refresh_token", "r"}, {"id_token", id}, {"account_id", ""}}));
  auth = model_access::read_inner(app_);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->account_id, "from-claim");
  EXPECT_FALSE(auth->expires_at);
  EXPECT_EQ(auth->path, file());
}

TEST_F(CodexLogin, BrokenLoginsGiveTheirMessages) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"{not json", "Die Codex-Anmeldung ist beschädigt (kein gültiges JSON)."},
      {"{}", "Im Codex-CLI ist kein ChatGPT-Login hinterlegt."},
      {login({{"access_token", ""}, {"refresh_token", "r"}, {"account_id", "a"}}),
       "Im Codex-CLI ist kein ChatGPT-Login hinterlegt."},
      {login({{"access_token", "a"}, {"refresh_token", 5}, {"account_id", "a"}}),
       "Im Codex-CLI ist kein ChatGPT-Login hinterlegt."},
      {login({{"access_token", "a"}, {"refresh_token", "r"}}), "Die Codex-Anmeldung enthält keine Konto-Id."},
      {"\xff{}", "Die Codex-Anmeldung konnte nicht gelesen werden: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    test_support::write_file(file(), c.text);
    EXPECT_EQ(read_error(), c.error) << c.text;
  }
}

TEST_F(CodexLogin, SizeLimitFifoAndFolder) {
  const std::string small = login({{"access_token", "a"}, {"refresh_token", "r"}, {"account_id", "x"}});
  test_support::write_file(file(), small + std::string(model_access::kMaxLoginFile - small.size(), ' '));
  auto exact = model_access::read_inner(app_);
  ASSERT_TRUE(exact) << exact.error();
  test_support::write_file(file(), small + std::string(model_access::kMaxLoginFile - small.size() + 1, ' '));
  EXPECT_EQ(read_error(), "Die Datei auth.json der Codex-CLI ist unerwartet groß.");

  // A FIFO nobody writes answers at once instead of waiting for a writer.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read_error(), "Die Codex-Anmeldung konnte nicht gelesen werden: Invalid argument (os error 22)");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(read_error(), "Die Codex-Anmeldung konnte nicht gelesen werden: Is a directory (os error 21)");
}

TEST_F(CodexLogin, WithoutAFileTheKeyringItemIsRead) {
  EXPECT_EQ(read_error(), "Keine Codex-Anmeldung gefunden. Bitte im Terminal `codex login` ausführen.");
  keyring_->items[{"Codex Auth", "CODEX_AUTH"}] =
      login({{"access_token", "a"}, {"refresh_token", "r"}, {"account_id", "k"}});
  auto auth = model_access::read_inner(app_);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->source, "keyring");
  EXPECT_TRUE(model_access::to_json(*auth).ends_with(R"("source":"keyring","path":null})"));

  framework::App homeless{framework::AppPaths{}, nullptr};
  auto none = model_access::read_inner(homeless);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Das Benutzerverzeichnis konnte nicht ermittelt werden.");
}

}  // namespace
