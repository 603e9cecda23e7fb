// Our side of the image comparison: reads one image file for the model the way the read tool
// does (the guard's helper program included) and writes the encoded bytes to a file.
#include <cstdio>
#include <fcntl.h>

#include "base/base64.h"
#include "base/unique_fd.h"
#include "file_tools/image_read.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_image_driver IMAGE OUT\n");
    return 2;
  }
  base::UniqueFd file(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!file) return 1;
  auto image = file_tools::encode_image_reader(argv[1], std::move(file), std::nullopt);
  if (!image) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    return 1;
  }
  auto bytes = base::base64_decode(image->data);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out || !bytes) return 1;
  std::fwrite(bytes->data(), 1, bytes->size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
