#include "office_formats/package_parts.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "base/io_error.h"
#include "base/utf8.h"

namespace office_formats {
namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

base::Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // No copy and no ownership: the archive reads the caller's bytes in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(std::move(text));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return base::fail(std::move(text));
  }
  zip_error_fini(&error);
  return ZipArchive(archive, bytes);
}

std::size_t ZipArchive::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::optional<std::string> ZipArchive::entry_name(std::size_t index) const {
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<ZipArchive::EntryStat> ZipArchive::entry_stat(std::size_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0)
    return std::nullopt;
  if (!std::unique_ptr<zip_file_t, FileCloser>(zip_fopen_index(archive_.get(), index, 0))) return std::nullopt;
  return EntryStat{stat.name, (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0,
                   (stat.valid & ZIP_STAT_COMP_SIZE) != 0 ? stat.comp_size : 0};
}

bool ZipArchive::has_entry(std::string_view name) const {
  return zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

std::expected<std::string, PartError> ZipArchive::read(std::string_view name, std::size_t cap,
                                                       extract::InflateBudget& budget) const {
  // A name with a zero byte could only match a shorter entry through the C interface.
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(PartError{PartError::Kind::Missing, "No such file"});
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(PartError{PartError::Kind::Missing, archive_error(archive_.get())});
  return read_index(static_cast<std::size_t>(index), cap, budget);
}

std::expected<std::string, PartError> ZipArchive::read_index(std::size_t index, std::size_t cap,
                                                             extract::InflateBudget& budget) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, 0, &stat) != 0)
    return std::unexpected(PartError{PartError::Kind::Missing, archive_error(archive_.get())});
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) return std::unexpected(PartError{PartError::Kind::Missing, archive_error(archive_.get())});

  const std::uint64_t declared =
      (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : std::numeric_limits<std::uint64_t>::max();
  // Up to the cap the whole declared content is read, and one byte more shows a stream that lies.
  const bool whole = declared <= cap;
  const std::uint64_t want = whole ? declared + 1 : cap;
  std::string out;
  while (out.size() < want) {
    const std::size_t at = out.size();
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - at));
    out.resize(at + chunk);
    const zip_int64_t got = zip_fread(file.get(), out.data() + at, chunk);
    if (got < 0) return std::unexpected(PartError{PartError::Kind::Unreadable, zip_file_strerror(file.get())});
    out.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (!budget.take(static_cast<std::uint64_t>(got)))
      return std::unexpected(PartError{PartError::Kind::Unreadable, "Entpackgrenze der Datei erreicht"});
  }
  if (whole && out.size() > declared)
    return std::unexpected(PartError{PartError::Kind::Unreadable, "Inhalt länger als im Archiv angegeben"});
  return out;
}

base::Status check_entry_layout(const ZipArchive&) { return base::fail("not built yet"); }

}  // namespace office_formats

namespace document_edit {

base::Result<std::string> read_part(const office_formats::ZipArchive& archive, std::string_view name) {
  const auto missing = [&] { return base::fail(fmt::format("Der Teil '{}' fehlt im Dokument.", name)); };
  if (name.find('\0') != std::string_view::npos || !archive.has_entry(name)) return missing();
  std::optional<office_formats::ZipArchive::EntryStat> stat;
  for (std::size_t i = 0, n = archive.entry_count(); i < n && !stat; ++i)
    if (archive.entry_name(i) == name) stat = archive.entry_stat(i);
  if (!stat) return missing();
  if (stat->size > kPartLimit)
    return base::fail(fmt::format("'{}' ist zu groß für eine gezielte Änderung ({} Bytes, Maximum {}).", name,
                                  stat->size, kPartLimit));
  // The declared size is tested first; the read then stops at it, so a stream that runs on is an error.
  extract::InflateBudget budget(kPartLimit);
  auto text = archive.read(name, kPartLimit, budget);
  if (!text) {
    if (text.error().kind == office_formats::PartError::Kind::Missing) return missing();
    return base::fail(fmt::format("'{}' ist kein lesbares XML: {}", name, text.error().message));
  }
  if (!base::is_valid_utf8(*text))
    return base::fail(fmt::format(
        "'{}' ist kein lesbares XML: {}", name,
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text()));
  return std::move(*text);
}

base::Result<std::string> replace_part_dropping(const office_formats::ZipArchive&, std::string_view, std::string_view,
                                                std::span<const std::string>) {
  return base::fail("not built yet");
}

std::string preserve_space_on_runs(std::string_view text) {
  constexpr std::string_view kBare = "<w:t>";
  constexpr std::string_view kKept = "<w:t xml:space=\"preserve\">";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(kBare, at)) != std::string_view::npos; at = found + kBare.size()) {
    out.append(text.substr(at, found - at));
    out.append(kKept);
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> attribute(const base::XmlEvent& start_tag, std::string_view qualified) {
  for (const base::XmlAttribute& each : start_tag.attributes)
    if (each.name == qualified) return base::xml_unescape(each.value);
  return std::nullopt;
}

}  // namespace document_edit

namespace document_content {
namespace {

constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

// An unsigned 32-bit decimal with one optional leading "+"; kNoNumber otherwise.
std::uint32_t part_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kNoNumber;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return kNoNumber;
  return value;
}

std::string_view without_leading(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return text;
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view without_trailing_xml(std::string_view text) {
  while (text.ends_with(".xml")) text.remove_suffix(4);
  return text;
}

}  // namespace

std::vector<std::string> package_entry_names(const office_formats::ZipArchive& archive) {
  std::vector<std::string> names;
  const std::size_t count = archive.entry_count();
  for (std::size_t i = 0; i < count; ++i)
    if (auto name = archive.entry_name(i)) names.push_back(std::move(*name));
  return names;
}

std::vector<DocxPart> numbered_docx_parts(std::span<const std::string> entry_names, std::string_view prefix,
                                          std::string_view label) {
  const std::string start = "word/" + std::string(prefix);
  std::vector<std::pair<std::uint32_t, DocxPart>> numbered;
  for (const std::string& entry : entry_names) {
    if (!entry.starts_with(start) || !entry.ends_with(".xml")) continue;
    // Every leading "word/" and trailing ".xml" goes for the key, every leading prefix for the number.
    const std::string_view stem = without_trailing_xml(without_leading(entry, "word/"));
    const std::uint32_t number = part_number(without_leading(stem, prefix));
    numbered.emplace_back(number,
                          DocxPart{entry, std::string(stem), std::string(label) + " " + std::to_string(number)});
  }
  std::ranges::stable_sort(numbered, {}, &std::pair<std::uint32_t, DocxPart>::first);
  std::vector<DocxPart> parts;
  parts.reserve(numbered.size());
  for (auto& [number, part] : numbered) parts.push_back(std::move(part));
  return parts;
}

base::Result<std::vector<DocxPart>> docx_parts(std::string_view bytes) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges DOCX: " + archive.error());
  const std::vector<std::string> names = package_entry_names(*archive);
  std::vector<DocxPart> parts{{"word/document.xml", "document", std::nullopt}};
  for (auto&& [prefix, label] : {std::pair{"header", "Kopfzeile"}, std::pair{"footer", "Fußzeile"}})
    std::ranges::move(numbered_docx_parts(names, prefix, label), std::back_inserter(parts));
  for (auto&& [path, name, label] : {std::tuple{"word/footnotes.xml", "footnotes", "Fußnoten"},
                                     std::tuple{"word/endnotes.xml", "endnotes", "Endnoten"},
                                     std::tuple{"word/comments.xml", "comments", "Kommentare"}})
    if (std::ranges::find(names, path) != names.end()) parts.push_back({path, name, std::string(label)});
  return parts;
}

std::vector<std::string> slide_parts(const office_formats::ZipArchive& archive) {
  std::vector<std::pair<std::uint32_t, std::string>> slides;
  for (std::string& name : package_entry_names(archive)) {
    if (name.size() < 16 || !name.starts_with("ppt/slides/slide") || !name.ends_with(".xml")) continue;
    const std::uint32_t number = slide_number(name);
    slides.emplace_back(number, std::move(name));
  }
  std::ranges::stable_sort(slides, {}, &std::pair<std::uint32_t, std::string>::first);
  std::vector<std::string> names;
  names.reserve(slides.size());
  for (auto& [number, name] : slides) names.push_back(std::move(name));
  return names;
}

std::uint32_t slide_number(std::string_view part_name) {
  return part_number(without_trailing_xml(without_leading(part_name, "ppt/slides/slide")));
}

}  // namespace document_content
