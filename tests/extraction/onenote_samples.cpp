// Writes sample OneNote files for the end-to-end tests and the fuzzing corpus:
// onenote_samples DIR → DIR/Notizen.one, DIR/Leer.one, DIR/Gepackt.one (the packaged form),
// DIR/Notizbuch/{Notizbuch.onetoc2,A.one}.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "support/extraction/onenote_writer.h"

using namespace extraction::onenote::testing;

namespace {

// Creates the folder first, which is what makes DIR/Notizbuch appear. An existing file is
// overwritten.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One paragraph with a single run; the run's false marks it as visible text.
WElement text(std::string t, bool list = false, std::vector<WElement> children = {}) {
  return WElement{{std::vector<WRun>{{std::move(t), false}}}, list, std::move(children)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: onenote_samples DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  WPage first;
  first.title = "Einkauf";
  // The second row ends in a cell without any element, so readers of the sample meet an empty
  // cell.
  WTable table{{{{text("a")}, {text("b")}}, {{text("z")}, {}}}};
  first.outlines = {{text("Milch", true, {text("Hafermilch", true)}), WElement{{table}}},
                    {WElement{{WPicture{".png", std::string("\x89PNG\r\n\x1A\n", 8), "Skizze"}}},
                     WElement{{WFile{"notiz.txt", "Hallo aus dem Anhang"}}}}};
  WPage sub;
  sub.title = "Unterseite";
  sub.level = 2;
  sub.outlines = {
      {WElement{{std::vector<WRun>{{"\xEF\xB7\x9FHYPERLINK \"https://example.org\"", true}, {"Beispiel", false}}}}}};
  write(dir / "Notizen.one", write_section({{first, sub}}));
  write(dir / "Leer.one", write_section({}));
  // Holds the same pages as Notizen.one, so the two forms can be compared.
  write(dir / "Gepackt.one", write_packaged_section({{first, sub}}));
  WPage one;
  one.title = "Eins";
  one.outlines = {{text("Text")}};
  write(dir / "Notizbuch" / "A.one", write_section({{one}}));
  // Fehlt.one is listed but not written, which gives a table of contents with a missing section.
  write(dir / "Notizbuch" / "Notizbuch.onetoc2", write_toc({"A.one", "Fehlt.one"}));
  return 0;
}
