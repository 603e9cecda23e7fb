// The program's own page-script injection as a filter, so that the engine tests frame pages
// exactly as the preview serves them: document on standard input, injected document on standard
// output. Arguments: console endpoint, restrict host origins (0/1), network shims (0/1).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "preview_inspect/internal/script_injection.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: inject_page_scripts ENDPOINT RESTRICT(0|1) SHIMS(0|1) < page > injected\n", stderr);
    return 2;
  }
  std::string document{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const std::string out = preview_inspect::inject_preview_scripts(
      std::move(document), argv[1], std::string_view(argv[2]) == "1", std::string_view(argv[3]) == "1");
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  return std::cout.good() ? 0 : 1;
}
