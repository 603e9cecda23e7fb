// One side of bench/document_build: a document model built again and again through the real
// builder (its checks, the guard helper, the writer) and written to a file, each time printed in
// seconds. The helper is warmed by one build first, as in a running program.
//
//   document_build_bench KIND MODEL.json OUT REPEAT
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/atomic_file.h"
#include "documents/document_build.h"
#include "extraction/guard.h"

namespace {

template <class T>
std::vector<T> records(const nlohmann::json& list, document::RecordRead<T> read) {
  auto out = document::read_list<T>(list, read);
  if (!out) {
    std::cerr << out.error() << "\n";
    std::exit(2);
  }
  return *std::move(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: document_build_bench xlsx|docx MODEL.json OUT REPEAT\n";
    return 64;
  }
  const std::string kind = argv[1];
  std::ifstream in(argv[2]);
  const nlohmann::json model = nlohmann::json::parse(in);
  const std::filesystem::path out = argv[3];
  const int repeat = std::atoi(argv[4]);
  extract::GuardOptions options;
  options.helper_program = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "libexec" /
                           "ambrel-desktop" / "ambrel-desktop-extract-helper";
  extract::configure_guard(options);

  const auto sheets = kind == "xlsx" ? records<document::DocumentSheet>(model, &document::read_document_sheet)
                                     : std::vector<document::DocumentSheet>();
  const auto blocks = kind == "docx" ? records<document::DocumentBlock>(model, &document::read_document_block)
                                     : std::vector<document::DocumentBlock>();
  for (int i = 0; i <= repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto bytes = kind == "xlsx" ? document::build_xlsx(sheets) : document::build_docx(blocks);
    if (!bytes) {
      std::cerr << bytes.error() << "\n";
      return 3;
    }
    if (auto written = base::write_file_atomically(out, *bytes); !written) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i > 0) std::cout << seconds << std::endl;  // the first build only warms the helper
  }
  extract::stop_guard_helpers();
  return 0;
}
