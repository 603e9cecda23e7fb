#pragma once
// Beast's HTTP/1.1 parser with the body handed, a piece at a time, to whatever span the reader
// offers next (no body buffer of its own): the server's request reader and the inspecting
// proxy's upstream answer reader. Subclasses record the head.
//
// Thread-safety: one thread at a time. Beast is heavy: include this only where a parser is made.

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace framework::net {

template <bool kRequest>
class BodySinkParser : public boost::beast::http::basic_parser<kRequest> {
 public:
  std::span<char> sink;       // where body bytes go next
  std::size_t delivered = 0;  // bytes put into `sink` by the last put()

 protected:
  using ErrorCode = boost::beast::error_code;
  using StringView = boost::beast::string_view;

  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(StringView body, ErrorCode&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, StringView, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) override { return take(body); }
  void on_finish_impl(ErrorCode&) override {}

 private:
  std::size_t take(StringView body) {
    const std::size_t n = std::min(body.size(), sink.size() - delivered);
    std::copy_n(body.data(), n, sink.data() + delivered);
    delivered += n;
    return n;
  }
};

}  // namespace framework::net
