#include "extraction/eps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/io_error.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "extraction/image_codecs.h"
#include "platform/process/spawn.h"
#include "processes/command_resolver.h"

namespace eps {
namespace {

namespace fs = std::filesystem;
using extract::RasterImage;

constexpr std::string_view kDosSignature = "\xC5\xD0\xD3\xC6";
constexpr std::string_view kBeginPreview = "%%BeginPreview:";
constexpr std::uint64_t kMaxTiffPreview = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxPixels = 100'000'000;
// Ghostscript's own bounds beside the deadline.
constexpr std::uint64_t kGhostscriptMemory = std::uint64_t{2} << 30;
constexpr std::uint64_t kGhostscriptFileSize = std::uint64_t{512} << 20;
constexpr std::size_t kRenderedPngCap = std::size_t{512} << 20;

constexpr std::string_view kPreviewCrash =
    "Die Vorschau der EPS-Datei konnte nicht gelesen werden (beschädigt oder nicht unterstützt).";
constexpr std::string_view kRenderedCrash =
    "Das gerenderte Bild der EPS-Datei konnte nicht gelesen werden (beschädigt oder nicht unterstützt).";

std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) | std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16 |
         std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24;
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_dos_eps(std::string_view bytes) { return bytes.size() >= 30 && bytes.starts_with(kDosSignature); }

// Without the codec's own lead-in, the reason reads as the preview's.
std::string codec_reason(std::string error) {
  constexpr std::string_view kLead = "Das Bild konnte nicht gelesen werden: ";
  if (std::string_view(error).starts_with(kLead)) error.erase(0, kLead.size());
  return error;
}

// ---- the helpers' answer: 'N' (no preview), or 'P', width, height, channels, samples ----

std::string picture_answer(const RasterImage& image) {
  std::string out = "P";
  put32(out, image.width);
  put32(out, image.height);
  out.push_back(static_cast<char>(image.channels));
  out.append(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size());
  return out;
}

std::optional<std::optional<RasterImage>> read_answer(std::string_view answer) {
  if (answer == "N") return std::optional<RasterImage>();
  if (answer.size() < 10 || answer[0] != 'P') return std::nullopt;
  RasterImage image;
  image.width = le32(answer, 1);
  image.height = le32(answer, 5);
  image.channels = static_cast<std::uint8_t>(answer[9]);
  const std::string_view samples = answer.substr(10);
  if (image.channels < 1 || image.channels > 4 ||
      std::uint64_t{image.width} * image.height * image.channels != samples.size())
    return std::nullopt;
  image.pixels.assign(samples.begin(), samples.end());
  return std::optional<RasterImage>(std::move(image));
}

base::Result<std::optional<RasterImage>> run_picture_job(std::string_view job, std::string_view input,
                                                         std::string_view crash) {
  extract::JobRequest request;
  request.job = job;
  request.input = input;
  request.label = "Die EPS-Datei";
  request.crash_sentence = std::string(crash);
  ASSIGN_OR_RETURN(std::string answer, extract::run_job(request));
  auto picture = read_answer(answer);
  if (!picture) return base::fail(std::string(crash));
  return std::move(*picture);
}

// ---- EPSI ----

std::vector<std::uint64_t> header_numbers(std::string_view line) {
  std::vector<std::uint64_t> numbers;
  const std::string text = base::utf8_lossy(line);
  std::size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (at < text.size()) {
    while (at < text.size() && space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    std::string_view piece = std::string_view(text).substr(at, end - at);
    at = end;
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size()) numbers.push_back(value);
  }
  return numbers;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::optional<RasterImage>> read_epsi(std::string_view bytes, std::size_t begin,
                                                   const extract::TextLimits& limits) {
  const std::size_t header_start = begin + kBeginPreview.size();
  const std::size_t lf = bytes.find('\n', header_start);
  const std::vector<std::uint64_t> numbers =
      header_numbers(bytes.substr(header_start, lf == std::string_view::npos ? std::string_view::npos : lf - header_start));
  if (numbers.size() < 3) return base::fail(std::string("Der Vorschau-Kopf der EPS-Datei ist unvollständig."));
  const std::uint64_t width = numbers[0];
  const std::uint64_t height = numbers[1];
  const std::uint64_t depth = numbers[2];
  std::uint64_t pixels = 0;
  // Our buffer holds one grey sample a pixel: the job's sample cap bounds it as well.
  if (width == 0 || height == 0 || __builtin_mul_overflow(width, height, &pixels) || pixels > kMaxPixels ||
      pixels > limits.image_samples)
    return base::fail("Die eingebettete Vorschau hat eine unbrauchbare Größe (" + std::to_string(width) + "×" +
                      std::to_string(height) + ").");
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8)
    return base::fail("Die eingebettete Vorschau hat eine nicht unterstützte Farbtiefe (" + std::to_string(depth) +
                      " Bit).");

  std::string data;
  if (lf != std::string_view::npos) {
    const std::size_t end = bytes.find("%%EndPreview", lf);
    const std::string_view region = bytes.substr(lf, end == std::string_view::npos ? std::string_view::npos : end - lf);
    int high = -1;
    for (char c : region) {
      const int v = hex_digit(c);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        data.push_back(static_cast<char>(high << 4 | v));
        high = -1;
      }
    }
    if (high >= 0) data.push_back(static_cast<char>(high << 4));
  }

  const std::uint64_t row_bytes = (depth * width + 7) / 8;
  const std::uint32_t max_sample = (1u << depth) - 1;
  RasterImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = 1;
  image.pixels.resize(pixels);
  for (std::uint64_t r = 0; r < height; ++r) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t bit = x * depth;
      const std::uint64_t at = r * row_bytes + bit / 8;
      std::uint32_t sample = max_sample;
      if (at < data.size()) {
        const auto byte = static_cast<unsigned char>(data[at]);
        sample = (byte >> (8 - depth - bit % 8)) & max_sample;
      }
      image.pixels[r * width + x] =
          static_cast<std::uint8_t>(std::lround(double(sample) * 255.0 / double(max_sample)));
    }
  }
  return std::optional<RasterImage>(std::move(image));
}

// ---- Ghostscript ----

std::optional<fs::path> find_ghostscript() {
  for (std::string_view name : {"gs", "gswin64c", "gswin32c"})
    if (auto found = command_resolver::find_executable(name)) return found;
  return std::nullopt;
}

std::atomic<std::uint64_t> g_render_count{0};

// The sandbox's view of the system: read-only, no home, no runtime folders; `dir` alone writable.
std::vector<std::string> sandbox_args(const fs::path& dir, const fs::path& ghostscript) {
  std::vector<std::string> args = {"--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr",
                                   "--ro-bind",     "/etc",              "/etc",      "--ro-bind-try",
                                   "/var/cache/fontconfig", "/var/cache/fontconfig", "--dev", "/dev", "--proc", "/proc",
                                   "--tmpfs",       "/tmp"};
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(top, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      args.insert(args.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
    } else {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  const fs::path gs_dir = ghostscript.parent_path();
  if (!gs_dir.string().starts_with("/usr/")) args.insert(args.end(), {"--ro-bind", gs_dir.string(), gs_dir.string()});
  args.insert(args.end(), {"--bind", dir.string(), dir.string(), "--chdir", dir.string(), "--"});
  return args;
}

// Whether bwrap can set up its namespaces here (it cannot in some containers); asked once.
bool sandbox_works(const fs::path& bwrap) {
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [&] {
    platform::process::SpawnOptions probe;
    probe.program = bwrap.string();
    probe.args = {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--", "/bin/true"};
    probe.env.set("PATH", "/usr/bin:/bin");
    auto child = platform::process::spawn(std::move(probe));
    if (!child) return;
    auto status = child->wait_exit(std::chrono::milliseconds(10'000));
    works = status && *status && (*status)->code && *(*status)->code == 0;
    child->kill_and_reap();
  });
  return works;
}

base::Status write_artwork(const fs::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::IoError::last().text());
  if (int e = base::write_all(fd.get(), bytes); e != 0) return base::fail(base::os_error_text(e));
  if (::close(fd.release()) != 0) return base::fail(base::IoError::last().text());
  return {};
}

base::Result<RasterImage> render_steps(const fs::path& ghostscript, std::string_view bytes, const fs::path& dir,
                                       const RenderOptions& options) {
  const fs::path eps = dir / "artwork.eps";
  const fs::path png = dir / "artwork.png";
  if (auto written = write_artwork(eps, bytes); !written)
    return base::fail("Die EPS-Datei konnte nicht zwischengespeichert werden: " + written.error());

  const std::vector<std::string> gs_args = {
      "-dBATCH",         "-dNOPAUSE",      "-dQUIET", "-dSAFER", "-dEPSCrop", "-dFirstPage=1", "-dLastPage=1",
      "-sDEVICE=png16m", "-r150",          "-sOutputFile=" + png.string(), eps.string()};
  platform::process::SpawnOptions spawn;
  std::vector<std::string> args;
  const std::optional<fs::path> bwrap =
      options.sandbox == Sandbox::WhenInstalled ? command_resolver::find_executable("bwrap") : std::nullopt;
  if (bwrap && sandbox_works(*bwrap)) {
    spawn.program = bwrap->string();
    args = sandbox_args(dir, ghostscript);
  }
  if (auto prlimit = command_resolver::find_executable("prlimit")) {
    if (spawn.program.empty()) {
      spawn.program = prlimit->string();
    } else {
      args.push_back(prlimit->string());
    }
    args.insert(args.end(), {"--as=" + std::to_string(kGhostscriptMemory), "--core=0",
                             "--cpu=" + std::to_string(options.deadline.count() / 1000 + 1),
                             "--fsize=" + std::to_string(kGhostscriptFileSize), "--"});
  }
  if (spawn.program.empty()) {
    spawn.program = ghostscript.string();
  } else {
    args.push_back(ghostscript.string());
  }
  args.insert(args.end(), gs_args.begin(), gs_args.end());
  spawn.args = std::move(args);
  spawn.cwd = dir;
  if (const char* path = std::getenv("PATH")) spawn.env.set("PATH", path);
  spawn.env.set("LC_ALL", "C");
  // Its diagnostics are not used; a pipe nobody reads could stall it.
  spawn.stderr_mode = platform::process::Stdio::null();

  auto child = platform::process::spawn(std::move(spawn));
  if (!child) return base::fail("Ghostscript konnte nicht gestartet werden: " + child.error().text());
  auto status = child->wait_exit(options.deadline);
  if (!status) {
    child->kill_and_reap();
    return base::fail("Ghostscript konnte nicht überwacht werden: " + status.error().text());
  }
  if (!*status) {
    child->kill_and_reap();
    return base::fail(std::string("Das Rendern der EPS-Datei hat zu lange gedauert und wurde abgebrochen."));
  }
  auto reaped = child->reap();
  if (!reaped || !reaped->code || *reaped->code != 0)
    return base::fail(std::string(
        "Ghostscript konnte die EPS-Datei nicht rendern. Vermutlich ist die Datei beschädigt oder verwendet Schriften "
        "bzw. Farbprofile, die hier fehlen."));

  auto picture = base::read_file(png, kRenderedPngCap);
  if (!picture) return base::fail(std::string("Ghostscript hat kein Bild geschrieben."));
  ASSIGN_OR_RETURN(std::optional<RasterImage> decoded, run_picture_job("eps_rendered", *picture, kRenderedCrash));
  if (!decoded) return base::fail(std::string(kRenderedCrash));
  return std::move(*decoded);
}

}  // namespace

bool is_eps(std::string_view bytes, std::optional<std::string_view> extension) {
  if (extension && (*extension == "eps" || *extension == "epsf" || *extension == "epsi" || *extension == "ps"))
    return true;
  if (bytes.size() < 4) return false;
  return bytes.starts_with(kDosSignature) || bytes.starts_with("%!PS");
}

base::Result<std::optional<RasterImage>> read_preview(std::string_view bytes, const extract::TextLimits& limits) {
  if (is_dos_eps(bytes)) {
    const std::uint64_t offset = le32(bytes, 20);
    const std::uint64_t length = le32(bytes, 24);
    if (length >= 1 && length <= kMaxTiffPreview && offset + length <= bytes.size()) {
      auto tiff = extract::image_codecs::decode(extract::ImageFormat::Tiff, bytes.substr(offset, length));
      if (!tiff)
        return base::fail("Die eingebettete Vorschau der EPS-Datei ist beschädigt: " + codec_reason(tiff.error()));
      return std::optional<RasterImage>(std::move(*tiff));
    }
  }
  if (bytes.size() >= kBeginPreview.size()) {
    if (const std::size_t begin = bytes.find(kBeginPreview); begin != std::string_view::npos)
      return read_epsi(bytes, begin, limits);
  }
  return std::optional<RasterImage>();
}

base::Result<RasterImage> render_without_preview(std::string_view bytes, std::optional<fs::path> ghostscript,
                                                 const RenderOptions& options) {
  if (!ghostscript) {
    if (is_dos_eps(bytes) && le32(bytes, 16) != 0 && le32(bytes, 24) == 0)
      return base::fail(std::string(
          "Die EPS-Datei enthält nur eine WMF-Vorschau, die nicht gelesen werden kann. Bitte die Grafik als TIFF, PNG "
          "oder PDF exportieren."));
    return base::fail(std::string(
        "Die EPS-Datei enthält keine eingebettete Bildvorschau, und ohne Ghostscript kann der PostScript-Inhalt hier "
        "nicht gerendert werden. Bitte die Grafik als TIFF, PNG oder PDF exportieren, oder beim Export in "
        "Illustrator/Photoshop eine TIFF-Vorschau aktivieren."));
  }
  ASSIGN_OR_RETURN(fs::path dir, temp_render_dir());
  return render_in_dir(*ghostscript, bytes, dir, options);
}

base::Result<RasterImage> decode_eps_preview(std::string_view bytes) {
  ASSIGN_OR_RETURN(std::optional<RasterImage> preview, run_picture_job("eps_preview", bytes, kPreviewCrash));
  if (preview) return std::move(*preview);
  return render_without_preview(bytes, find_ghostscript());
}

base::Result<fs::path> temp_render_dir() {
  auto missing = [](const std::string& error) {
    return base::fail("Das Arbeitsverzeichnis für das Rendern fehlt: " + error);
  };
  fs::path parent;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    parent = fs::path(runtime) / "dev.ambrel.desktop" / "eps";
    if (auto made = base::make_private_dir(parent); !made) return missing(made.error());
  } else {
    std::error_code ec;
    parent = fs::temp_directory_path(ec);
    if (ec) return missing(ec.message());
  }
  const std::uint64_t n = g_render_count.fetch_add(1);
  std::string templ =
      (parent / ("zorv_eps_" + std::to_string(::getpid()) + "_" + std::to_string(n) + "_XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return missing(base::IoError::last().text());
  return fs::path(templ);
}

base::Result<RasterImage> render_in_dir(const fs::path& ghostscript, std::string_view bytes, const fs::path& dir,
                                        const RenderOptions& options) {
  auto result = render_steps(ghostscript, bytes, dir, options);
  (void)base::remove_tree(dir);
  return result;
}

base::Result<std::string> preview_as_png(const RasterImage& picture) {
  auto png = extract::image_codecs::encode_png(picture);
  if (!png) return base::fail("Die EPS-Vorschau konnte nicht umgewandelt werden: " + png.error());
  return std::move(*png);
}

base::Result<std::string> preview_job(const extract::JobInput& input) {
  ASSIGN_OR_RETURN(std::optional<RasterImage> preview, read_preview(input.bytes, input.limits));
  if (!preview) return std::string("N");
  return picture_answer(*preview);
}

base::Result<std::string> rendered_png_job(const extract::JobInput& input) {
  auto decoded = extract::image_codecs::decode(extract::ImageFormat::Png, input.bytes);
  if (!decoded) return base::fail("Das gerenderte Bild konnte nicht gelesen werden: " + codec_reason(decoded.error()));
  if (std::uint64_t{decoded->width} * decoded->height > kMaxPixels)
    return base::fail("Die gerenderte Grafik ist zu groß (" + std::to_string(decoded->width) + "×" +
                      std::to_string(decoded->height) + " Pixel).");
  return picture_answer(*decoded);
}

}  // namespace eps
