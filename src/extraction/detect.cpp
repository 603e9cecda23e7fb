// File kinds: the name and the leading bytes decide in this process; the sniffer and the
// container checks run in a guard helper.
#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "extraction/internal/detect_content.h"
#include "extraction/extract.h"
#include "extraction/guard.h"
#include "extraction/internal/onenote_guids.h"

namespace extraction {
namespace {

struct Extension {
  std::string_view ext;
  DocKind kind;
};
// Extensions are lower case and without the dot, since they are compared whole with the folded end
// of the name.
constexpr Extension kExtensions[] = {
    {"gz", DocKind::Gz},      {"pdf", DocKind::Pdf},    {"xls", DocKind::Xls},    {"odt", DocKind::Odt},
    {"ods", DocKind::Ods},    {"odp", DocKind::Odp},    {"rtf", DocKind::Rtf},    {"zip", DocKind::Zip},
    {"doc", DocKind::Doc},    {"eml", DocKind::Email},  {"msg", DocKind::Email},  {"one", DocKind::OneNote},
    {"docx", DocKind::Docx},  {"xlsx", DocKind::Xlsx},  {"pptx", DocKind::Pptx},  {"onetoc2", DocKind::OneToc2},
    {"jpg", DocKind::Image},  {"png", DocKind::Image},  {"bmp", DocKind::Image},  {"tif", DocKind::Image},
    {"eps", DocKind::Image},  {"jpeg", DocKind::Image}, {"webp", DocKind::Image}, {"tiff", DocKind::Image},
    {"epsf", DocKind::Image}, {"epsi", DocKind::Image},
};

constexpr std::string_view kRtf = "{\\rtf";

// Nothing means that the name does not settle the kind and detect_kind has to look at the content.
// A name that is not valid UTF-8 is treated that way too.
std::optional<DocKind> kind_by_name(const std::string& name, std::string_view bytes) {
  if (!base::is_valid_utf8(name)) return std::nullopt;
  const std::string folded = base::ascii_lower(name);
  const std::string_view n = folded;
  // Must come before the table lookup, which sees only the part after the last dot: "a.tar.gz"
  // would otherwise be found as "gz" and be a plain gzip file.
  if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) return DocKind::TarGz;
  if (n.ends_with(".tar")) return DocKind::Tar;
  const std::size_t dot = n.rfind('.');
  // A name whose only dot is its first character (".gz", ".bashrc") has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = n.substr(dot + 1);
  for (const Extension& e : kExtensions) {
    if (e.ext != ext) continue;
    // RTF saved under a .doc name goes to the RTF reader, as the Word reader needs a compound
    // file.
    if (e.kind == DocKind::Doc && bytes.starts_with(kRtf)) return DocKind::Rtf;
    return e.kind;
  }
  return std::nullopt;
}

// The way back from label(), for the answer of the detection job. The loop relies on Binary being
// the last value of DocKind.
std::optional<DocKind> kind_by_label(std::string_view text) {
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(DocKind::Binary); ++i)
    if (label(DocKind(i)) == text) return DocKind(i);
  return std::nullopt;
}

}  // namespace

// The cheap tests come first and a known extension wins over the content, so an empty "a.pdf" is
// still Pdf. Only what name and leading bytes leave open costs a helper job.
DocKind detect_kind(const std::filesystem::path& path, std::string_view bytes) {
  if (auto kind = kind_by_name(path.filename().native(), bytes)) return *kind;
  if (bytes.starts_with(kRtf)) return DocKind::Rtf;
  // 64 is the end of the second identifier (48 + 16), so both 16-byte slices are complete.
  if (bytes.size() >= 64 && bytes.substr(48, 16) == extraction::onenote::kDesktopFormatGuid) {
    if (bytes.substr(0, 16) == extraction::onenote::kSectionTypeGuid) return DocKind::OneNote;
    if (bytes.substr(0, 16) == extraction::onenote::kTocTypeGuid) return DocKind::OneToc2;
  }
  if (bytes.empty()) return DocKind::Binary;
  JobRequest request;
  request.job = kDetectJob;
  request.input = bytes;
  request.label = "Die Datei";
  request.site = "detect_kind";
  request.limits = office_formats::TextLimits::for_file(bytes.size());
  // Detection never fails: content the helper could not classify is "binary".
  auto answer = run_job(request);
  return answer ? kind_by_label(*answer).value_or(DocKind::Binary) : DocKind::Binary;
}

base::Result<std::string> decode_bytes_as_text(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  if (auto bom = decode_bom_utf(bytes)) return std::move(bom->text);
  // The mark has to be checked before this: UTF-16 text is full of zero bytes and would count as
  // binary here. Only the first 8192 bytes are searched; a zero byte further on does not keep the
  // input from being decoded.
  if (bytes.substr(0, 8192).find('\0') == std::string_view::npos) return decode_text(bytes).text;
  JobRequest request;
  request.job = kSniffJob;
  request.input = bytes;
  request.label = "Die Datei";
  request.site = "decode_bytes_as_text";
  auto media = run_job(request);
  if (media && *media == "application/vnd.ms-powerpoint")
    return base::fail(
        std::string("Das alte PowerPoint 97-2003 (.ppt)-Format wird nicht unterstützt. Bitte die Datei in "
                    "PowerPoint öffnen und als .pptx speichern, dann lässt sie sich lesen."));
  // A failed job or one without an answer only leaves the type out of the message; the input is
  // refused either way.
  const std::string detected = media && !media->empty() ? " (erkannter Typ: " + *media + ")" : "";
  return base::fail("Die Datei ist keine Text- oder unterstützte Dokumentdatei" + detected + ".");
}

}  // namespace extraction
