// File names, the openable types, the private preview folder and its sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/temp_home.h"
#include "framework/runtime.h"
#include "platform/dialogs/dialogs.h"
#include "framework/app.h"
#include "os_services/blobs.h"
#include "support/fake_backend.h"

namespace fs = std::filesystem;

namespace {

TEST(Blobs, OpenableExtensions) {
  // Case does not matter, and the last extension alone decides.
  for (auto name : {"Bericht.PDF", "a.docx", "x.tar.gz", "photo.HEIC", "b.7z", "notes.Markdown"})
    EXPECT_TRUE(os_services::ensure_openable_extension(name)) << name;
  // A name that is nothing but an extension, or that ends in its dot, has no usable one. In
  // a.pdf.exe the exe counts, however harmless the part before it looks.
  for (auto name : {"setup.pkg", "run.sh", "app.exe", "download", "", ".pdf", "pdf", "a.pdf.exe", "x."}) {
    auto st = os_services::ensure_openable_extension(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error(), os_services::kNotOpenable);
  }
}

TEST(Blobs, NameIsTheFinalComponent) {
  // The text after the last slash is kept. If that is empty, is "..", or is not valid UTF-8, the
  // name falls back to "download".
  EXPECT_EQ(os_services::blob_name("a/b/report.docx"), "report.docx");
  EXPECT_EQ(os_services::blob_name(""), "download");
  EXPECT_EQ(os_services::blob_name("dir/"), "download");
  EXPECT_EQ(os_services::blob_name(".."), "download");
  EXPECT_EQ(os_services::blob_name("../../etc/x.pdf"), "x.pdf");
  EXPECT_EQ(os_services::blob_name("bad\xff.pdf"), "download");
}

TEST(Blobs, SaveFilterExtension) {
  // The extension comes back in lower case and without its dot. A leading dot makes a hidden file,
  // not an extension, so .bashrc has none.
  EXPECT_EQ(os_services::save_extension("tabelle.XLSX"), std::optional<std::string>("xlsx"));
  EXPECT_EQ(os_services::save_extension("archive.tar.gz"), std::optional<std::string>("gz"));
  EXPECT_EQ(os_services::save_extension(".bashrc"), std::nullopt);
  EXPECT_EQ(os_services::save_extension("README"), std::nullopt);
}

// Records the save request and answers with the text it was given.
class RecordingDialogs : public platform::dialogs::DialogService {
 public:
  void save_file(const platform::dialogs::SaveRequest& r,
                 platform::dialogs::Reply<base::Result<std::optional<std::string>>> reply) override {
    request = r;
    // Answers before save_file returns, so no real dialog and no event loop are needed.
    reply(answer);
  }
  void pick_folder(const std::optional<fs::path>&,
                   platform::dialogs::Reply<base::Result<platform::dialogs::FolderAnswer>> reply) override {
    reply(platform::dialogs::FolderAnswer{});
  }
  void ask(const platform::dialogs::Question&, platform::dialogs::Reply<bool> reply) override { reply(false); }
  platform::dialogs::SaveRequest request;
  // nullopt plays the user who cancels the dialog.
  std::optional<std::string> answer;
};

// Runs the coroutine pick_save_path on the framework's runtime and blocks the calling thread until
// its result arrives through the promise. The lambda captures nothing: its arguments are kept in
// the coroutine's frame, while captures would stay behind in the lambda object.
base::Result<std::optional<fs::path>> pick(framework::App& app, std::string name) {
  std::promise<base::Result<std::optional<fs::path>>> done;
  auto task = [](framework::App& a, std::string n,
                 std::promise<base::Result<std::optional<fs::path>>>& d) -> framework::Task {
    d.set_value(co_await os_services::pick_save_path(a, std::move(n)));
  };
  framework::runtime().spawn(task(app, std::move(name), done));
  return done.get_future().get();
}

TEST(Blobs, SaveDialogGetsTheNameAndOneFilter) {
  auto dialogs = std::make_shared<RecordingDialogs>();
  // The service is installed for the whole process, not for one app, so it is taken out again at
  // the end of the test.
  platform::dialogs::install(dialogs);
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};

  dialogs->answer = "/tmp/out/tabelle.xlsx";
  auto chosen = pick(app, "tabelle.xlsx");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<fs::path>("/tmp/out/tabelle.xlsx"));
  EXPECT_EQ(dialogs->request.suggested_name, "tabelle.xlsx");
  ASSERT_EQ(dialogs->request.filters.size(), 1u);
  EXPECT_EQ(dialogs->request.filters[0].name, "XLSX");
  EXPECT_EQ(dialogs->request.filters[0].patterns, std::vector<std::string>{"*.xlsx"});

  // Cancelling is a success that holds no path, not an error. README has no extension, so the
  // request must also arrive with no filter, the one from the call before being replaced.
  dialogs->answer = std::nullopt;
  auto cancelled = pick(app, "README");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_TRUE(dialogs->request.filters.empty());

  // A dialog may answer with a remote location instead of a local path; that is reported as an
  // error rather than passed on as a file name.
  dialogs->answer = "smb://server/share/x.xlsx";
  auto url = pick(app, "x.xlsx");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), os_services::kUrlPath);
  platform::dialogs::install(nullptr);
}

class PreviewFolder : public ::testing::Test {
 protected:
  // Creates the temp folder but not the runtime folder, so a test that passes a missing path also
  // checks that preview_base makes it.
  framework::App make_app(fs::path runtime) {
    framework::AppPaths paths;
    paths.runtime_dir = std::move(runtime);
    paths.temp_dir = dir.path() / "tmp";
    fs::create_directories(paths.temp_dir);
    return framework::App(paths, &backend);
  }
  base::TempDir dir;
  test_support::FakeBackend backend{{"main"}};
};

TEST_F(PreviewFolder, MadePrivateUnderTheRuntimeFolder) {
  auto app = make_app(dir.path() / "run");
  auto base = os_services::preview_base(app);
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(*base, dir.path() / "run" / "ambrel-preview");
  struct stat st {};
  // lstat looks at the entry itself, so a link to a private folder would not pass. The mask 07777
  // takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  ASSERT_EQ(::lstat(base->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PreviewFolder, WithoutARuntimeFolderItIsPerUserInTmp) {
  // With an empty runtime path the folder goes to a place that users may share, so the user id in
  // the name keeps them apart.
  auto app = make_app({});
  auto base = os_services::preview_base(app);
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->filename(), "ambrel-preview-" + std::to_string(::geteuid()));
}

TEST_F(PreviewFolder, ALinkOrAnOpenFolderIsRefused) {
  auto runtime = dir.path() / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  fs::create_directories(dir.path() / "elsewhere");
  // The link sits at the very name preview_base uses. The runtime folder above it is already
  // private, which leaves the link as the reason for refusing.
  fs::create_directory_symlink(dir.path() / "elsewhere", runtime / "ambrel-preview");
  auto app = make_app(runtime);
  EXPECT_FALSE(os_services::preview_base(app));
  auto opened = os_services::open_blob(app, "x.pdf", "bytes");
  ASSERT_FALSE(opened);
  // The refusal has to come before any write, or the bytes would have landed behind the link.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // Removes the link, not its target, and makes room for a real folder. That one is readable by
  // others (0755) and is refused too, not quietly tightened.
  fs::remove(runtime / "ambrel-preview");
  fs::create_directory(runtime / "ambrel-preview");
  ::chmod((runtime / "ambrel-preview").c_str(), 0755);
  EXPECT_FALSE(os_services::preview_base(app));
}

TEST_F(PreviewFolder, SweepRemovesWhatIsOlderThanADayWithoutFollowingLinks) {
  auto base = dir.path() / "base";
  fs::create_directories(base / "old" / "inner");
  fs::create_directories(base / "young");
  fs::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "target" / "keep.txt") << "x";
  // One link lies inside an old folder and one directly in the base. Deleting either must leave
  // the target and its keep.txt alone.
  fs::create_directory_symlink(dir.path() / "target", base / "old" / "link");
  fs::create_directory_symlink(dir.path() / "target", base / "oldlink");
  const std::int64_t now = std::time(nullptr);
  auto age = [&](const fs::path& p, std::int64_t seconds) {
    // Sets access and modification time. Without AT_SYMLINK_NOFOLLOW the call on oldlink would age
    // the target folder and leave the link young.
    struct timespec times[2] = {{now - seconds, 0}, {now - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Ageing comes after the folders are filled, because adding an entry renews a folder's
  // modification time. 25 and 23 hours lie on either side of the one-day limit.
  age(base / "old", 25 * 3600);
  age(base / "oldlink", 25 * 3600);
  age(base / "young", 23 * 3600);
  os_services::sweep_stale_preview_dirs(base, now);
  // symlink_status does not follow links, so a link that was left behind would still be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "old")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "oldlink")));
  EXPECT_TRUE(fs::exists(base / "young"));
  EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep.txt"));
  os_services::sweep_stale_preview_dirs(dir.path() / "missing", now);  // silent
}

}  // namespace
