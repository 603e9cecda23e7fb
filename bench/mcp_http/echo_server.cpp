// A minimal streamable HTTP MCP server for the call benchmark (bench/common/mcp_echo.h
// answers): POST /mcp with one JSON-RPC message, answered by a JSON body; a notification gets
// 202, the closing DELETE 200, and the GET for a server stream 405 (it offers none). The
// session id is handed out once and not checked. Listens on 127.0.0.1 at a free port and prints
// "PORT <n>" on its first line; ends when its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench/common/mcp_echo.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kSessionId = "bench-echo-session";

http::response<http::string_body> respond(const http::request<http::string_body>& request) {
  http::response<http::string_body> response(http::status::ok, request.version());
  response.keep_alive(request.keep_alive());
  if (request.target() != "/mcp") {
    response.result(http::status::not_found);
  } else if (request.method() == http::verb::delete_) {
  } else if (request.method() != http::verb::post) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "POST, DELETE");
  } else if (auto answer = bench::echo_answer(nlohmann::json::parse(request.body(), nullptr, false))) {
    response.set(http::field::content_type, "application/json");
    response.set("Mcp-Session-Id", kSessionId);
    response.body() = answer->dump();
  } else {
    response.result(http::status::accepted);
  }
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      auto response = respond(request);
      co_await http::async_write(stream, response, asio::use_awaitable);
      if (!response.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
    // The client went away; its connection ends here.
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, accept(acceptor), asio::detached);
  // The benchmark ends the server by closing its input.
  asio::posix::stream_descriptor input(io, ::dup(0));
  char byte = 0;
  input.async_read_some(asio::buffer(&byte, 1), [&io](beast::error_code, std::size_t) { io.stop(); });
  io.run();
  return 0;
}
