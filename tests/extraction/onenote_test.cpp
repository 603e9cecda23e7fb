/*
 * Tests OneNote reading in three layers. The first builds parsed pages by hand, passes them
 * through build_section and checks the rendered lines, names, numbers and messages. The second
 * writes files with the test writer and reads them back whole, cut short or with bytes changed.
 * The third goes through the public calls with the OneNoteGuarded fixture, including notebooks on
 * disk. Object numbers tie the layers together: build_section assigns them across the section, the
 * page lines and entries print them, and object_bytes and extract_object look objects up by them.
 */
#include "extraction/onenote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "base/utf8.h"
#include "extraction/extract.h"
#include "extraction/internal/onenote_guids.h"
#include "support/extraction/onenote_writer.h"
#include "support/extraction/real_helper_test.h"

namespace extraction::onenote {
namespace {

namespace fs = std::filesystem;

RichText text(std::string t) { return RichText{std::move(t), {}, {}, {}}; }
OutlineElement element(std::vector<Content> contents, std::size_t list = 0, std::vector<OutlineItem> children = {}) {
  return OutlineElement{std::move(contents), list, std::move(children)};
}
// The creation time is fixed so that expected texts can spell it out. The time of the last change
// stays unset, and rendering then shows the creation time for both.
ParsedPage page(std::string title, std::vector<PageContent> contents, std::int32_t level = 0) {
  ParsedPage p;
  p.title = std::move(title);
  p.level = level;
  p.created = {2024, 3, 5, 14, 7};
  p.contents = std::move(contents);
  return p;
}
// Puts the pages into one series and leaves the warnings empty; tests that need warnings add them
// to the result.
ParsedSection section_of(std::vector<ParsedPage> pages) { return ParsedSection{"Notizen.one", {std::move(pages)}, {}}; }
ParsedFile attachment(std::string name, std::string data) {
  ParsedFile f;
  f.file_name = std::move(name);
  // The size is taken before the move, since data has no dependable content afterwards.
  f.size = data.size();
  f.data = std::move(data);
  return f;
}

TEST(OneNoteRender, FormatSize) {
  // The byte count picks the unit, and KB round up: 1025 gives 2 KB, and 1048575 stays in KB as
  // 1024. MB have one decimal after a comma, so 1610612 / 1048576 = 1.536 gives 1,5. There is no
  // larger unit, so 5 GiB read 5120,0 MB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 Bytes"},      {1023, "1023 Bytes"},      {1024, "1 KB"},
      {1025, "2 KB"},      {1048575, "1024 KB"},      {1048576, "1,0 MB"},
      {1610612, "1,5 MB"}, {5368709120, "5120,0 MB"}, {33554432, "32,0 MB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(format_size(n), want) << n;
}

TEST(OneNoteRender, SubPageMarkersTitlesAndTimes) {
  // The raw levels 3, 4 and 5 come out as a main page, a sub-page and "Ebene 3": depth is counted
  // relative to the other pages, not taken from the file. A title of spaces counts as none.
  ParsedPage blank = page("   ", {}, 4);
  blank.modified = ParsedTime{2025, 12, 1, 9, 0};
  const NoteSection section = build_section(section_of({page("Oben", {}, 3), blank, page("Tief", {}, 5)}));
  const std::string text = render_section(section, std::nullopt);
  EXPECT_NE(text.find("\n=== Seite 1: Oben ===\nErstellt 2024-03-05 14:07 UTC, zuletzt geändert 2024-03-05 14:07 UTC\n"
                      "(kein Inhalt)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("=== Seite 2 (Unterseite): (ohne Titel) ===\nErstellt 2024-03-05 14:07 UTC, zuletzt geändert "
                      "2025-12-01 09:00 UTC\n"),
            std::string::npos);
  EXPECT_NE(text.find("=== Seite 3 (Unterseite, Ebene 3): Tief ==="), std::string::npos);
  EXPECT_TRUE(
      text.starts_with("OneNote-Abschnitt „Notizen.one“: 3 Seiten, 0 Anhänge, 0 Bilder, 0 nicht lesbare Teile.\n"));
  EXPECT_TRUE(text.ends_with("\n=== Nicht lesbare Teile ===\nKeine. Alle Seiten und Objekte wurden gelesen.\n"));
}

TEST(OneNoteRender, ListsTablesAndRichText) {
  // The 13 is the end of the first run: HYPERLINK, a space and "x" in its quotes are 13
  // characters. That run is flagged hidden, so just "Seite" is shown. The two addresses are equal
  // once trimmed and give a single link.
  RichText hidden{"HYPERLINK \"x\"Seite", {true, false}, {13}, {"https://a.example", " https://a.example "}};
  RichText link{"siehe", {}, {}, {"https://b.example", "https://b.example"}};
  // The rows have two, two, one and no cells and are not padded to equal width. Two elements in
  // one cell are joined with " / " after trimming, and the row without cells still gives a line.
  Table table{{{{element({text("a")})}, {element({text("b")})}},
               {{element({text("z")})}, {}},
               {{element({text(" x "), text("y")})}},
               {}}};
  // The group's elements have no list level and so get no dash, and its element of spaces gives no
  // line. "\r" and "\n" each become a line break, which is why "eins" and "zwei" end up with an
  // empty line between them, still as one entry.
  Outline outline{{element({text("Punkt")}, 1, {element({text("Unterpunkt")}, 1)}),
                   OutlineGroup{{element({text("ohne Marke")}), element({text("   ")})}}, element({table}),
                   element({text("eins\r\nzwei")}), element({hidden, link, Ink{}, Unknown{}})}};
  const NoteSection section = build_section(section_of({page("T", {outline})}));
  const std::vector<std::string> want = {"- Punkt",
                                         "  - Unterpunkt",
                                         "ohne Marke",
                                         "| a | b |",
                                         "| z |  |",
                                         "| x / y |",
                                         "|  |",
                                         "eins\n\nzwei",
                                         "Seite [Link: https://a.example]",
                                         "siehe [Link: https://b.example]",
                                         "[Freihand-Zeichnung]",
                                         "[Objekt unbekannten Typs, NICHT LESBAR]"};
  EXPECT_EQ(section.pages.at(0).lines, want);
  // A drawing has its own placeholder but is not a problem; the unknown object is both shown in
  // place and reported.
  EXPECT_EQ(section.problems, std::vector<std::string>{"Seite 1: ein Objekt unbekannten Typs ist nicht lesbar."});
}

TEST(OneNoteRender, ObjectsNamedDescribedAndListed) {
  ParsedPicture png;
  // The extension is trimmed, lowered and freed of its dot before it goes into the name. The
  // picture's own file name does not name the object; it appears as the original file, together
  // with the displayed page.
  png.extension = " .PNG";
  png.data = std::string(2048, 'p');
  png.alt_text = " Skizze ";
  png.file_name = "scan.pdf";
  png.displayed_page = 4;
  png.hyperlink = "https://c.example";
  ParsedPicture odd;
  // A character that does not belong in an extension discards the whole extension, and the name
  // falls back to ".bin".
  odd.extension = "jpg?";
  odd.status = DataStatus::NotInFile;
  // In names the control character is dropped, while slash and backslash each become an
  // underscore, so a name can't add a folder to the entry path. The next name has nothing left
  // after cleaning and becomes "Anhang 4".
  ParsedFile audio = attachment("\x01Memo/\\a.m4a", "aaa");
  audio.type = FileType::Audio;
  ParsedFile unnamed = attachment(" \x7F ", "d");
  const NoteSection section =
      build_section(section_of({page("Eins", {png, odd}), page("Zwei", {audio, unnamed}), page("Drei", {})}));
  // Numbers run through the whole section and across kinds: pictures are 1 and 2 on the first
  // page, attachments 3 and 4 on the second.
  ASSERT_EQ(section.objects.size(), 4u);
  EXPECT_EQ(section.objects[0].name, "Bild 1.png");
  EXPECT_EQ(section.objects[1].name, "Bild 2.bin");
  EXPECT_EQ(section.objects[2].name, "Memo__a.m4a");
  EXPECT_EQ(section.objects[3].name, "Anhang 4");
  EXPECT_EQ(section.pages[0].lines[0],
            "[Bild 1: Bild 1.png, 2 KB, Originaldatei „scan.pdf, Seite 4“, extractFile entry \"1/Bild 1.png\", "
            "Alternativtext: Skizze] [Link: https://c.example]");
  // An unreadable object keeps its number and name but offers no entry, since extractFile could
  // not deliver it.
  EXPECT_EQ(section.pages[0].lines[1],
            "[Bild 2: Bild 2.bin, NICHT LESBAR: die Daten sind nicht in der Datei enthalten]");
  EXPECT_EQ(section.pages[1].lines[0],
            "[Audioaufnahme 3: Memo__a.m4a, 3 Bytes, extractFile entry \"3/Memo__a.m4a\", nicht als Text lesbar]");
  EXPECT_EQ(section.problems,
            std::vector<std::string>{
                "Seite 1: Bild 2 (Bild 2.bin) ist nicht lesbar: die Daten sind nicht in der Datei enthalten"});

  const std::string all = render_section(section, std::nullopt);
  // The recording counts as an attachment, so two attachments and two pictures are announced.
  EXPECT_TRUE(
      all.starts_with("OneNote-Abschnitt „Notizen.one“: 3 Seiten, 2 Anhänge, 2 Bilder, 1 nicht lesbarer Teil.\n"
                      "Anhänge und Bilder liest extractFile mit mode \"archiveEntry\""))
      << all;
  // A page range limits the pages and the object list, but numbers stay those of the whole
  // section, so the list starts at 3. Unreadable parts are reported for the whole section: the one
  // on page 1 still appears below.
  const std::string part = render_section(section, PageRange{2, 3});
  EXPECT_NE(part.find("Ausschnitt: Seiten 2 bis 3.\n"), std::string::npos);
  EXPECT_EQ(part.find("=== Seite 1"), std::string::npos);
  EXPECT_NE(part.find("=== Seite 3: Drei ==="), std::string::npos);
  EXPECT_EQ(part.find("1. Bild"), std::string::npos);
  EXPECT_NE(part.find("\n=== Anhänge und Bilder ===\n3. Audioaufnahme „Memo__a.m4a“ auf Seite 2 „Zwei“: 3 Bytes"),
            std::string::npos);
  EXPECT_NE(part.find("- Seite 1: Bild 2 (Bild 2.bin) ist nicht lesbar"), std::string::npos);

  const auto entries = object_entries(section);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].path, "2/Bild 2.bin");
  // The entry is listed although its data are missing, with size 0.
  EXPECT_EQ(entries[1].size, 0u);
  EXPECT_EQ(entries[0].compressed_size, 2048u);
}

TEST(OneNoteRender, WarningsComeLast) {
  ParsedSection parsed = section_of({page("P", {Unknown{}})});
  parsed.warnings = {{"Zweig fehlt", std::nullopt}, {"Text kaputt", "P"}};
  // Problems found on the pages come first, then the parser's warnings in their order. A warning
  // that knows its page is prefixed with the page's title, not its number.
  EXPECT_EQ(build_section(parsed).problems,
            (std::vector<std::string>{"Seite 1: ein Objekt unbekannten Typs ist nicht lesbar.", "Zweig fehlt",
                                      "Seite „P“: Text kaputt"}));
  EXPECT_TRUE(render_section(build_section(section_of({})), std::nullopt)
                  .starts_with("OneNote-Abschnitt „Notizen.one“: 0 Seiten, 0 Anhänge, 0 Bilder"));
}

TEST(OneNoteObjects, EntryNames) {
  ParsedSection parsed =
      section_of({page("P", {attachment("a.txt", "eins"), attachment("b.txt", "zwei"), attachment("c.txt", "drei")})});
  const NoteSection section = build_section(parsed);
  // The number before the slash decides and the rest is ignored: "2/Bild 2.png" finds b.txt.
  // Spaces around the number and a leading plus are accepted.
  for (std::string_view entry : {"2/Bild 2.png", " 2 / x ", "+2", "2"}) {
    auto got = object_bytes(section, entry);
    ASSERT_TRUE(got) << entry << ": " << got.error();
    EXPECT_EQ(got->name, "b.txt");
    EXPECT_EQ(got->bytes, "zwei");
  }
  // None of these is a number from 1 up that fits 64 bits; 18446744073709551616 is 2^64, one too
  // many. A well-formed number without an object, such as 9, gets its own message below.
  for (std::string_view entry : {"0/x", "-1", "zwei/x", "", "18446744073709551616", "+", "2x"})
    EXPECT_EQ(object_bytes(section, entry).error(),
              "Eintrag '" + std::string(entry) +
                  "' ist keine Objektnummer. Die Einträge eines OneNote-Abschnitts heißen \"<Nummer>/<Name>\", siehe "
                  "mode \"listArchive\".");
  EXPECT_EQ(object_bytes(section, "9/x").error(), "Der Abschnitt hat kein Objekt Nummer 9 (es gibt 3).");
}

TEST(OneNoteObjects, DataLimitsAndUnreadable) {
  // The limit is inclusive: exactly kMaxObjectBytes is delivered, one byte more is refused.
  ParsedFile exact = attachment("exact.bin", std::string(kMaxObjectBytes, 'x'));
  ParsedFile over = attachment("over.bin", std::string(kMaxObjectBytes + 1, 'x'));
  ParsedFile empty = attachment("leer.txt", "");
  ParsedFile invalid = attachment("weg.txt", "x");
  // The bytes are there, so the refusal of object 4 shows that the status goes before the data.
  invalid.status = DataStatus::Invalid;
  // Without any data but with its default status, the picture is reported as empty, not as
  // unreadable.
  ParsedPicture nodata;
  nodata.extension = "png";
  const NoteSection section = build_section(section_of({page("P", {exact, over, empty, invalid, nodata})}));
  auto first = object_bytes(section, "1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes.size(), kMaxObjectBytes);
  EXPECT_EQ(object_bytes(section, "2").error(), "Anhang 2 (over.bin) ist größer als 32,0 MB und wird nicht gelesen.");
  EXPECT_EQ(object_bytes(section, "3").error(), "Anhang 3 (leer.txt) ist leer.");
  EXPECT_EQ(object_bytes(section, "4").error(),
            "Anhang 4 (weg.txt) ist nicht lesbar: die Daten sind als ungültig markiert.");
  EXPECT_EQ(object_bytes(section, "5").error(), "Bild 5 (Bild 5.png) ist leer.");
}

TEST(OneNoteNotebook, RenderEntriesAndOverview) {
  NotebookParts parts;
  parts.file_name = "Arbeit.onetoc2";
  EXPECT_NE(render_notebook(parts).find("=== Abschnitte laut Inhaltsverzeichnis ===\n(keine)\n"), std::string::npos);
  // The two numbers are pages and unreadable parts. Zero unreadable parts are left out of the
  // line, while zero pages are spelled out.
  parts.entries = {NotebookSection{"Eins", 3, 0}, NotebookSection{"Zwei", 1, 1},
                   NotebookGroup{"Projekte", {NotebookSection{"Q1", 0, 2}}}};
  // The remark about deleted pages depends on the exact case of the folder name, so the lower-case
  // spelling is listed without it.
  parts.files.paths = {"Eins.one", "OneNote_RecycleBin/Alt.one", "onenote_recyclebin/x.one"};
  parts.warnings = {"Abschnitt Drei fehlt"};
  const std::string text = render_notebook(parts);
  EXPECT_EQ(text,
            "OneNote-Notizbuch „Arbeit.onetoc2“. Diese Datei ist nur das Inhaltsverzeichnis: die Notizen stehen in den "
            "Abschnittsdateien (.one), jede davon mit readFile lesen.\n\n=== Abschnitte laut Inhaltsverzeichnis ===\n"
            "- Abschnitt „Eins“: 3 Seiten\n- Abschnitt „Zwei“: 1 Seite, 1 nicht lesbarer Teil\n"
            "- Abschnittsgruppe „Projekte“:\n  - Abschnitt „Q1“: 0 Seiten, 2 nicht lesbare Teile\n"
            "\n=== Abschnittsdateien im Notizbuchordner ===\n- Eins.one\n"
            "- OneNote_RecycleBin/Alt.one (Papierkorb: gelöschte Seiten)\n- onenote_recyclebin/x.one\n"
            "\n=== Nicht lesbare Teile ===\n- Abschnitt Drei fehlt\n");
  // Clearing the warnings with the cut flag set shows that a file list that stopped early is not
  // counted as an unreadable part.
  parts.files.cut = true;
  parts.warnings.clear();
  EXPECT_TRUE(render_notebook(parts).ends_with(
      "(nach 1000 Dateien abgebrochen, der Ordner enthält mehr)\n\n=== Nicht lesbare Teile ===\nKeine. Alle Abschnitte "
      "des Inhaltsverzeichnisses wurden gelesen.\n"));
}

// Also writes the binary sections of later tests; on POSIX systems a stream opened without
// ios::binary leaves bytes as they are. An existing file is replaced, which the notebook test uses
// to change its table of contents.
void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

base::UniqueFd open_dir(const fs::path& path) { return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)); }

TEST(OneNoteNotebook, FolderWalk) {
  base::TempDir dir;
  const fs::path root = dir.path() / "nb";
  // The extension matches in either case, but it must be the last one and must follow a name, so
  // "x.one.bak" and ".one" are skipped. Six folders down is still read, the seventh is not.
  touch(root / "A.one");
  touch(root / "b" / "x.ONE");
  touch(root / "x.onetoc2");
  touch(root / "x.one.bak");
  touch(root / ".one");
  touch(root / "1/2/3/4/5/6/six.one");
  touch(root / "1/2/3/4/5/6/7/seven.one");
  touch(dir.path() / "outside" / "secret.one");
  // The links to a folder and to a file would lead outside the notebook; neither shows up in the
  // result.
  fs::create_directory_symlink(dir.path() / "outside", root / "link");
  fs::create_symlink(dir.path() / "outside" / "secret.one", root / "alias.one");
  // The temporary descriptor stays open until the end of the full expression, so it is valid
  // during the whole walk.
  const SectionFiles files = collect_section_files(open_dir(root).get());
  // The order is by byte value: digits, then upper case, then lower case.
  EXPECT_EQ(files.paths, (std::vector<std::string>{"1/2/3/4/5/6/six.one", "A.one", "b/x.ONE"}));
  EXPECT_FALSE(files.cut);
}

TEST(OneNoteNotebook, ThousandFilesAndOneMore) {
  // A folder with exactly 1,000 files is complete; the flag says that at least one more was there,
  // and the list stays at 1,000.
  for (int count : {1000, 1001}) {
    base::TempDir dir;
    for (int i = 0; i < count; ++i) touch(dir.path() / ("s" + std::to_string(i) + ".one"));
    const SectionFiles files = collect_section_files(open_dir(dir.path()).get());
    EXPECT_EQ(files.paths.size(), 1000u) << count;
    EXPECT_EQ(files.cut, count > 1000);
    EXPECT_TRUE(std::ranges::is_sorted(files.paths));
  }
}

TEST(OneNoteNotebook, OpenerStaysInside) {
  base::TempDir dir;
  const fs::path root = dir.path() / "nb";
  touch(root / "in.one", "drin");
  touch(dir.path() / "x.one", "draussen");
  fs::create_symlink(dir.path() / "x.one", root / "link.one");
  // The link points to the notebook folder itself, which opens under its own path, so the refusal
  // below comes from the link alone.
  fs::create_directory_symlink(root, dir.path() / "nblink");
  base::UniqueFd folder = open_notebook_folder(root);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(open_section_beneath(folder.get(), "in.one"));
  // A step upwards, an absolute path, a link out of the folder and an empty name must all fail.
  // The first three lead to a file that exists, so a missing file is not the cause.
  for (const std::string& name : std::vector<std::string>{"../x.one", (dir.path() / "x.one").string(), "link.one", ""})
    EXPECT_FALSE(open_section_beneath(folder.get(), name)) << name;
  EXPECT_FALSE(open_notebook_folder(dir.path() / "nblink"));
}

TEST(OneNoteStore, HeaderChecks) {
  const std::string section("\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3", 16);
  const std::string packaged("\x2F\xE9\x8D\x63\xD4\xA6\xC1\x4B\x9A\x36\xB3\xFC\x25\x11\xA5\xB7", 16);
  const std::string desktop("\x3F\xDD\x9A\x10\x1B\x91\xF5\x49\xA5\xD0\x17\x91\xED\xC8\xAE\xD8", 16);
  // Builds a head of 1,024 bytes that is zero except for the file type at the start and the format
  // identifier at the given offset, so each case gets just as far as the check it is meant for.
  auto header = [&](const std::string& type, std::size_t format_at, const std::string& format) {
    std::string bytes(1024, '\0');
    bytes.replace(0, 16, type);
    bytes.replace(format_at, 16, format);
    return bytes;
  };
  // The cases follow the reader's checks: length first (16 + 40 = 56 bytes), then file type, then
  // format. A format at offset 32 instead of 48 is not seen and counts as unknown. With a known
  // format, the next thing missing is the package or the root list.
  const std::pair<std::string, std::string_view> cases[] = {
      {section + std::string(40, '\0'), "die Datei ist kürzer als ihr Kopf (56 von 1024 Bytes)"},
      {header(std::string(16, 'x'), 48, desktop), "die Dateikennung fehlt"},
      {header(section, 48, packaged), "der gepackten Datei fehlt ihr Paket"},
      {header(section, 32, desktop), "unbekanntes Dateiformat im Kopf"},
      {header(section, 48, desktop), "der Datei fehlt ihre Wurzelliste"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(read_revision_store(bytes, "a.one").error(), want);
  // parse_section puts its own sentence in front of the reason that read_revision_store gives.
  EXPECT_EQ(parse_section(header(section, 32, desktop), "a.one").error(),
            "Der OneNote-Abschnitt konnte nicht gelesen werden (beschädigt oder nicht unterstützt): unbekanntes "
            "Dateiformat im Kopf");
}

// Adds nothing to its base; it groups the tests that need the base fixture under a OneNote name.
class OneNoteGuarded : public extraction::testing::RealHelperTest {};

// ---- the reader, on files the test writer made ----

using testing::WContent;
using testing::WElement;
using testing::WFile;
using testing::WPage;
using testing::WPicture;
using testing::WRun;
using testing::WTable;

// The writer's counterpart of text(). It needs its own name, since a call with one string would be
// ambiguous between the two.
WElement wtext(std::string t, bool list = false, std::vector<WElement> children = {}) {
  return WElement{{std::vector<WRun>{{std::move(t), false}}}, list, std::move(children)};
}

// The length is given because the bytes contain zeros: without it the string would end after the
// first 8 of the 16.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

// Two series: a page with its sub-page, then a page of its own. With outside set, the .jpg is
// written as a reference whose data are not in the file, which readers must report and not take
// for an empty picture.
std::vector<std::vector<WPage>> sample_pages(bool outside = true) {
  WPage first;
  first.title = "Einkauf";
  // Counted in steps of 100 ns since 1601: 13,354,000,000 s less the 11,644,473,600 s up to 1970
  // are 1,709,526,400 s in Unix time.
  first.created = 133'540'000'000'000'000;  // 2024-03-04 04:26 UTC
  // Counted in seconds since 1980, not like the creation time: plus 315,532,800 this is
  // 1,715,532,800 in Unix time, 2024-05-12 16:53 UTC.
  first.modified = 1'400'000'000;
  WElement link{{std::vector<WRun>{{"\xEF\xB7\x9FHYPERLINK \"https://example.org/x\"", true}, {"Beispiel", false}}}};
  WTable table{{{{wtext("a")}, {wtext("b")}}, {{wtext("z")}, {}}}};
  first.outlines = {
      {wtext("Milch", true, {wtext("Hafermilch", true)}), link, WElement{{table}}},
      {WElement{{WPicture{".PNG", kPng, "Skizze"}}}, WElement{{WFile{"notiz.txt", "Hallo aus dem Anhang"}}}}};
  WPage sub;
  sub.title = "Unterseite";
  sub.level = 2;
  sub.outlines = {{wtext("tiefer")}};
  WPage other;
  other.title = "Erste Fassung";
  // Stands for a title changed later; the reader must show this one and not "Erste Fassung".
  other.later_title = "Zweite Serie";
  other.loose = {WPicture{".jpg", "", std::nullopt, outside}, WFile{"ton.m4a", "abc", 1}};
  return {{first, sub}, {other}};
}

std::string sample_section() { return testing::write_section(sample_pages()); }
// The packaged form has no data outside the file.
std::string sample_packaged() { return testing::write_packaged_section(sample_pages(false)); }

TEST(OneNoteReader, WrittenSectionGivesPagesLinesAndObjects) {
  auto section = parse_section(sample_section(), "dir/Notizen.one");
  ASSERT_TRUE(section) << section.error();
  // The name loses both its folder and its extension.
  EXPECT_EQ(section->name, "Notizen");
  ASSERT_EQ(section->pages.size(), 3u);
  EXPECT_EQ(section->pages[0].title, "Einkauf");
  EXPECT_EQ(section->pages[1].title, "Unterseite");
  EXPECT_EQ(section->pages[2].title, "Zweite Serie");
  // The written level 2 reads as depth 1, and the second series starts again at 0.
  EXPECT_EQ((std::vector<unsigned>{section->pages[0].level, section->pages[1].level, section->pages[2].level}),
            (std::vector<unsigned>{0, 1, 0}));
  const std::vector<std::string> lines = {"- Milch",
                                          "  - Hafermilch",
                                          "Beispiel [Link: https://example.org/x]",
                                          "| a | b |",
                                          "| z |  |",
                                          "[Bild 1: Bild 1.png, 16 Bytes, extractFile entry \"1/Bild 1.png\", "
                                          "Alternativtext: Skizze]",
                                          "[Anhang 2: notiz.txt, 20 Bytes, extractFile entry \"2/notiz.txt\"]"};
  EXPECT_EQ(section->pages[0].lines, lines);
  EXPECT_EQ(section->pages[1].lines, std::vector<std::string>{"tiefer"});
  EXPECT_EQ(section->pages[0].created, "2024-03-04 04:26 UTC");
  EXPECT_EQ(section->pages[0].modified, "2024-05-12 16:53 UTC");
  // No change time was written for this page, so it repeats the creation time.
  EXPECT_EQ(section->pages[2].modified, section->pages[2].created);
  EXPECT_EQ(section->pages[2].lines,
            (std::vector<std::string>{
                "[Bild 3: Bild 3.jpg, NICHT LESBAR: die Daten sind nicht in der Datei enthalten]",
                "[Audioaufnahme 4: ton.m4a, 3 Bytes, extractFile entry \"4/ton.m4a\", nicht als Text lesbar]"}));
  EXPECT_EQ(section->problems, std::vector<std::string>{"Seite 3: Bild 3 (Bild 3.jpg) ist nicht lesbar: die Daten "
                                                        "sind nicht in der Datei enthalten"});
  const auto entries = object_entries(*section);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].path, "2/notiz.txt");
  EXPECT_EQ(entries[1].size, 20u);
  auto bytes = object_bytes(*section, "2/notiz.txt");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->bytes, "Hallo aus dem Anhang");
  // The bare number is enough, and the zeros inside the picture must survive the round trip.
  EXPECT_EQ(object_bytes(*section, "1").value().bytes, kPng);
}

// The packaged form gives the same section as the desktop form.
TEST(OneNoteReader, PackagedFormReadsLikeTheDesktopForm) {
  // Both forms must be written without outside data here, or the comparison of the rendered texts
  // would fail on the third picture.
  auto desktop = parse_section(testing::write_section(sample_pages(false)), "Notizen.one");
  ASSERT_TRUE(desktop) << desktop.error();
  const std::string packaged = sample_packaged();
  // Makes sure that the packaged branch is the one being tested: the format identifier is the 16
  // bytes at offset 48.
  ASSERT_EQ(packaged.substr(48, 16), kPackagedFormatGuid);
  auto section = parse_section(packaged, "Notizen.one");
  ASSERT_TRUE(section) << section.error();
  EXPECT_EQ(render_section(*section, std::nullopt), render_section(*desktop, std::nullopt));
  EXPECT_EQ(object_bytes(*section, "2").value().bytes, "Hallo aus dem Anhang");
  // Shorter than the desktop form's head, an empty section still reads; its head alone does not.
  const std::string empty = testing::write_packaged_section({});
  // Shows that the minimum of 1,024 bytes holds for the desktop form alone.
  ASSERT_LT(empty.size(), 1024u);
  EXPECT_TRUE(read_revision_store(empty, "a.one").value().series.empty());
  EXPECT_EQ(read_revision_store(empty.substr(0, 66), "a.one").error(), "die gepackte Datei ist kürzer als ihr Kopf");
  // Starts behind the format identifier, so the reader knows the form and must notice by itself
  // that the package is incomplete. No cut may pass, not even one near the end.
  for (std::size_t cut = 64; cut < packaged.size(); cut += 5) {
    auto shorter = parse_section(std::string_view(packaged).substr(0, cut), "a.one");
    EXPECT_FALSE(shorter) << cut;
  }
}

// Object data are kept through one byte more than the limit; the size stays the whole size.
TEST(OneNoteReader, LargePictureKeepsItsSizeAndIsRefused) {
  WPage page;
  page.title = "Groß";
  // 40 MiB are over the object limit. The page line gives the full 40,0 MB and still names an
  // entry; the refusal comes when the object is asked for.
  page.loose = {WPicture{".png", std::string(40u << 20, 'p'), std::nullopt, false}};
  auto section = parse_section(testing::write_section({{page}}), "a.one");
  ASSERT_TRUE(section) << section.error();
  EXPECT_EQ(section->pages[0].lines,
            std::vector<std::string>{"[Bild 1: Bild 1.png, 40,0 MB, extractFile entry \"1/Bild 1.png\"]"});
  const auto& kept = std::get<ParsedPicture>(section->payloads[0]).data;
  ASSERT_TRUE(kept);
  // The one extra byte is what lets object_bytes tell an object that is too large from one that
  // just fits.
  EXPECT_EQ(kept->size(), kMaxObjectBytes + 1);
  EXPECT_EQ(object_bytes(*section, "1").error(), "Bild 1 (Bild 1.png) ist größer als 32,0 MB und wird nicht gelesen.");
}

// Every cut and many single-byte changes of a written file give a message or a section, never a
// crash (the test build runs under ASan), and a cut never passes for a whole file.
TEST(OneNoteReader, DamagedFilesGiveMessages) {
  const std::string good = sample_section();
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    auto section = read_revision_store(std::string_view(good).substr(0, cut), "a.one");
    // In the last 64 bytes a cut is allowed to go unnoticed. Before that the result must differ
    // from a whole file in some way: an error, no series, a first series without its two pages, or
    // a warning.
    if (cut < good.size() - 64) {
      EXPECT_FALSE(section && !section->series.empty() && section->series[0].size() == 2 && section->warnings.empty())
          << cut;
    }
  }
  std::size_t failed = 0;
  // Starts behind the head, which HeaderChecks covers. XOR with a value other than zero changes
  // the byte in every round.
  for (std::size_t at = 1024; at < good.size(); at += 3) {
    std::string bad = good;
    bad[at] = char(bad[at] ^ 0x5A);
    auto section = parse_section(bad, "a.one");
    if (!section) {
      ++failed;
      EXPECT_TRUE(base::is_valid_utf8(section.error()));
    } else {
      (void)render_section(*section, std::nullopt);
    }
  }
  // Guards the loop itself; if no change were ever rejected, the check of the messages would not
  // have run.
  EXPECT_GT(failed, 0u);
  const std::string tail_cut = good.substr(0, good.size() - 100);
  EXPECT_EQ(read_revision_store(tail_cut, "a.one").error(), "das Transaktionsprotokoll liegt außerhalb der Datei");
}

// The sample with the rich text "tiefer" on the sub-page damaged: its text's length made larger
// than its object.
std::string with_damaged_object() {
  std::string bytes = sample_section();
  // The text is stored as UTF-16, low byte first, so six letters are 12 bytes with zeros between
  // them, hence the explicit length. The byte changed lies in the length field just before the
  // text. If the text is not found, the sample comes back unchanged, which the next test rules out
  // first.
  const std::size_t at = bytes.find(std::string("t\0i\0e\0f\0e\0r\0", 12));
  if (at != std::string::npos) bytes[at - 4] = '\x7F';
  return bytes;
}

TEST(OneNoteReader, ObjectWhosePropertiesAreDamagedIsAWarning) {
  const std::string bytes = with_damaged_object();
  ASSERT_NE(bytes, sample_section());
  auto section = read_revision_store(bytes, "a.one");
  ASSERT_TRUE(section) << section.error();
  // The damage costs one object, not the section: reading succeeds, and the warning carries the
  // title of the page it belongs to.
  ASSERT_EQ(section->warnings.size(), 1u);
  EXPECT_EQ(section->warnings[0].message, "ein Objekt reicht über sein Ende hinaus");
  EXPECT_EQ(section->warnings[0].page_title, "Unterseite");
  auto built = build_section(*section);
  EXPECT_EQ(built.problems, (std::vector<std::string>{"Seite 3: Bild 3 (Bild 3.jpg) ist nicht lesbar: die Daten "
                                                      "sind nicht in der Datei enthalten",
                                                      "Seite „Unterseite“: ein Objekt reicht über sein Ende hinaus"}));
}

TEST_F(OneNoteGuarded, WrittenSectionThroughTheHelper) {
  const std::string bytes = sample_section();
  auto listed = list_objects(bytes);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].path, "1/Bild 1.png");
  // Accepts the same loose entry names as object_bytes.
  auto text = extract_object(bytes, " 2 / x ");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->text.find("Hallo aus dem Anhang"), std::string::npos) << text->text;
  EXPECT_EQ(extract_object(bytes, "3").error(),
            "Bild 3 (Bild 3.jpg) ist nicht lesbar: die Daten sind nicht in der Datei enthalten.");
  EXPECT_EQ(extract_object(bytes, "9/x").error(), "Der Abschnitt hat kein Objekt Nummer 9 (es gibt 4).");
  auto whole = extract_section(bytes, "Notizen.one", PageRange{2, 2});
  ASSERT_TRUE(whole) << whole.error();
  // The extract keeps the page's number within the section, and the other pages leave no trace,
  // not even their titles.
  EXPECT_NE(whole->find("=== Seite 2 (Unterseite): Unterseite ===\n"), std::string::npos) << *whole;
  EXPECT_EQ(whole->find("Einkauf"), std::string::npos);
}

TEST_F(OneNoteGuarded, NotebookListsSectionsGroupsAndProblems) {
  base::TempDir dir;
  const fs::path nb = dir.path() / "Arbeit";
  WPage one;
  one.title = "P";
  touch(nb / "A.one", testing::write_section({{one, one, one}}));
  // These 14 bytes are the ones counted in the expected message. The section stays in the list
  // with 0 pages, and the reason goes to the end.
  touch(nb / "Kaputt.one", "kein Abschnitt");
  // This section also has a picture without data, yet its line counts one unreadable part: the
  // damaged object is counted, the missing picture data are not.
  touch(nb / "W.one", with_damaged_object());
  touch(nb / "Projekte" / "Q1.one", testing::write_section({{one}}));
  touch(nb / "Projekte" / "Projekte.onetoc2", testing::write_toc({"Q1.one"}));
  // The file exists and is a good section, so "../x.one" is refused for its place and not because
  // nothing is there.
  touch(dir.path() / "x.one", testing::write_section({{one}}));
  // No table of contents names this file. It appears in the list of files alone, which comes from
  // walking the folder.
  touch(nb / "OneNote_RecycleBin" / "Alt.one", testing::write_section({{one}}));
  touch(nb / "Arbeit.onetoc2", testing::write_toc({"A.one", "Projekte", "Kaputt.one", "../x.one", "W.one"}));
  auto text = extract_notebook(nb / "Arbeit.onetoc2");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "OneNote-Notizbuch „Arbeit.onetoc2“. Diese Datei ist nur das Inhaltsverzeichnis: die Notizen stehen in "
            "den Abschnittsdateien (.one), jede davon mit readFile lesen.\n\n"
            "=== Abschnitte laut Inhaltsverzeichnis ===\n"
            "- Abschnitt „A“: 3 Seiten\n"
            "- Abschnittsgruppe „Projekte“:\n"
            "  - Abschnitt „Q1“: 1 Seite\n"
            "- Abschnitt „Kaputt“: 0 Seiten\n"
            "- Abschnitt „../x“: 0 Seiten\n"
            "- Abschnitt „W“: 3 Seiten, 1 nicht lesbarer Teil\n"
            "\n=== Abschnittsdateien im Notizbuchordner ===\n"
            "- A.one\n"
            "- Kaputt.one\n"
            "- OneNote_RecycleBin/Alt.one (Papierkorb: gelöschte Seiten)\n"
            "- Projekte/Q1.one\n"
            "- W.one\n"
            "\n=== Nicht lesbare Teile ===\n"
            "- Abschnitt „Kaputt“: die Datei ist kürzer als ihr Kopf (14 von 1024 Bytes)\n"
            "- Abschnitt „../x“: die Datei ../x.one liegt nicht im Notizbuchordner\n");
  // A group naming its own folder, or the folder above, reads nothing twice and nothing outside.
  touch(nb / "Arbeit.onetoc2", testing::write_toc({".", "..", "Projekte"}));
  // The inner table of contents names its own folder too, so following it without a check would
  // never end. Such groups stay in the list but remain empty, and Q1 appears once.
  touch(nb / "Projekte" / "Projekte.onetoc2", testing::write_toc({"Q1.one", "."}));
  text = extract_notebook(nb / "Arbeit.onetoc2");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(
      text->find("=== Abschnitte laut Inhaltsverzeichnis ===\n- Abschnittsgruppe „.“:\n- Abschnittsgruppe "
                 "„..“:\n- Abschnittsgruppe „Projekte“:\n  - Abschnitt „Q1“: 1 Seite\n  - Abschnittsgruppe „.“:\n\n"),
      std::string::npos)
      << *text;
  EXPECT_NE(text->find("- Abschnittsgruppe „..“: kein Ordnername\n"), std::string::npos) << *text;
  // An empty table of contents is a valid notebook, not an error, even though the folder still
  // holds sections.
  touch(nb / "Arbeit.onetoc2", testing::write_toc({}));
  EXPECT_NE(
      extract_notebook(nb / "Arbeit.onetoc2").value().find("=== Abschnitte laut Inhaltsverzeichnis ===\n(keine)\n"),
      std::string::npos);
}

TEST_F(OneNoteGuarded, DamagedFilesSayNichtLesbar) {
  base::TempDir dir;
  std::string damaged("\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3", 16);
  // The right file type followed by zeros makes 116 bytes, so reading gets past an unknown file
  // but fails on the length of the head.
  damaged += std::string(100, '\0');
  // The file is never written to disk: for a section the path gives the name and kind, and the
  // content comes from the bytes. A failure still gives a document, with the reason as its text.
  auto read = extraction::read_document(dir.path() / "Kaputt.one", damaged);
  auto* doc = std::get_if<extraction::ExtractedDocument>(&read);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->kind, "onenote");
  EXPECT_TRUE(
      doc->text.starts_with("NICHT LESBAR: Der OneNote-Abschnitt konnte nicht gelesen werden (beschädigt oder "
                            "nicht unterstützt): "))
      << doc->text;
  // Without the prefix this is the message that the other calls return as their error, so the four
  // ways in cannot drift apart.
  const std::string message = doc->text.substr(std::string_view("NICHT LESBAR: ").size());
  EXPECT_EQ(list_objects(damaged).error(), message);
  EXPECT_EQ(extract_object(damaged, "1/x").error(), message);
  EXPECT_EQ(extraction::extract_entry_bytes("innen/Kaputt.one", damaged).error(), message);
  // A notebook taken from inside another file has no folder with sections beside it, so the answer
  // is this message and not one about its content, which is no notebook at all.
  EXPECT_EQ(extraction::extract_entry_bytes("Arbeit.onetoc2", "x").error(), notebook_without_folder_message());

  std::string toc("\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F", 16);
  // Unlike the section above, the notebook is also written to disk, since its sections are looked
  // up from its path.
  touch(dir.path() / "Arbeit.onetoc2", toc);
  auto notebook = extraction::read_document(dir.path() / "Arbeit.onetoc2", toc);
  auto* nb = std::get_if<extraction::ExtractedDocument>(&notebook);
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->kind, "onetoc2");
  EXPECT_TRUE(nb->text.starts_with(
      "NICHT LESBAR: Das OneNote-Notizbuch konnte nicht gelesen werden (beschädigt oder nicht unterstützt): "))
      << nb->text;
}

}  // namespace
}  // namespace extraction::onenote
