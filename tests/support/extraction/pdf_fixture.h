#pragma once
// PDFs the tests make: hand-written ones (objects numbered from 1, object 1 the catalog, with a
// correct cross-reference table), PostScript turned into PDF by gs, and the outside programs that
// serve as oracles (pdftotext, tesseract). A missing program skips the test (exit 77).

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_fixture {

inline std::string build(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string stream(std::string_view entries, std::string_view data) {
  return "<< " + std::string(entries) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

inline std::string deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

// A one-page document whose page has this content and these resources.
inline std::string one_page(std::string_view content, std::string_view resources,
                            std::vector<std::string> extra_objects = {}) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " +
                                          std::string(resources) + " /Contents 4 0 R >>",
                                      stream("", content)};
  for (auto& object : extra_objects) objects.push_back(std::move(object));
  return build(objects);
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void require_programs(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string check = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(check.c_str()) != 0) {
      std::fprintf(stderr, "skipped: %s is not installed\n", name);
      std::_Exit(77);
    }
  }
}

// Runs a shell command of the test's own making; its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// PostScript made into a PDF by gs, in `folder`; `options` go to gs as they are.
inline std::string gs_pdf(const std::filesystem::path& folder, std::string_view postscript,
                          std::string_view options = "") {
  const auto ps = folder / "page.ps";
  const auto pdf = folder / "page.pdf";
  write_file(ps, postscript);
  run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite " + std::string(options) + " -sOutputFile=" + quoted(pdf) +
      " " + quoted(ps) + " 2>&1");
  return read_file(pdf);
}

// PostScript of pages with lines of text, 12 pt, from the top; the font set up by `font_setup`.
inline std::string text_pages(const std::vector<std::vector<std::string>>& pages,
                              std::string_view font_setup = "/Times-Roman findfont 12 scalefont setfont\n") {
  std::string ps = "%!PS\n" + std::string(font_setup);
  for (const auto& lines : pages) {
    int y = 740;
    for (const auto& line : lines) {
      ps += "72 " + std::to_string(y) + " moveto (" + line + ") show\n";
      y -= 16;
    }
    ps += "showpage\n";
  }
  return ps;
}

inline std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

inline std::string pdftotext(const std::filesystem::path& pdf) {
  return run("pdftotext -enc UTF-8 " + quoted(pdf) + " - 2>/dev/null");
}

}  // namespace pdf_fixture
