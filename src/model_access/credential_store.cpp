#include "model_access/internal/credential_store.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "framework/app.h"

namespace model_access {
namespace {

constexpr std::string_view kHeaderPrefix = "pieces:";
constexpr std::string_view kIncomplete = "Die gespeicherten Zugangsdaten sind unvollständig";
constexpr std::string_view kTooLarge = "Die Zugangsdaten sind zu groß";

// Unsigned decimal with one optional leading "+"; nothing on any other text or an overflow.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::string header_text(std::uint64_t generation, std::size_t count) {
  if (generation == 0) return fmt::format("pieces:{}", count);
  return fmt::format("pieces:{}:{}", generation, count);
}

std::string piece_account(std::string_view account, std::uint64_t generation, std::uint64_t index) {
  if (generation == 0) return fmt::format("{}#{}", account, index);
  return fmt::format("{}#{}#{}", account, generation, index);
}

// Cuts the value between characters so that each piece holds at most kPieceUnits UTF-16 units.
// The value is the keyring's UTF-8 text; a stray byte counts as one unit (it is stored as it came).
std::vector<std::string_view> split(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, units = 0, at = 0;
  while (at < value.size()) {
    const auto step = base::decode_utf8_step(value, at);
    const std::size_t length = step.length == 0 ? value.size() - at : step.length;
    const std::size_t width = step.scalar && *step.scalar > 0xFFFF ? 2 : 1;
    if (units + width > kPieceUnits && at > start) {
      pieces.push_back(value.substr(start, at - start));
      start = at;
      units = 0;
    }
    units += width;
    at += length;
  }
  pieces.push_back(value.substr(start));
  return pieces;
}

// Deletes pieces 0 … count-1 of a generation; the first failure, after trying all when `all`.
base::Status delete_pieces(SecretStore& store, std::string_view account, PieceHeader header, bool all) {
  base::Status first;
  for (std::uint64_t i = 0; i < header.count; ++i) {
    auto removed = store.remove(piece_account(account, header.generation, i));
    if (!removed && first) {
      first = removed;
      if (!all) return first;
    }
  }
  return first;
}

}  // namespace

platform::secrets::Entry entry(std::string_view account) {
  return {std::string(framework::kBundleId), std::string(account)};
}

base::Result<std::optional<std::string>> Keychain::get(std::string_view account) {
  return platform::secrets::installed()->read(entry(account));
}

base::Status Keychain::set(std::string_view account, std::string_view value) {
  return platform::secrets::installed()->write(entry(account), value);
}

base::Status Keychain::remove(std::string_view account) {
  return platform::secrets::installed()->remove(entry(account));
}

std::string invalid(std::string_view message) { return fmt::format("vizari_cli_access_invalid: {}", message); }

std::optional<PieceHeader> piece_header(std::string_view text) {
  if (!text.starts_with(kHeaderPrefix)) return std::nullopt;
  text.remove_prefix(kHeaderPrefix.size());
  PieceHeader header;
  std::string_view count = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    auto generation = decimal(text.substr(0, colon));
    if (!generation) return std::nullopt;
    header.generation = *generation;
    count = text.substr(colon + 1);
  }
  auto parsed = decimal(count);
  if (!parsed || *parsed < 1 || *parsed > kMaxPieces) return std::nullopt;
  header.count = *parsed;
  return header;
}

base::Result<std::optional<std::string>> read_large(SecretStore& store, std::string_view account) {
  ASSIGN_OR_RETURN(auto main, store.get(account));
  if (!main || !main->starts_with(kHeaderPrefix)) return main;
  const auto header = piece_header(*main);
  if (!header) return base::fail(invalid(kIncomplete));
  std::string value;
  for (std::uint64_t i = 0; i < header->count; ++i) {
    ASSIGN_OR_RETURN(auto piece, store.get(piece_account(account, header->generation, i)));
    if (!piece) return base::fail(invalid(kIncomplete));
    value += *piece;
  }
  return std::optional<std::string>(std::move(value));
}

base::Status write_large(SecretStore& store, std::string_view account, std::string_view value) {
  ASSIGN_OR_RETURN(auto old, store.get(account));
  const auto old_header = old ? piece_header(*old) : std::nullopt;

  const auto pieces = split(value);
  if (pieces.size() > kMaxPieces) return base::fail(invalid(kTooLarge));

  // A short value that itself begins with "pieces:" would read back as a header: it is kept as
  // a header naming one piece instead, which reads back as the value.
  if (pieces.size() == 1 && !value.starts_with(kHeaderPrefix)) {
    TRY(store.set(account, value));
  } else {
    const std::uint64_t generation = old_header ? old_header->generation + 1 : 0;
    const PieceHeader written{generation, pieces.size()};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (auto put = store.set(piece_account(account, generation, i), pieces[i]); !put) {
        (void)delete_pieces(store, account, written, true);
        return put;
      }
    }
    if (auto put = store.set(account, header_text(generation, pieces.size())); !put) {
      (void)delete_pieces(store, account, written, true);
      return put;
    }
  }
  if (old_header) return delete_pieces(store, account, *old_header, false);
  return {};
}

base::Status delete_large(SecretStore& store, std::string_view account) {
  ASSIGN_OR_RETURN(auto main, store.get(account));
  const auto header = main ? piece_header(*main) : std::nullopt;
  TRY(store.remove(account));
  if (header) return delete_pieces(store, account, *header, false);
  return {};
}

}  // namespace model_access
