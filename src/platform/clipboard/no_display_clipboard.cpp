// The clipboard of a program without a display: it holds nothing and writes fail.
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/internal/shared.h"

namespace platform::clipboard {

base::Status write_text(std::string_view) { return internal::no_display(); }

base::Status write_html(std::string, std::optional<std::string>) { return internal::no_display(); }

base::Status write_image(const RgbaImage&) { return internal::no_display(); }

void request_text(std::function<void(std::optional<std::string>)> done) { done(std::nullopt); }

void request_image(std::function<void(std::optional<RgbaImage>)> done) { done(std::nullopt); }

void request_file_paths(std::function<void(std::vector<std::string>)> done) { done({}); }

}  // namespace platform::clipboard
