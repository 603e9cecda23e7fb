// Builds one document from a model on standard input, through the real builders and the guard
// helper of this build tree, for the oracle scripts: {"kind": "xlsx", "sheets": […]} (or "blocks",
// "slides") → the file's bytes in argv[1]. A refusal is printed and the program exits with 3; a
// model the readers refuse exits with 2.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "documents/document_build.h"
#include "extraction/guard.h"

namespace {

template <class T>
base::Result<std::string> build(const nlohmann::json& list, documents::RecordRead<T> read,
                                base::Result<std::string> (*builder)(std::span<const T>)) {
  ASSIGN_OR_RETURN(const std::vector<T> records, documents::read_list<T>(list, read));
  return builder(records);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: document_build_tool OUT < model.json\n";
    return 64;
  }
  const char* dir = std::getenv("AMBREL_BUILD_DIR");
  extraction::GuardOptions options;
  options.helper_program =
      std::filesystem::path(dir ? dir : ".") / "libexec" / "ambrel-desktop" / "ambrel-desktop-extract-helper";
  extraction::configure_guard(options);

  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const nlohmann::json model = nlohmann::json::parse(text, nullptr, false);
  if (model.is_discarded() || !model.is_object()) {
    std::cout << "not a JSON object\n";
    return 2;
  }
  const std::string kind = model.value("kind", "");
  const auto started = std::chrono::steady_clock::now();
  base::Result<std::string> bytes = base::fail(std::string("unknown kind"));
  if (kind == "xlsx")
    bytes = build<documents::DocumentSheet>(model["sheets"], &documents::read_document_sheet, &documents::build_xlsx);
  if (kind == "docx")
    bytes = build<documents::DocumentBlock>(model["blocks"], &documents::read_document_block, &documents::build_docx);
  if (kind == "pdf")
    bytes = build<documents::DocumentBlock>(model["blocks"], &documents::read_document_block, &documents::build_pdf);
  if (kind == "pptx")
    bytes = build<documents::DocumentSlide>(model["slides"], &documents::read_document_slide, &documents::build_pptx);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  extraction::stop_guard_helpers();
  if (!bytes) {
    std::cout << bytes.error() << "\n";
    return 3;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cerr << "built in " << seconds << " s\n";
  return 0;
}
