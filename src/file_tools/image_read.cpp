/*
 * Turns image bytes into a ZorivuImage with Base64 data and writes that as JSON. One entry point
 * starts from a workspace path, the other from an already open file; both bound the read by
 * kImageReadLimit and then meet in encode_image_bytes. There an EPS picture is drawn in this
 * process, while other input goes through guard_parse. A failing step ends the call and its error
 * goes back to the caller.
 */
#include "file_tools/image_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>

#include "base/base64.h"
#include "base/io_error.h"
#include "extraction/eps.h"
#include "extraction/guard.h"
#include "extraction/image_codecs.h"
#include "file_tools/file_info.h"
#include "file_tools/images.h"
#include "workspace_access/path_resolution.h"
#include "workspace_access/path_segments.h"

namespace file_tools {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// ordered_json writes keys in the order they are assigned, so moving a line changes the output.
// The replace handler puts U+FFFD in place of invalid UTF-8, which a file name may contain; the
// default handler would throw.
std::string zorivu_image_json(const ZorivuImage& image) {
  Json j = Json::object();
  j["path"] = image.path;
  j["name"] = image.name;
  j["mediaType"] = image.media_type;
  j["data"] = image.data;
  j["width"] = image.width;
  j["height"] = image.height;
  j["sourceWidth"] = image.source_width;
  j["sourceHeight"] = image.source_height;
  j["size"] = image.size;
  j["resized"] = image.resized;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Result<ZorivuImage> encode_image_bytes(const fs::path& path, std::string_view bytes,
                                             std::optional<std::uint32_t> max_edge) {
  const std::optional<std::string> extension = extension_of(path);
  ModelImage model;
  // Content decides before the name: bytes with a raster signature take the guarded path even if
  // the file is called .eps.
  if (!detect_raster_format(bytes) &&
      extraction::is_eps(bytes, extension ? std::optional<std::string_view>(*extension) : std::nullopt)) {
    // An EPS picture is drawn here (Ghostscript cannot start from a helper). It is never the
    // file's own bytes, so it is always fitted and encoded anew, PNG first.
    ASSIGN_OR_RETURN(extraction::RasterImage picture, extraction::decode_eps_preview(bytes));
    ASSIGN_OR_RETURN(model, extraction::encode_decoded_for_model(std::move(picture), max_edge, /*jpeg_first=*/false));
  } else {
    ASSIGN_OR_RETURN(std::string answer,
                     extraction::guard_parse("Das Bild", kImageGuardJob,
                                             extraction::encode_image_job_input(bytes, extension, max_edge)));
    ASSIGN_OR_RETURN(model, extraction::decode_image_job_answer(answer));
  }
  ZorivuImage image;
  image.width = model.width;
  image.height = model.height;
  image.source_width = model.source_width;
  image.source_height = model.source_height;
  image.resized = model.resized;
  image.media_type = std::move(model.media_type);
  // When nothing was resized, the payload is the input itself, byte for byte. The view only
  // borrows, so `model` and `bytes` must stay unchanged until the Base64 call is done.
  const std::string_view data = image.resized ? std::string_view(model.bytes) : bytes;
  image.data = base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  image.path = fs_records::path_text(path);
  image.name = workspace_access::leaf_name(path);
  // Counts the source bytes, not the encoded picture or its Base64 text.
  image.size = bytes.size();
  return image;
}

namespace {

std::string too_large_file(std::optional<std::uint64_t> size) {
  if (size)
    return "Die Bilddatei ist zu groß (" + std::to_string(*size) + " Bytes); das Limit liegt bei " +
           std::to_string(kImageReadLimit) + " Bytes (24 MB).";
  return "Die Bilddatei ist zu groß; das Limit liegt bei " + std::to_string(kImageReadLimit) + " Bytes (24 MB).";
}

}  // namespace

base::Result<ZorivuImage> encode_image_reader(const fs::path& path, base::UniqueFd file,
                                              std::optional<std::uint32_t> max_edge) {
  auto bytes = base::read_file(file.get(), kImageReadLimit);
  // Decoding needs only the bytes, so the descriptor is not held open during it.
  file.reset();
  // EFBIG stands for passing the limit; the total is not known here, so the message goes without a
  // size.
  if (!bytes && bytes.error().os_code == EFBIG) return base::fail(too_large_file(std::nullopt));
  if (!bytes) return base::fail(bytes.error().text());
  return encode_image_bytes(path, *bytes, max_edge);
}

base::Result<ZorivuImage> read_image_inner(const workspace_access::ScopedRoots& view, std::string_view path,
                                           std::optional<std::uint32_t> max_edge) {
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved,
                   workspace_access::resolve_path_in_root(view, path, workspace_access::Reach::Extended));
  ASSIGN_OR_RETURN(OpenedFile file, open_regular(resolved));
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  // Refuses a large file before reading it, with its exact size in the message. The read below
  // carries the limit again, since the file may have grown after the stat.
  if (size > kImageReadLimit) return base::fail(too_large_file(size));
  ASSIGN_OR_RETURN(std::string bytes, read_bytes(file, kImageReadLimit));
  return encode_image_bytes(resolved.path, bytes, max_edge);
}

}  // namespace file_tools
