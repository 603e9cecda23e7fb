// The two asset tables the tests run over: the real one (AMBREL_FRONTEND_DIR) and the fixture
// export, with the folder each was packed from; and small shell helpers.
#pragma once

#include <utility>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_config/internal/assets.h"
#include "support/shell.h"

extern "C" const std::uint8_t app_config_fixture_assets[];
extern "C" const std::uint8_t app_config_fixture_assets_end[];

namespace app_config_test {

struct Table {
  const char* name;
  const app_config::AssetSource* source;
  std::filesystem::path dir;
  // Every key the tests name is in the table (the built-in front end or the fixture); false for
  // the real table when -DAMBREL_FRONTEND_DIR names another export.
  bool known = true;
};

// Whether the real table is the built-in front end (frontend/ of the repository).
inline constexpr bool kBuiltinFrontend = AMBREL_TEST_FRONTEND_IS_BUILTIN;

inline void PrintTo(const Table& t, std::ostream* os) { *os << t.name << " table"; }

inline const app_config::AssetSource& fixture_assets() {
  static const app_config::AssetSource source = [] {
    auto s = app_config::AssetSource::from_blob(
        {app_config_fixture_assets,
         static_cast<std::size_t>(app_config_fixture_assets_end - app_config_fixture_assets)});
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }();
  return source;
}

inline Table real_table() {
  return {"real", &app_config::embedded_assets(), AMBREL_TEST_FRONTEND_DIR, kBuiltinFrontend};
}
inline Table fixture_table() { return {"fixture", &fixture_assets(), AMBREL_TEST_FIXTURE_DIR}; }

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs `command` with /bin/sh and returns its standard output; throws on a non-zero status.
inline std::string run(const std::string& command) {
  auto child = test_support::run_shell(command);
  if (child.status != 0) throw std::runtime_error("command failed (" + std::to_string(child.status) + "): " + command);
  return std::move(child.out);
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// "'sha256-" + `openssl dgst -sha256 -binary | base64` of the file + "'".
inline std::string openssl_hash_of_file(const std::filesystem::path& p) {
  std::string b64 = run("openssl dgst -sha256 -binary " + shell_quote(p.string()) + " | base64 -w0");
  return "'sha256-" + b64 + "'";
}

inline std::string openssl_hash_of_text(std::string_view text, const std::filesystem::path& scratch) {
  write_file(scratch, text);
  return openssl_hash_of_file(scratch);
}

// A scratch folder under the system's temporary folder, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "app_config_test.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace app_config_test
