/*
 * Collects version, source page and notice details for each installed component and writes them as
 * JSON by hand. build finds the runtime root and build_under does the work below it. Whatever
 * cannot be found stays an empty optional, and json leaves its key out.
 */
#include "doc_runtime/licenses/licenses.h"

#include <fcntl.h>

#include "base/io_error.h"
#include "base/json_string.h"
#include "base/read_prefix.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/install/internal/manifest.h"
#include "doc_runtime/paths.h"

namespace doc_runtime::licenses {

namespace fs = std::filesystem;

namespace {

// Appends one key and value, or nothing for an empty value. The first flag places the commas, so
// skipped members leave no stray comma behind.
void member(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  if (!first) out += ',';
  first = false;
  base::append_json_string(out, key);
  out += ':';
  base::append_json_string_lossy(out, *value);
}

void append_component(std::string& out, const ComponentLicences& c) {
  out += '{';
  bool first = true;
  member(out, first, "version", c.version);
  member(out, first, "sourcesUrl", c.sources_url);
  member(out, first, "noticeUrl", c.notice_url);
  member(out, first, "noticePath", c.notice_path);
  member(out, first, "notice", c.notice);
  out += '}';
}

}  // namespace

std::string DocRuntimeLicences::json() const {
  std::string out = "{";
  if (local) {
    out += "\"local\":";
    append_component(out, *local);
  }
  if (vm) {
    if (local) out += ',';
    out += "\"vm\":";
    append_component(out, *vm);
  }
  out += '}';
  return out;
}

std::optional<std::string> notice_url_of(std::string_view sources_url) {
  // Cuts at the last slash: "a/b/src.html" becomes "a/b/NOTICE.txt".
  const auto slash = sources_url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(sources_url.substr(0, slash)) + "/NOTICE.txt";
}

std::optional<std::string> read_notice(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO without a writer.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto bytes = base::read_prefix(fd.get(), kNoticeCap);
  if (!bytes) return std::nullopt;
  // The cap can cut through a multi-byte character; the lossy conversion keeps the text valid
  // UTF-8 even then.
  std::string text = base::utf8_lossy(*bytes);
  if (base::trim_unicode_white_space(text).empty()) return std::nullopt;
  return text;
}

DocRuntimeLicences build_under(const std::optional<fs::path>& root) {
  DocRuntimeLicences out;
  // Without a root both components stay empty, and json gives {}.
  if (!root) return out;
  if (auto local = install::installed_local_under(*root)) {
    ComponentLicences c;
    c.version = local->version;
    c.sources_url = install::manifest::stored_sources_url(*root, install::Component::Local, local->version);
    c.notice = read_notice(local->dir / kLocalNoticeFile);
    out.local = std::move(c);
  }
  if (auto vm = install::installed_vm_under(*root)) {
    ComponentLicences c;
    c.version = vm->version;
    c.sources_url = install::manifest::stored_sources_url(*root, install::Component::Vm, vm->version);
    // The VM's notice lies inside its image, so only its place and address are given, not its
    // text. Both stay empty when no source page is known.
    if (c.sources_url) {
      c.notice_path = std::string(kVmNoticePath);
      c.notice_url = notice_url_of(*c.sources_url);
    }
    out.vm = std::move(c);
  }
  return out;
}

DocRuntimeLicences build(const framework::App& app) {
  auto root = paths::root_dir(app);
  return build_under(root ? std::optional<fs::path>(*root) : std::nullopt);
}

}  // namespace doc_runtime::licenses
