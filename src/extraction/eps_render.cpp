// The parent's side of EPS pictures: the preview job, and Ghostscript started from here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "extraction/eps.h"
#include "platform/process/spawn.h"
#include "processes/command_resolver.h"

namespace extraction {
namespace {

namespace fs = std::filesystem;
using extraction::RasterImage;

// Ghostscript's own bounds beside the deadline.
constexpr std::uint64_t kGhostscriptMemory = std::uint64_t{2} << 30;
// The same figure as kRenderedPngCap, so what Ghostscript may write and what is read back stay
// matched; raising only one of them gains nothing.
constexpr std::uint64_t kGhostscriptFileSize = std::uint64_t{512} << 20;
constexpr std::size_t kRenderedPngCap = std::size_t{512} << 20;

constexpr std::string_view kPreviewCrash =
    "Die Vorschau der EPS-Datei konnte nicht gelesen werden (beschädigt oder nicht unterstützt).";
constexpr std::string_view kRenderedCrash =
    "Das gerenderte Bild der EPS-Datei konnte nicht gelesen werden (beschädigt oder nicht unterstützt).";

// Runs one decoding job in a guard helper and keeps three outcomes apart: an error, an empty
// optional when the job answered that there is no picture, and the picture itself. `crash` serves
// twice, for a helper that gives no answer and for an answer that read_picture_answer cannot
// parse.
base::Result<std::optional<RasterImage>> run_picture_job(std::string_view job, std::string_view input,
                                                         std::string_view crash) {
  extraction::JobRequest request;
  request.job = job;
  request.input = input;
  request.label = "Die EPS-Datei";
  request.crash_sentence = std::string(crash);
  ASSIGN_OR_RETURN(std::string answer, extraction::run_job(request));
  auto picture = read_picture_answer(answer);
  if (!picture) return base::fail(std::string(crash));
  return std::move(*picture);
}

// ---- Ghostscript ----

std::optional<fs::path> find_ghostscript() {
  // The order is the preference: with both gs and gswin64c installed, gs is taken.
  for (std::string_view name : {"gs", "gswin64c", "gswin32c"})
    if (auto found = processes::find_executable(name)) return found;
  return std::nullopt;
}

std::atomic<std::uint64_t> g_render_count{0};

// The sandbox's view of the system: read-only, no home, no runtime folders; `dir` alone writable.
std::vector<std::string> sandbox_args(const fs::path& dir, const fs::path& ghostscript) {
  // bwrap carries out its mounts in the order given. The empty /tmp therefore has to come before
  // the bind of `dir` at the end: `dir` may itself lie under /tmp, and a later tmpfs would hide
  // it.
  std::vector<std::string> args = {"--unshare-all",
                                   "--die-with-parent",
                                   "--ro-bind",
                                   "/usr",
                                   "/usr",
                                   "--ro-bind",
                                   "/etc",
                                   "/etc",
                                   "--ro-bind-try",
                                   "/var/cache/fontconfig",
                                   "/var/cache/fontconfig",
                                   "--dev",
                                   "/dev",
                                   "--proc",
                                   "/proc",
                                   "--tmpfs",
                                   "/tmp"};
  // On systems with a merged /usr these are symbolic links, elsewhere real folders, and some do
  // not exist. Each is rebuilt as it is found, because programs and their loader are addressed
  // through these paths.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    std::error_code ec;
    // symlink_status does not follow the link; plain status would report the target's folder and
    // the link branch would never be taken.
    const fs::file_status st = fs::symlink_status(top, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_symlink(st)) {
      // The link's text is passed on unchanged: /bin pointing to usr/bin becomes "--symlink
      // usr/bin /bin", which resolves inside the sandbox through the /usr bound above.
      args.insert(args.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
    } else {
      args.insert(args.end(), {"--ro-bind", top, top});
    }
  }
  const fs::path gs_dir = ghostscript.parent_path();
  // /usr/bin/gs is already visible through /usr. For /opt/gs/bin/gs the folder /opt/gs/bin is
  // bound as well; only that folder, not its siblings.
  if (!gs_dir.string().starts_with("/usr/")) args.insert(args.end(), {"--ro-bind", gs_dir.string(), gs_dir.string()});
  // The closing "--" ends bwrap's own options, so the caller must append the command to run and
  // nothing else.
  args.insert(args.end(), {"--bind", dir.string(), dir.string(), "--chdir", dir.string(), "--"});
  return args;
}

// Whether bwrap can set up its namespaces here (it cannot in some containers); asked once.
bool sandbox_works(const fs::path& bwrap) {
  // The answer for the first path asked about holds for the life of the process; a different
  // `bwrap` later is not probed. Threads arriving during the probe wait for it.
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [&] {
    platform::process::SpawnOptions probe;
    probe.program = bwrap.string();
    probe.args = {"--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--", "/bin/true"};
    probe.env.set("PATH", "/usr/bin:/bin");
    if (auto child = platform::process::spawn(std::move(probe))) {
      auto status = child->wait_exit(std::chrono::milliseconds(10'000));
      // Three things must hold: the wait itself worked, the probe ended within ten seconds, and it
      // exited with code 0. Death by a signal leaves no exit code and counts as not working.
      works = status && *status && (*status)->code && *(*status)->code == 0;
      child->kill_and_reap();
    }
    if (!works) base::log("eps", "bwrap cannot set up its sandbox here; Ghostscript runs without it");
  });
  return works;
}

// Creates the file readable by its owner only and insists on a new one: with O_EXCL an existing
// file or link of that name is an error and is not overwritten.
base::Status write_artwork(const fs::path& path, std::string_view bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(base::IoError::last().text());
  if (int e = base::write_all(fd.get(), bytes); e != 0) return base::fail(base::os_error_text(e));
  // Closed by hand because a file system may report a delayed write error only here. release()
  // gives up ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return base::fail(base::IoError::last().text());
  return {};
}

// Writes the artwork to `dir`, has Ghostscript turn it into a PNG and decodes that. It returns
// early at many points and leaves its files behind; render_in_dir does the clearing up.
base::Result<RasterImage> render_steps(const fs::path& ghostscript, std::string_view bytes, const fs::path& dir,
                                       const RenderOptions& options) {
  const fs::path eps = dir / "artwork.eps";
  const fs::path png = dir / "artwork.png";
  if (auto written = write_artwork(eps, bytes); !written)
    return base::fail("Die EPS-Datei konnte nicht zwischengespeichert werden: " + written.error());

  // -dBATCH and -dNOPAUSE keep Ghostscript from waiting for input. -dEPSCrop takes the page size
  // from the bounding box, and at 150 pixels per inch a box of 288 by 144 points (4 by 2 inches)
  // gives 600 by 300 pixels.
  const std::vector<std::string> gs_args = {
      "-dBATCH",       "-dNOPAUSE",    "-dQUIET",         "-dSAFER", "-dEPSCrop",
      "-dFirstPage=1", "-dLastPage=1", "-sDEVICE=png16m", "-r150",   "-sOutputFile=" + png.string(),
      eps.string()};
  platform::process::SpawnOptions spawn;
  std::vector<std::string> args;
  const std::optional<fs::path> bwrap =
      options.sandbox == Sandbox::WhenInstalled ? processes::find_executable("bwrap") : std::nullopt;
  if (bwrap && sandbox_works(*bwrap)) {
    spawn.program = bwrap->string();
    args = sandbox_args(dir, ghostscript);
  }
  // The command is built from the outside in: bwrap, then prlimit, then Ghostscript. The first one
  // present becomes the program and the later ones become its arguments. With neither wrapper,
  // Ghostscript is the program itself and only the deadline bounds its run.
  if (auto prlimit = processes::find_executable("prlimit")) {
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
  // The wait worked but brought no exit status: the deadline passed with Ghostscript still
  // running.
  if (!*status) {
    child->kill_and_reap();
    return base::fail(std::string("Das Rendern der EPS-Datei hat zu lange gedauert und wurde abgebrochen."));
  }
  // A run ended by a signal, such as one that hit a prlimit bound, has no exit code and fails here
  // too.
  auto reaped = child->reap();
  if (!reaped || !reaped->code || *reaped->code != 0)
    return base::fail(std::string(
        "Ghostscript konnte die EPS-Datei nicht rendern. Vermutlich ist die Datei beschädigt oder verwendet Schriften "
        "bzw. Farbprofile, die hier fehlen."));

  auto picture = base::read_file(png, kRenderedPngCap);
  if (!picture) return base::fail(std::string("Ghostscript hat kein Bild geschrieben."));
  // The PNG is derived from the input's own program, so it is decoded in a guard helper as well
  // and not in this process.
  ASSIGN_OR_RETURN(std::optional<RasterImage> decoded, run_picture_job("eps_rendered", *picture, kRenderedCrash));
  // For the preview job an empty answer just means there is none; after a successful render it is
  // an error.
  if (!decoded) return base::fail(std::string(kRenderedCrash));
  return std::move(*decoded);
}

}  // namespace

base::Result<RasterImage> render_without_preview(std::string_view bytes, std::optional<fs::path> ghostscript,
                                                 const RenderOptions& options) {
  if (!ghostscript) {
    // Such a file does have a preview, so the general message about a missing one would mislead.
    if (has_only_wmf_preview(bytes))
      return base::fail(std::string(
          "Die EPS-Datei enthält nur eine WMF-Vorschau, die nicht gelesen werden kann. Bitte die Grafik als TIFF, PNG "
          "oder PDF exportieren."));
    return base::fail(std::string(
        "Die EPS-Datei enthält keine eingebettete Bildvorschau, und ohne Ghostscript kann der PostScript-Inhalt hier "
        "nicht gerendert werden. Bitte die Grafik als TIFF, PNG oder PDF exportieren, oder beim Export in "
        "Illustrator/Photoshop eine TIFF-Vorschau aktivieren."));
  }
  // The new folder passes to render_in_dir, which deletes it.
  ASSIGN_OR_RETURN(fs::path dir, temp_render_dir());
  return render_in_dir(*ghostscript, bytes, dir, options);
}

// Prefers the embedded preview. Ghostscript is tried only when the job answered that there is
// none; if the job fails, its error is returned and no render is attempted.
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
  // An unset, empty or relative value falls through to the system's temporary folder.
  if (runtime && *runtime == '/') {
    parent = fs::path(runtime) / "dev.ambrel.desktop" / "eps";
    if (auto made = base::make_private_dir(parent); !made) return missing(made.error());
  } else {
    std::error_code ec;
    parent = fs::temp_directory_path(ec);
    if (ec) return missing(ec.message());
  }
  // fetch_add returns the old value, so the first render of process 4711 gets a name starting with
  // "zorv_eps_4711_0_". mkdtemp replaces the six X in place, which is why `templ` holds the real
  // path afterwards.
  const std::uint64_t n = g_render_count.fetch_add(1);
  std::string templ =
      (parent / ("zorv_eps_" + std::to_string(::getpid()) + "_" + std::to_string(n) + "_XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return missing(base::IoError::last().text());
  return fs::path(templ);
}

// Consumes `dir`: the folder and everything in it is removed whether the render succeeded or
// returned an error. The picture is already in memory by then, so nothing in the result depends on
// the files.
base::Result<RasterImage> render_in_dir(const fs::path& ghostscript, std::string_view bytes, const fs::path& dir,
                                        const RenderOptions& options) {
  auto result = render_steps(ghostscript, bytes, dir, options);
  (void)base::remove_tree(dir);
  return result;
}

}  // namespace extraction
