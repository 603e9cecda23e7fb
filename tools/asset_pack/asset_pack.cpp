// asset_pack: packs a front-end export into one asset blob (layout in src/app_config/internal/asset_format.h)
// and writes the assembler file that links the blob into the program with .incbin.
//
//   asset_pack --input DIR --blob OUT.bin --asm OUT.S --symbol NAME [--quality 0..11] [--jobs N]
//
// Every regular file below DIR becomes the key "/" + its relative path, its value one complete
// Brotli stream. Every ".js" and ".mjs" file gives the script-asset hash "'sha256-<Base64>'" of its
// content; every ".html" file gets the hashes of its inline scripts (a <script> without a src
// attribute, over exactly the text between its ">" and "</script>"), in order of occurrence,
// each once. The assembler file defines NAME (the first byte of the blob) and NAME_end.
//
// Exit status 0 on success, 1 with a line "asset_pack: ..." on standard error otherwise.

#include <algorithm>
#include <atomic>
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_config/internal/asset_format.h"
#include "base/base64.h"

namespace fs = std::filesystem;
namespace af = app_config::asset_format;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "asset_pack: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  fs::path input, blob, asm_file;
  std::string symbol;
  int quality = 11;
  unsigned jobs = 0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--input")
      o.input = value();
    else if (arg == "--blob")
      o.blob = value();
    else if (arg == "--asm")
      o.asm_file = value();
    else if (arg == "--symbol")
      o.symbol = value();
    else if (arg == "--quality")
      o.quality = std::stoi(value());
    else if (arg == "--jobs")
      o.jobs = static_cast<unsigned>(std::stoul(value()));
    else
      die("unknown argument " + std::string(arg));
  }
  if (o.input.empty() || o.blob.empty() || o.asm_file.empty() || o.symbol.empty())
    die("usage: asset_pack --input DIR --blob OUT.bin --asm OUT.S --symbol NAME [--quality Q] [--jobs N]");
  if (o.quality < 0 || o.quality > 11) die("--quality must be 0 to 11");
  for (char c : o.symbol)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) die("--symbol must be a C identifier");
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) die("cannot read " + path.string());
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) die("cannot read " + path.string());
  return bytes;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) die("SHA-256 failed");
  return "'sha256-" + base::base64_encode({digest, length}) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search for an ASCII `needle` (lower case) in `hay` from `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(hay[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The inline scripts of a page: the text between the ">" of a <script> start tag without a src
// attribute and the next "</script", skipping comments.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.substr(pos, 4) == "<!--") {
      std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (find_ci(html.substr(pos, 7), "<script", 0) != 0 || pos + 7 >= html.size() ||
        !(is_space(html[pos + 7]) || html[pos + 7] == '>' || html[pos + 7] == '/')) {
      ++pos;
      continue;
    }
    // Attributes until the closing ">" of the start tag, minding quoted values.
    std::size_t i = pos + 7;
    bool has_src = false;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      std::string name;
      for (char c : html.substr(name_start, i - name_start)) name += lower(c);
      if (name == "src") has_src = true;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          char quote = html[i++];
          while (i < html.size() && html[i] != quote) ++i;
          if (i < html.size()) ++i;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (i >= html.size()) break;
    std::size_t content_start = i + 1;
    std::size_t close = find_ci(html, "</script", content_start);
    if (close == std::string_view::npos) break;
    std::string_view content = html.substr(content_start, close - content_start);
    if (!has_src && !content.empty()) scripts.push_back(content);
    pos = close + 8;
  }
  return scripts;
}

struct Asset {
  std::string key;
  fs::path path;
  std::string raw;
  std::string compressed;
  std::uint64_t checksum = 0;
  std::vector<std::string> page_hashes;
};

BrotliEncoderMode mode_for(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".txt", ".svg", ".map", ".md"})
    if (ends_with(key, ext)) return BROTLI_MODE_TEXT;
  for (std::string_view ext : {".woff", ".ttf", ".otf"})
    if (ends_with(key, ext)) return BROTLI_MODE_FONT;
  return BROTLI_MODE_GENERIC;
}

void compress(Asset& a, int quality) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(a.raw.size());
  if (bound == 0) bound = a.raw.size() + 1024;  // only for enormous inputs
  a.compressed.resize(bound);
  std::size_t out_size = bound;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode_for(a.key), a.raw.size(),
                             reinterpret_cast<const std::uint8_t*>(a.raw.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(a.compressed.data())))
    die("Brotli compression failed for " + a.path.string());
  a.compressed.resize(out_size);
  a.checksum = af::xxh64(reinterpret_cast<const std::uint8_t*>(a.raw.data()), a.raw.size(), 0);
}

// Hash-and-displace over the keys: each slot holds one key, found without probing.
struct Index {
  std::uint64_t seed = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slots;  // slot -> asset index
};

bool try_index(const std::vector<Asset>& assets, std::uint64_t seed, Index& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(assets.size());
  const std::uint32_t buckets_len = (n + af::kBucketLoad - 1) / af::kBucketLoad;
  std::vector<af::KeyHash> hashes;
  for (const auto& a : assets) hashes.push_back(af::key_hash(a.key, seed));
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::uint32_t> order(buckets_len);
  for (std::uint32_t i = 0; i < buckets_len; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<std::ptrdiff_t> map(n, -1);
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  out.displacements.assign(buckets_len, {0, 0});
  std::vector<std::pair<std::uint32_t, std::size_t>> placing;
  for (std::uint32_t b : order) {
    bool placed = buckets[b].empty();
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        placing.clear();
        bool ok = true;
        for (std::size_t key : buckets[b]) {
          std::uint32_t slot = af::displace(hashes[key].f1, hashes[key].f2, d1, d2) % n;
          if (map[slot] >= 0 || tried[slot] == generation) {
            ok = false;
            break;
          }
          tried[slot] = generation;
          placing.emplace_back(slot, key);
        }
        if (!ok) continue;
        out.displacements[b] = {d1, d2};
        for (auto [slot, key] : placing) map[slot] = static_cast<std::ptrdiff_t>(key);
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.seed = seed;
  out.slots.assign(map.begin(), map.end());
  return true;
}

Index build_index(const std::vector<Asset>& assets) {
  std::mt19937_64 seeds(0x616d6272656cull);  // deterministic: the same export packs the same blob
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Index index;
    if (try_index(assets, seeds(), index)) return index;
  }
  die("no perfect hash found for the keys");
}

class Writer {
 public:
  void put32(std::size_t at, std::uint64_t v) {
    if (v > UINT32_MAX) die("the export is too large for one blob (4 GiB)");
    for (std::size_t i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void put64(std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  std::size_t reserve(std::size_t n) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + n, '\0');
    return at;
  }
  std::size_t append(std::string_view data) {
    std::size_t at = bytes_.size();
    bytes_.append(data);
    return at;
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

std::string pack(std::vector<Asset>& assets, const Index& index, const std::vector<std::string>& script_hashes) {
  Writer w;
  w.reserve(af::kHeaderSize);
  const std::size_t n = assets.size();
  std::size_t disp_at = w.reserve(index.displacements.size() * af::kDisplacementSize);
  std::size_t entries_at = w.reserve(n * af::kEntrySize);
  std::size_t hash_count = script_hashes.size();
  for (const auto& a : assets) hash_count += a.page_hashes.size();
  std::size_t refs_at = w.reserve(hash_count * af::kHashRefSize);

  std::memcpy(w.bytes().data() + af::kMagicAt, af::kMagic.data(), af::kMagic.size());
  w.put32(af::kEntryCountAt, n);
  w.put32(af::kBucketCountAt, index.displacements.size());
  w.put64(af::kSeedAt, index.seed);
  w.put32(af::kDisplacementsAt, disp_at);
  w.put32(af::kEntriesAt, entries_at);
  w.put32(af::kHashRefsAt, refs_at);
  w.put32(af::kHashCountAt, hash_count);
  w.put32(af::kScriptHashFirstAt, 0);
  w.put32(af::kScriptHashCountAt, script_hashes.size());
  for (std::size_t b = 0; b < index.displacements.size(); ++b) {
    w.put32(disp_at + b * 8, index.displacements[b].first);
    w.put32(disp_at + b * 8 + 4, index.displacements[b].second);
  }

  std::size_t next_ref = 0;
  auto add_hash = [&](const std::string& text) {
    std::size_t at = w.append(text);
    w.put32(refs_at + next_ref * 8, at);
    w.put32(refs_at + next_ref * 8 + 4, text.size());
    ++next_ref;
  };
  // Keys and values first, in slot order, each key followed directly by its value.
  std::vector<std::pair<std::size_t, std::size_t>> placed(n);
  for (std::size_t slot = 0; slot < n; ++slot) {
    Asset& a = assets[index.slots[slot]];
    std::size_t key_at = w.append(a.key);
    std::size_t value_at = w.append(a.compressed);
    placed[slot] = {key_at, value_at};
  }
  for (const auto& h : script_hashes) add_hash(h);
  for (std::size_t slot = 0; slot < n; ++slot) {
    Asset& a = assets[index.slots[slot]];
    std::size_t e = entries_at + slot * af::kEntrySize;
    w.put32(e + af::kKeyOffsetAt, placed[slot].first);
    w.put32(e + af::kKeyLengthAt, a.key.size());
    w.put32(e + af::kValueOffsetAt, placed[slot].second);
    w.put32(e + af::kValueLengthAt, a.compressed.size());
    w.put32(e + af::kRawLengthAt, a.raw.size());
    w.put32(e + af::kPageHashFirstAt, a.page_hashes.empty() ? 0 : next_ref);
    w.put32(e + af::kPageHashCountAt, a.page_hashes.size());
    w.put64(e + af::kChecksumAt, a.checksum);
    for (const auto& h : a.page_hashes) add_hash(h);
  }
  w.put64(af::kBlobSizeAt, w.bytes().size());
  return std::move(w.bytes());
}

void write_file(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) die("cannot move " + tmp.string() + " to " + path.string() + ": " + ec.message());
}

std::string asm_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') die("a newline in the blob path");
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::error_code ec;
  if (!fs::is_directory(o.input, ec)) die("the front-end folder " + o.input.string() + " does not exist");

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(o.input, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Asset a;
    a.path = it->path();
    a.key = "/" + fs::relative(a.path, o.input).generic_string();
    assets.push_back(std::move(a));
  }
  if (ec) die("cannot list " + o.input.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  for (auto& a : assets) a.raw = read_file(a.path);

  unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  // Largest first so one big file does not finish last alone.
  std::vector<std::size_t> work(assets.size());
  for (std::size_t i = 0; i < work.size(); ++i) work[i] = i;
  std::sort(work.begin(), work.end(),
            [&](std::size_t a, std::size_t b) { return assets[a].raw.size() > assets[b].raw.size(); });
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::min<std::size_t>(jobs, assets.size()); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < work.size();) compress(assets[work[i]], o.quality);
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> script_hashes;
  for (auto& a : assets) {
    if (ends_with(a.key, ".js") || ends_with(a.key, ".mjs")) script_hashes.push_back(sha256_source(a.raw));
    if (ends_with(a.key, ".html")) {
      for (std::string_view script : inline_scripts(a.raw)) {
        std::string h = sha256_source(script);
        if (std::find(a.page_hashes.begin(), a.page_hashes.end(), h) == a.page_hashes.end())
          a.page_hashes.push_back(std::move(h));
      }
    }
  }

  Index index = build_index(assets);
  std::string blob = pack(assets, index, script_hashes);
  write_file(o.blob, blob);

  std::string s = o.symbol;
  std::string asm_text = "/* Generated by asset_pack from " + o.input.string() +
                         "; do not edit. */\n"
                         "  .section .rodata." +
                         s +
                         ",\"a\",@progbits\n"
                         "  .balign 64\n"
                         "  .globl " +
                         s +
                         "\n"
                         "  .type " +
                         s + ", @object\n" + s +
                         ":\n"
                         "  .incbin " +
                         asm_quoted(fs::absolute(o.blob).string()) +
                         "\n"
                         "  .size " +
                         s + ", . - " + s +
                         "\n"
                         "  .globl " +
                         s + "_end\n" + s +
                         "_end:\n"
                         "  .section .note.GNU-stack,\"\",@progbits\n";
  write_file(o.asm_file, asm_text);
  std::printf("asset_pack: %zu assets, %zu bytes packed, %zu script hashes\n", assets.size(), blob.size(),
              script_hashes.size());
  return 0;
}
