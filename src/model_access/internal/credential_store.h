#pragma once
// The keyring store of the organisation credentials: one small interface, its keyring
// implementation (service "dev.ambrel.desktop", one item per account name), and a layer above
// the interface that spreads a long value over several items so that no item holds more than
// 1200 UTF-16 units. The layer only sees the interface, so tests run it on an in-memory store.
//
// Thread-safety: none of its own. Every call blocks on the keyring; callers run them on the
// blocking pool under os_services::keychain_lock(), so no reader sees a half-written value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/secrets/secrets.h"

namespace model_access {

inline constexpr std::string_view kApiKeyAccount = "vizari-cli-org:api-key";
inline constexpr std::string_view kCloudAccount = "vizari-cli-org:cloud";

inline constexpr std::size_t kPieceUnits = 1200;
inline constexpr std::uint64_t kMaxPieces = 128;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, nullopt when nothing is stored, or a failure text.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> get(std::string_view account) = 0;
  // Stores the text, replacing what the account held.
  [[nodiscard]] virtual base::Status set(std::string_view account, std::string_view value) = 0;
  // Removes the account's value; an empty account is a success. (The store's `delete`.)
  [[nodiscard]] virtual base::Status remove(std::string_view account) = 0;
};

// The user's keyring through platform::secrets; failures are the keyring's own texts.
class Keychain final : public SecretStore {
 public:
  base::Result<std::optional<std::string>> get(std::string_view account) override;
  base::Status set(std::string_view account, std::string_view value) override;
  base::Status remove(std::string_view account) override;
};

// The keyring item of one account.
[[nodiscard]] platform::secrets::Entry entry(std::string_view account);

struct PieceHeader {
  std::uint64_t generation = 0;
  std::uint64_t count = 0;
};
// "pieces:{count}" or "pieces:{generation}:{count}", count 1–128; nothing for any other text.
[[nodiscard]] std::optional<PieceHeader> piece_header(std::string_view text);

// "vizari_cli_access_invalid: {message}".
[[nodiscard]] std::string invalid(std::string_view message);

[[nodiscard]] base::Result<std::optional<std::string>> read_large(SecretStore& store, std::string_view account);
[[nodiscard]] base::Status write_large(SecretStore& store, std::string_view account, std::string_view value);
[[nodiscard]] base::Status delete_large(SecretStore& store, std::string_view account);

}  // namespace model_access
