#include "app_config/internal/assets.h"

#include <algorithm>
#include <brotli/decode.h>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_config/internal/asset_format.h"
#include "base/log.h"

// The packed front end, linked from the generated assembler file (tools/asset_pack).
extern "C" const std::uint8_t ambrel_frontend_assets[];
extern "C" const std::uint8_t ambrel_frontend_assets_end[];

namespace app_config {
namespace af = asset_format;

namespace {

constexpr std::size_t kWindow = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool in_bounds(std::size_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> stream,
                                                           std::size_t expected_size, std::uint64_t expected_checksum) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out(expected_size);
  const std::uint8_t* in = stream.data();
  std::size_t in_left = stream.size();
  std::size_t produced = 0;
  for (;;) {
    // One window of input and one of output per step.
    std::size_t in_window = std::min(in_left, kWindow);
    std::size_t avail_in = in_window;
    const std::uint8_t* next_in = in;
    std::uint8_t scratch[1];
    std::size_t out_window = std::min(out.size() - produced, kWindow);
    // Past the expected size a one-byte scratch window catches a stream that decodes longer.
    std::uint8_t* next_out = out_window ? out.data() + produced : scratch;
    std::size_t avail_out = out_window ? out_window : sizeof scratch;
    std::size_t window_out = avail_out;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t consumed = in_window - avail_in;
    in += consumed;
    in_left -= consumed;
    std::size_t wrote = window_out - avail_out;
    if (!out_window && wrote) return std::nullopt;  // longer than packed
    produced += wrote;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (in_left != 0 || produced != expected_size) return std::nullopt;
        if (af::xxh64(out.data(), out.size(), 0) != expected_checksum) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (in_left == 0) return std::nullopt;  // cut
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_ERROR:
      default: return std::nullopt;
    }
  }
}

base::Result<AssetSource> AssetSource::from_blob(std::span<const std::uint8_t> blob) {
  const std::size_t size = blob.size();
  if (size < af::kHeaderSize) return base::fail("asset blob: shorter than its header");
  const std::uint8_t* p = blob.data();
  if (std::memcmp(p, af::kMagic.data(), af::kMagic.size()) != 0) return base::fail("asset blob: bad magic");
  if (af::load64(p + af::kBlobSizeAt) != size) return base::fail("asset blob: size mismatch");
  AssetSource s;
  s.blob_ = blob;
  s.count_ = af::load32(p + af::kEntryCountAt);
  s.buckets_ = af::load32(p + af::kBucketCountAt);
  s.seed_ = af::load64(p + af::kSeedAt);
  s.displacements_ = af::load32(p + af::kDisplacementsAt);
  s.entries_ = af::load32(p + af::kEntriesAt);
  s.hash_refs_ = af::load32(p + af::kHashRefsAt);
  std::size_t hash_count = af::load32(p + af::kHashCountAt);
  s.script_hash_first_ = af::load32(p + af::kScriptHashFirstAt);
  s.script_hash_count_ = af::load32(p + af::kScriptHashCountAt);
  if ((s.count_ == 0) != (s.buckets_ == 0)) return base::fail("asset blob: bucket count does not fit");
  if (!in_bounds(size, s.displacements_, std::uint64_t(s.buckets_) * af::kDisplacementSize) ||
      !in_bounds(size, s.entries_, std::uint64_t(s.count_) * af::kEntrySize) ||
      !in_bounds(size, s.hash_refs_, std::uint64_t(hash_count) * af::kHashRefSize) ||
      !in_bounds(hash_count, s.script_hash_first_, s.script_hash_count_))
    return base::fail("asset blob: a table lies outside the blob");
  for (std::size_t r = 0; r < hash_count; ++r) {
    const std::uint8_t* ref = p + s.hash_refs_ + r * af::kHashRefSize;
    if (!in_bounds(size, af::load32(ref), af::load32(ref + 4))) return base::fail("asset blob: a hash lies outside");
  }
  for (std::size_t slot = 0; slot < s.count_; ++slot) {
    const std::uint8_t* e = s.entry_at(slot);
    if (!in_bounds(size, af::load32(e + af::kKeyOffsetAt), af::load32(e + af::kKeyLengthAt)) ||
        !in_bounds(size, af::load32(e + af::kValueOffsetAt), af::load32(e + af::kValueLengthAt)) ||
        !in_bounds(hash_count, af::load32(e + af::kPageHashFirstAt), af::load32(e + af::kPageHashCountAt)))
      return base::fail("asset blob: entry " + std::to_string(slot) + " lies outside the blob");
  }
  return s;
}

const std::uint8_t* AssetSource::entry_at(std::size_t slot) const {
  return blob_.data() + entries_ + slot * af::kEntrySize;
}

std::string_view AssetSource::hash_at(std::size_t ref) const {
  const std::uint8_t* r = blob_.data() + hash_refs_ + ref * af::kHashRefSize;
  return {reinterpret_cast<const char*>(blob_.data()) + af::load32(r), af::load32(r + 4)};
}

AssetSource::Entry AssetSource::entry(std::size_t slot) const {
  const std::uint8_t* e = entry_at(slot);
  const char* base = reinterpret_cast<const char*>(blob_.data());
  return {std::string_view(base + af::load32(e + af::kKeyOffsetAt), af::load32(e + af::kKeyLengthAt)),
          blob_.subspan(af::load32(e + af::kValueOffsetAt), af::load32(e + af::kValueLengthAt))};
}

std::optional<std::size_t> AssetSource::find(std::string_view key) const {
  if (count_ == 0) return std::nullopt;
  af::KeyHash h = af::key_hash(key, seed_);
  const std::uint8_t* d = blob_.data() + displacements_ + (h.g % buckets_) * af::kDisplacementSize;
  std::size_t slot = af::displace(h.f1, h.f2, af::load32(d), af::load32(d + 4)) % count_;
  if (entry(slot).key != key) return std::nullopt;
  return slot;
}

namespace {
// The key as looked up: with one "/" in front when it has none. Returns a view into `storage`
// or into `key`.
std::string_view normalised(std::string_view key, std::string& storage) {
  if (!key.empty() && key.front() == '/') return key;
  storage.reserve(key.size() + 1);
  storage = "/";
  storage += key;
  return storage;
}
}  // namespace

bool AssetSource::contains(std::string_view key) const {
  std::string storage;
  return find(normalised(key, storage)).has_value();
}

std::optional<std::vector<std::uint8_t>> AssetSource::get(std::string_view key) const {
  std::string storage;
  auto slot = find(normalised(key, storage));
  if (!slot) return std::nullopt;
  const std::uint8_t* e = entry_at(*slot);
  return decompress_brotli(entry(*slot).compressed, af::load32(e + af::kRawLengthAt), af::load64(e + af::kChecksumAt));
}

std::vector<std::string_view> AssetSource::page_hashes(std::string_view key) const {
  std::vector<std::string_view> out;
  std::string storage;
  if (auto slot = find(normalised(key, storage))) {
    const std::uint8_t* e = entry_at(*slot);
    std::size_t first = af::load32(e + af::kPageHashFirstAt), count = af::load32(e + af::kPageHashCountAt);
    for (std::size_t i = 0; i < count; ++i) out.push_back(hash_at(first + i));
  }
  return out;
}

std::vector<std::string_view> AssetSource::script_hashes() const {
  std::vector<std::string_view> out;
  out.reserve(script_hash_count_);
  for (std::size_t i = 0; i < script_hash_count_; ++i) out.push_back(hash_at(script_hash_first_ + i));
  return out;
}

std::vector<std::string_view> AssetSource::policy_hashes(std::string_view key) const {
  std::vector<std::string_view> out = page_hashes(key);
  out.reserve(out.size() + script_hash_count_);
  for (std::size_t i = 0; i < script_hash_count_; ++i) out.push_back(hash_at(script_hash_first_ + i));
  return out;
}

const AssetSource& embedded_assets() {
  static const AssetSource source = [] {
    std::span<const std::uint8_t> blob(ambrel_frontend_assets,
                                       static_cast<std::size_t>(ambrel_frontend_assets_end - ambrel_frontend_assets));
    auto s = AssetSource::from_blob(blob);
    if (!s) {
      base::log("assets", "the embedded asset table is broken: " + s.error());
      std::abort();
    }
    return *s;
  }();
  return source;
}

}  // namespace app_config
