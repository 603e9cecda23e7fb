// The request headers of the web-request plugin: the "headers" argument read from a call's
// argument text, every name and value checked. Whatever is accepted writes as header lines that
// cannot be split or smuggle another header.
#include "framework/ipc.h"
#include "framework/plugins/internal/net_group.h"
#include "fuzz_check.h"

namespace {

// RFC 9110 tchar, written out independently of the plugin's own table.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  framework::IpcInvocation inv;
  inv.name = "plugin:http|fetch";
  inv.payload = framework::IpcPayload::json(std::string(fuzz::as_text(data, size)));
  framework::ArgReader args(inv);
  auto headers = framework::plugins::internal::read_headers(args);
  if (!headers) {
    fuzz::check(!headers.error().empty(), "an empty header error");
    return 0;
  }
  for (const auto& [name, value] : *headers) {
    fuzz::check(!name.empty(), "an empty header name");
    for (unsigned char c : name) fuzz::check(is_tchar(c), "a header name outside the token characters", name);
    fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                "a header value with a line break or NUL", value);
    const std::string line = name + ": " + value + "\r\n";
    fuzz::check(line.find("\r\n") == line.size() - 2 && line.find('\n') == line.size() - 1, "a header line that splits",
                line);
  }
  return 0;
}
