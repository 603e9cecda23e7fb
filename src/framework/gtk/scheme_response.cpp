#include "framework/gtk/internal/scheme_response.h"

namespace framework::gtk::internal {
namespace {

// The bytes stay where they are: the GBytes frees their owner with its last reference.
template <class Owner>
Body body_owning(Owner data) {
  auto* owner = new Owner(std::move(data));
  GBytes* bytes = g_bytes_new_with_free_func(
      owner->data(), owner->size(), [](gpointer p) { delete static_cast<Owner*>(p); }, owner);
  return Body(bytes, g_bytes_unref);
}

}  // namespace

Body body_of(std::string text) { return body_owning(std::move(text)); }
Body body_of(std::vector<std::uint8_t> data) { return body_owning(std::move(data)); }

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, const Headers& headers,
            const Body& body) {
  const std::string type(content_type);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body.get());
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body.get())));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces the response's headers, so it carries the type as well.
  soup_message_headers_replace(h, "Content-Type", type.c_str());
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace framework::gtk::internal
