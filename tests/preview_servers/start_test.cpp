/*
 * Checks what start_blocking() answers when it turns a request down, and that a started server
 * stays in its checked folder. The fixture shares two project folders below one temporary
 * directory, tests write launch files into them, and refusal() turns the result into one string to
 * compare with the expected message. The last test does start a process and reads its working
 * folder from the output in that string.
 */
#include "preview_servers/start.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "terminals/launch_config.h"
#include "workspace_access/access_state.h"

namespace preview_servers {
namespace {

namespace fs = std::filesystem;

// Refusals of the start that come before any process: two granted project folders.
class StartRefusals : public ::testing::Test {
 protected:
  // Only a_ and b_ are granted, not their parent, so a sibling folder counts as outside. a_ gets
  // its .ambrel folder here because mkfifo, unlike write(), does not create parents.
  StartRefusals() {
    a_ = fs::canonical(dir_.path()) / "a";
    b_ = fs::canonical(dir_.path()) / "b";
    fs::create_directories(a_ / ".ambrel");
    fs::create_directories(b_);
    access_.insert_root(workspace_core::Scope::Code, a_);
    access_.insert_root(workspace_core::Scope::Code, b_);
  }

  // Replaces an existing file. The temporary stream is closed at the end of the statement, so the
  // text is written out before the start reads it.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string launch(const fs::path& project) { return (project / ".ambrel/launch.json").string(); }

  // A start that goes through gets the "started: " prefix, so it cannot pass for an expected
  // refusal and its reply shows up in the failure.
  std::string refusal(std::string_view name, std::optional<std::string> folder = std::nullopt) {
    auto got = start_blocking(access_.scoped(workspace_core::Scope::Code), dev_, previews_, name, folder);
    if (got) return "started: " + got->to_json();
    return got.error();
  }

  base::TempDir dir_;
  fs::path a_, b_;
  workspace_access::ZorivuState access_;
  terminals::DevServerState dev_;
  PreviewServerState previews_;
};

constexpr std::string_view kClosing =
    " Add or fix the entry (the user confirms that write), then call previewStart again.";

TEST_F(StartRefusals, ABlankNameSearchesNothing) {
  // Reading this file would add a parse problem to the answer, so the short text shows that the
  // name is checked first.
  write(launch(a_), "not json");
  EXPECT_EQ(refusal(" \t "), "`name` is empty. Pass the name of an entry in .ambrel/launch.json.");
}

TEST_F(StartRefusals, WithoutAnyLaunchFileTheSampleIsShown) {
  EXPECT_EQ(
      refusal("web"),
      "No .ambrel/launch.json exists in the shared folders. Create it in the project folder first with writeFile, "
      "in this format:\n{\n  \"version\": \"0.0.1\",\n  \"configurations\": [\n    { \"name\": \"web\", "
      "\"command\": [\"pnpm\", \"dev\"], \"cwd\": \".\", \"port\": 3000 }\n  ]\n}\n\"command\" is the program and "
      "its arguments (no shell); \"cwd\" is relative to the project folder; \"port\" is optional, without it the "
      "app picks a free one. The app always passes the port as PORT. Then call previewStart again.");
}

TEST_F(StartRefusals, NotFoundListsProblemsAndTheAvailableNames) {
  const std::string file = R"({"configurations":[{"name":"web"},{"name":"twin","command":["node","s.js"]}]})";
  write(launch(a_), file);
  // Taken from the parser, so this test pins the surrounding text and not the parser's wording.
  const auto reason = terminals::parse_launch_file(file)->invalid.at(0).reason;
  // The entry is quoted as the caller wrote it, " Web ", although the file says "web".
  EXPECT_EQ(refusal(" Web "), "No valid server named \" Web \" in .ambrel/launch.json. " + launch(a_) +
                                  ": entry \" Web \" is invalid: " + reason + " Available: twin." +
                                  std::string(kClosing));
  write(launch(a_), R"({"configurations":[{"name":"web"}]})");
  EXPECT_EQ(refusal("web"), "No valid server named \"web\" in .ambrel/launch.json. " + launch(a_) +
                                ": entry \"web\" is invalid: " + reason + " The file defines no valid server yet." +
                                std::string(kClosing));
  // Names of all files, sorted by bytes, each once.
  write(launch(a_), R"({"configurations":[{"name":"web","command":["a"]},{"name":"api","command":["a"]}]})");
  write(launch(b_), R"({"configurations":[{"name":"web","command":["a"]},{"name":"Zed","command":["a"]}]})");
  EXPECT_EQ(refusal("docs"),
            "No valid server named \"docs\" in .ambrel/launch.json. Available: Zed, api, web." + std::string(kClosing));
}

TEST_F(StartRefusals, AnEntryInTwoFoldersNeedsTheFolder) {
  // The missing cwd goes unmentioned while two folders match, because the choice of folder comes
  // first. web and WEB both match Web.
  write(launch(a_), R"({"configurations":[{"name":"web","command":["a"],"cwd":"missing"}]})");
  write(launch(b_), R"({"configurations":[{"name":"WEB","command":["a"]}]})");
  const auto both = refusal("Web");
  EXPECT_TRUE(both.starts_with("\"Web\" is defined in several shared folders (")) << both;
  EXPECT_TRUE(both.ends_with("). Pass `folder` with the one you mean.")) << both;
  EXPECT_NE(both.find(a_.string()), std::string::npos);
  EXPECT_NE(both.find(b_.string()), std::string::npos);
  // With the folder only that file counts: its missing cwd is no directory.
  EXPECT_EQ(refusal("Web", a_.string()), "\"cwd\" is not a directory: " + (a_ / "missing").string());
}

TEST_F(StartRefusals, TheSizeCapIsReadFromTheOpenFile) {
  std::string body = R"({"configurations":[]})";
  // Spaces after the JSON keep it valid, so a file of exactly the cap is parsed and found empty,
  // while one byte more is refused by size.
  body.resize(kMaxLaunchFileBytes, ' ');
  write(launch(a_), body);
  EXPECT_EQ(refusal("web"),
            "No valid server named \"web\" in .ambrel/launch.json. The file defines no valid server yet." +
                std::string(kClosing));
  write(launch(a_), body + " ");
  EXPECT_EQ(refusal("web"), "No valid server named \"web\" in .ambrel/launch.json. " + launch(a_) +
                                ": larger than 256 KB The file defines no valid server yet." + std::string(kClosing));
}

// A FIFO in the launch file's place would hold a blocking read; it is refused from its status. The
// other folder has no launch file, so the answer is the not-found text.
TEST_F(StartRefusals, ALaunchFileThatIsNoRegularFileCannotBeRead) {
  ASSERT_EQ(::mkfifo(launch(a_).c_str(), 0600), 0);
  EXPECT_EQ(refusal("web"), "No valid server named \"web\" in .ambrel/launch.json. " + launch(a_) +
                                ": cannot be read (not a regular file) The file defines no valid server yet." +
                                std::string(kClosing));
  // The FIFO has to go first: opening it for writing would block until a reader came.
  fs::remove(launch(a_));
  // The byte 0xff never occurs in UTF-8, and it follows complete JSON, so the encoding is what
  // gets reported.
  write(launch(a_), "{\"configurations\":[]} \xff");
  EXPECT_EQ(refusal("web"),
            "No valid server named \"web\" in .ambrel/launch.json. " + launch(a_) +
                ": cannot be read (stream did not contain valid UTF-8) The file defines no valid server "
                "yet." +
                std::string(kClosing));
  fs::remove(launch(a_));
  write(launch(b_), "{");
  EXPECT_EQ(refusal("web"), "No valid server named \"web\" in .ambrel/launch.json. " + launch(b_) + ": " +
                                terminals::parse_launch_file("{").error() + " The file defines no valid server yet." +
                                std::string(kClosing));
}

TEST_F(StartRefusals, WorkingFolderAndProgramStayInsideAndMustExist) {
  { std::ofstream(a_ / "notes.txt") << "x"; }
  fs::create_directories(a_ / "tools");
  // One entry per refusal: a folder outside the shared ones, a file as cwd, a directory as
  // program, and a program that does not exist. The last has no cwd and resolves against the
  // project folder.
  write(launch(a_), R"({"configurations":[
      {"name":"out","command":["node"],"cwd":"/usr"},
      {"name":"file","command":["node"],"cwd":"notes.txt"},
      {"name":"prog","command":["./tools"],"cwd":"."},
      {"name":"gone","command":["bin/none"]}]})");
  EXPECT_EQ(
      refusal("out"),
      "Zugriff außerhalb der freigegebenen Ordner: der angeforderte Pfad liegt nicht in einem freigegebenen Ordner.");
  EXPECT_EQ(refusal("file"), "\"cwd\" is not a directory: " + (a_ / "notes.txt").string());
  // The path keeps its "./" since joining paths does not normalise them.
  EXPECT_EQ(refusal("prog"), "The program is not a file: " + (a_ / "./tools").string());
  EXPECT_EQ(refusal("gone"), "The program is not a file: " + (a_ / "bin/none").string());
}

// The racer swaps the working folder for a link outside between the check and the start (the
// start-up file hook runs in between): the server still runs in the folder that was checked.
using StartWorkingFolder = StartRefusals;
TEST_F(StartWorkingFolder, AFolderSwappedForALinkAfterTheCheckKeepsTheServerInside) {
  const fs::path outside = fs::canonical(dir_.path()) / "out";
  fs::create_directories(outside);
  fs::create_directories(a_ / "d");
  fs::create_directory_symlink(outside, a_ / "e");
  write(launch(a_), R"json({"configurations":[
      {"name":"web","command":["python3","-c","import os; print('cwd=' + os.getcwd())"],"cwd":"d"}]})json");
  bool swapped = false;
  dev_.zdotdir = [&] {
    // The exchange swaps both names in one step, so d becomes the link and e the real folder that
    // was checked.
    swapped = ::renameat2(AT_FDCWD, (a_ / "d").c_str(), AT_FDCWD, (a_ / "e").c_str(), RENAME_EXCHANGE) == 0;
    return dir_.path() / "zdotdir";
  };
  const std::string got = refusal("web");
  ASSERT_TRUE(swapped);
  // getcwd() reports the folder under its present name, so a server running in the checked d now
  // prints the path of e; the path of out would mean the link was followed.
  EXPECT_NE(got.find("cwd=" + (a_ / "e").string()), std::string::npos) << got;
  EXPECT_EQ(got.find("cwd=" + outside.string()), std::string::npos) << got;
}

}  // namespace
}  // namespace preview_servers
