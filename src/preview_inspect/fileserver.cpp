/*
 * Binds a loopback port, starts one accept loop per listener and routes each request by the first
 * segments of its path. start_server builds the whole RunningServer, tokens and loops included,
 * before a thread starts, so requests read their Loop without a lock. route checks Host and
 * Service-Worker, then chooses between the inspector page, the console endpoint and file serving,
 * which runs on a worker where one is free. FileServerState keeps the server in a locked slot: the
 * first caller fills it, and shutdown empties and closes it. file_loopback_url goes the other way
 * and builds the URL that such a request later brings back.
 */
#include "preview_inspect/fileserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/thread_group.h"
#include "base/trim.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/worker_pool.h"
#include "base/xml_pull.h"
#include "framework/app.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/preview_console.h"
#include "preview_inspect/preview_devtools.h"
#include "web_fetch/own_ports.h"
#include "workspace_access/access_state.h"
#include "workspace_access/path_resolution.h"

namespace preview_inspect {
namespace net = framework::net;

namespace {

constexpr std::size_t kMaxWorkers = 16;
constexpr std::size_t kConsoleBodyLimit = 4 * 1024 * 1024 + 1;
constexpr std::string_view kConsoleSegment = "__zorv-preview-console";
constexpr std::string_view kStartFailed = "Vorschau-Server konnte nicht gestartet werden: ";
constexpr std::string_view kPlain = "text/plain; charset=UTF-8";
constexpr std::string_view kDenied = "Zugriff verweigert.";
constexpr std::string_view kNotInspectable =
    "Nur eine Vorschau der App kann untersucht werden. / Only a preview of the app can be inspected.";

void reply_text(net::Exchange& exchange, unsigned status, std::string_view body) {
  // The client may have gone; nothing is owed then.
  (void)exchange.respond(net::ServerResponse{status, {{"Content-Type", std::string(kPlain)}}, std::string(body)});
}

// One accept loop: its listener's server, its copy of the serving map and its workers, which
// stay for the next file request once one is answered.
struct Loop {
  // Destroying a Loop alone does not end its thread: ~RunningServer has to shut the server down
  // and join first.
  std::unique_ptr<net::HttpServer> server;
  ServingMap serving;
  std::string inspect_token;
  std::uint16_t port = 0;
  // Declared last and so destroyed first: tasks in the pool hold the serving map above by
  // reference.
  base::WorkerPool workers{"preview-fileserver", kMaxWorkers};
};

}  // namespace

// Owns the listeners, threads and tokens of one start. After start_server returns it, nothing here
// changes until destruction, which is why callers may read the tokens after they have released the
// slot lock.
class RunningServer {
 public:
  std::map<std::pair<workspace_core::Scope, FileLane>, std::string> tokens;
  std::string inspect_token;
  std::uint16_t port = 0;
  std::uint8_t ipv6_status = 1;
  // Held by pointer, so a Loop keeps its address while the vector grows; the threads and worker
  // tasks refer to it directly.
  std::vector<std::unique_ptr<Loop>> loops;
  base::ThreadGroup loop_threads;  // one per loop

  // The order matters: shutting the servers down unblocks the loops, joining them ends the handing
  // over of requests, and only then can the pools stop without a loop still calling try_run. It
  // also works after a partial start, when some loops have no thread.
  ~RunningServer() {
    // A loop or worker still writing to a client that reads nothing fails at once.
    for (auto& loop : loops) loop->server->shutdown();
    loop_threads.join_all();
    for (auto& loop : loops) loop->workers.stop();
  }
};

namespace {

// The key is what follows the segment: "/k1" gives "k1", while an empty rest gives no key and
// normalize_preview_key chooses. The reply is 200 even when the body could not be read or there is
// no console state, so the sender learns nothing of a lost report.
void serve_console(framework::App& app, net::Exchange exchange, std::string_view after_segment) {
  std::optional<std::string_view> key;
  if (after_segment.starts_with('/')) key = after_segment.substr(1);
  const std::string normalized = preview_inspect::normalize_preview_key(key);
  (void)exchange.send_continue();
  if (auto body = exchange.read_body_up_to(kConsoleBodyLimit)) {
    if (auto* console = app.state<preview_inspect::PreviewConsoleState>()) console->buffer(normalized)->ingest(*body);
  }
  (void)exchange.respond(net::ServerResponse{200, {}, ""});
}

void serve_inspect_host(framework::App& app, net::Exchange exchange, const Loop& loop, std::string_view path,
                        std::optional<std::string_view> query) {
  const auto& request = exchange.request();
  // Every check below fails with the same status and text, so the reply does not tell which one it
  // was.
  const auto refuse = [&] { reply_text(exchange, 403, kNotInspectable); };
  const auto host = request.header("Host");
  if (request.method != "GET" || !host ||
      !base::ascii_iequals(base::trim_ascii_space(*host), "localhost:" + std::to_string(loop.port)) ||
      path != "/" + loop.inspect_token + "/__zorv-inspect") {
    return refuse();
  }
  // The host here is a placeholder: only the query of the parsed URL is read.
  auto parsed = base::Url::parse("http://localhost/?" + std::string(query.value_or("")));
  if (!parsed) return refuse();
  std::optional<std::string> page;
  for (auto& [name, value] : base::form_urlencoded_parse(parsed->query.value_or(""))) {
    // The first "url" wins and later ones are ignored. It is moved out already decoded, so the
    // checks and the iframe below use the same string.
    if (name == "url") {
      page = std::move(value);
      break;
    }
  }
  if (!page) return refuse();
  auto checked = preview_inspect::preview_page_url(*page);
  if (!checked) return refuse();
  const auto& [page_url, page_port] = *checked;
  // The token is looked for in the framed page's own query, not in that of this request. A page
  // without one is passed on as nullopt, and nav_token_admits decides for that port.
  std::optional<std::string_view> token;
  if (page_url.query) token = preview_inspect::nav_token_in_query(*page_url.query);
  auto* proxies = app.state<preview_inspect::InspectProxyState>();
  if (!proxies || !proxies->nav_token_admits(page_port, token)) return refuse();
  // The address lands inside a quoted attribute, so it is escaped; a quotation mark in it would
  // otherwise end src and start new markup.
  std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ambrel</title><style>html,body{margin:0;width:100%;"
      "height:100%;overflow:hidden;background:#fff}iframe{display:block;border:0;width:100%;height:100%}</style>"
      "</head><body><iframe src=\"" +
      base::xml_escape(*page) +
      "\" sandbox=\"allow-scripts allow-same-origin allow-forms allow-modals allow-downloads allow-pointer-lock\">"
      "</iframe></body></html>";
  (void)exchange.respond(net::ServerResponse{
      200,
      {{"Content-Type", "text/html; charset=utf-8"},
       {"Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; frame-src http://127.0.0.1:" + std::to_string(page_port)},
       {"Cache-Control", "no-store"},
       {"X-Content-Type-Options", "nosniff"},
       {"Referrer-Policy", "no-referrer"}},
      std::move(body)});
}

// The exchange sits behind a shared_ptr because the lambda moves out of it only when it runs. If
// try_run returns false, the exchange is still whole and can be answered on this thread. With all
// 16 workers busy, the next request is served here and its listener accepts nothing until that is
// done.
void hand_to_worker(framework::App& app, Loop& loop, net::Exchange exchange) {
  auto shared = std::make_shared<net::Exchange>(std::move(exchange));
  try {
    if (loop.workers.try_run([&app, &loop, shared] { respond_with_file(app, std::move(*shared), loop.serving); })) {
      return;
    }
  } catch (const std::system_error&) {
    return;  // No thread: the request is dropped unanswered.
  }
  // Every worker is busy: the loop answers this one before it takes the next.
  respond_with_file(app, std::move(*shared), loop.serving);
}

// Both header checks come before any look at the path, so they cover the inspector page and the
// console as well as files.
void route(framework::App& app, Loop& loop, net::Exchange exchange) {
  const auto& request = exchange.request();
  const auto host = request.header("Host");
  if (!host || !preview_inspect::authority_is_own_loopback(*host, loop.port)) return reply_text(exchange, 403, kDenied);
  // Browsers send "Service-Worker: script" when they fetch a worker's script. Refusing it keeps a
  // shown page from installing a worker that would outlive it and answer later requests to this
  // origin.
  if (const auto worker = request.header("Service-Worker");
      worker && base::ascii_iequals(base::trim_ascii_space(*worker), "script")) {
    return reply_text(exchange, 403, kDenied);
  }
  // A copy, because path and query are views that handlers still use after the exchange has been
  // moved into them.
  const std::string target = request.target;
  const auto question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  std::optional<std::string_view> query;
  if (question != std::string::npos) query = std::string_view(target).substr(question + 1);
  if (path.starts_with('/')) {
    // The first segment without its slashes: for "/abc/x" the next slash is at 4, so three
    // characters from 1 give "abc"; "/abc" has no second slash and gives all that follows the
    // first.
    const auto first =
        path.substr(1, path.find('/', 1) == std::string_view::npos ? std::string_view::npos : path.find('/', 1) - 1);
    if (first == loop.inspect_token) return serve_inspect_host(app, std::move(exchange), loop, path, query);
  }
  // For "/T/__zorv-preview-console/k1" with T a scope token, the rest without its leading slash
  // has its next slash at 22, and serve_console receives "/k1". A path whose first segment is no
  // scope token skips this block and goes to respond_with_file, which gets the same map.
  if (auto split = split_scope_token(path, loop.serving)) {
    std::string_view rest = base::trim_front(split->rest, "/");
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == kConsoleSegment) {
      return serve_console(app, std::move(exchange),
                           slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    }
  }
  hand_to_worker(app, loop, std::move(exchange));
}

void serve_loop(framework::App& app, Loop& loop) {
  while (auto exchange = loop.server->next()) route(app, loop, std::move(*exchange));
}

std::string new_token() { return base::random_uuid_hex(); }

// [::1] at `port`: the listener, or why not (errno).
std::expected<base::UniqueFd, int> bind_v6(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  // Keeps this socket to IPv6, apart from the IPv4 listener that has the same port number. A
  // failure to set the option is ignored.
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  // errno is copied into the result before fd is destroyed, so closing the socket cannot overwrite
  // it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::unexpected(errno);
  return fd;
}

// These errors mean that the machine has no usable ::1, so another port would not help. Other
// errors, such as EADDRINUSE, concern the port and are worth a new attempt.
bool ipv6_unusable(int error) { return error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EPROTONOSUPPORT; }

// Builds the server in full or returns an error; on an early return the local owners close what
// was opened.
base::Result<std::unique_ptr<RunningServer>> start_server(framework::App& app) {
  auto running = std::make_unique<RunningServer>();
  std::optional<preview_inspect::BoundListener> v4;
  std::optional<base::UniqueFd> v6;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto bound = preview_inspect::bind_untainted();
    if (!bound) return base::fail(std::string(kStartFailed) + bound.error().text());
    auto second = bind_v6(bound->port);
    v4 = *std::move(bound);
    if (second) {
      v6 = *std::move(second);
      running->ipv6_status = 0;
      break;
    }
    if (ipv6_unusable(second.error())) {
      running->ipv6_status = 1;
      break;
    }
    running->ipv6_status = 2;
    // The last listener is kept, because the code after the loop uses v4 without a check.
    if (attempt < 4) v4.reset();
  }
  running->port = v4->port;
  auto first_server = net::HttpServer::serve(std::move(v4->socket));
  if (!first_server) return base::fail(std::string(kStartFailed) + first_server.error());
  std::unique_ptr<net::HttpServer> second_server;
  if (v6) {
    auto served = net::HttpServer::serve(std::move(*v6));
    if (!served) return base::fail(std::string(kStartFailed) + served.error());
    second_server = *std::move(served);
  }
  ServingMap serving;
  for (const auto scope : {workspace_core::Scope::Code, workspace_core::Scope::Didazo}) {
    for (const auto lane : {FileLane::preview, FileLane::editor}) {
      // Two scopes times two lanes give four tokens, so the serving map holds each scope under two
      // of them.
      const std::string token = new_token();
      running->tokens[{scope, lane}] = token;
      serving.emplace(token, scope);
    }
  }
  running->inspect_token = new_token();
  // The [::1] loop first, as its listener came second.
  std::vector<std::unique_ptr<net::HttpServer>> servers;
  if (second_server) servers.push_back(std::move(second_server));
  servers.push_back(std::move(*first_server));
  for (auto& server : servers) {
    auto loop = std::make_unique<Loop>();
    loop->server = std::move(server);
    loop->serving = serving;
    loop->inspect_token = running->inspect_token;
    loop->port = running->port;
    running->loops.push_back(std::move(loop));
  }
  // Threads start in a second pass, when every Loop is complete and owned by running. If the
  // second start throws, the destructor finds the first loop and can end it.
  try {
    for (auto& loop : running->loops) {
      running->loop_threads.start("preview-fileserver-loop", [&app, raw = loop.get()] { serve_loop(app, *raw); });
    }
  } catch (const std::system_error& e) {
    // `running` goes: what started is unblocked and joined.
    return base::fail(std::string(kStartFailed) + e.what());
  }
  // Reached only when every loop has its thread, so a failed start registers no port.
  web_fetch::register_own_port(running->port);
  return running;
}

}  // namespace

// Defined here and not in the header, where RunningServer is incomplete and the unique_ptr in the
// slot could not delete it.
FileServerState::FileServerState() = default;
FileServerState::~FileServerState() = default;

// The lock is held for the whole start, so callers that arrive together get the same server. A
// failed start leaves the slot empty and the next call tries again. The pointer stays valid until
// shutdown() or the end of this state.
base::Result<RunningServer*> FileServerState::running(framework::App& app) {
  return slot_.with_lock([&](Slot& slot) -> base::Result<RunningServer*> {
    if (slot.closed) return base::fail(std::string(kStartFailed) + "the program is ending");
    if (!slot.server) {
      ASSIGN_OR_RETURN(slot.server, start_server(app));
    }
    return slot.server.get();
  });
}

base::Result<StartedServer> FileServerState::ensure_started(framework::App& app, workspace_core::Scope scope,
                                                            FileLane lane) {
  ASSIGN_OR_RETURN(RunningServer * server, running(app));
  // The token map is written once before the slot is filled and never changes after.
  const auto found = server->tokens.find({scope, lane});
  // Reached only for a scope that start_server gave no tokens to.
  if (found == server->tokens.end()) return base::fail("Für diesen Bereich ist keine Vorschau verfügbar.");
  return StartedServer{server->port, found->second};
}

base::Result<StartedServer> FileServerState::ensure_inspect_host(framework::App& app) {
  ASSIGN_OR_RETURN(RunningServer * server, running(app));
  if (server->ipv6_status == 2) return base::fail("previewIpv6Taken");
  return StartedServer{server->port, server->inspect_token};
}

void FileServerState::shutdown() {
  // Closing the slot and taking the server out happen under one lock, so no caller can start a new
  // server in between. A second call finds an empty slot and does nothing more.
  std::unique_ptr<RunningServer> ending = slot_.with_lock([](Slot& slot) {
    slot.closed = true;
    return std::move(slot.server);
  });
  // Joined outside the lock: a late caller is refused instead of waiting on it.
  ending.reset();
}

std::optional<std::uint8_t> FileServerState::ipv6_status() {
  return slot_.with_lock([](Slot& slot) -> std::optional<std::uint8_t> {
    // Also empty again after shutdown, as the server has been moved out.
    if (!slot.server) return std::nullopt;
    return slot.server->ipv6_status;
  });
}

// A page names its key in the query, while the files it loads later carry only the scope token.
// "/a.html?__zorv_preview=k1" stores the normalized key under the token, and a later "/b.css"
// under the same token gets it back. The latest page to name a key replaces the one before.
std::string FileServerState::preview_key_for_page(std::string_view target, std::string_view token) {
  const auto question = target.find('?');
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  constexpr std::string_view kName = "__zorv_preview";
  for (;;) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    // A bare name without "=" does not count, and the first match ends the search. The value is
    // taken as written, with no percent-decoding here.
    if (eq != std::string_view::npos && piece.substr(0, eq) == kName) {
      std::string key = preview_inspect::normalize_preview_key(piece.substr(eq + 1));
      page_keys_.with_lock([&](auto& keys) { keys.insert_or_assign(std::string(token), key); });
      return key;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return page_keys_.with_lock([&](auto& keys) {
    const auto found = keys.find(token);
    return found == keys.end() ? std::string("default") : found->second;
  });
}

// "/T/home/a.txt" gives token "T" and rest "/home/a.txt"; "/T" alone gives the rest "/". The token
// is a view into path, and so is the rest unless it is that "/", so path must outlive the result.
std::optional<TokenSplit> split_scope_token(std::string_view path, const ServingMap& serving) {
  if (!path.starts_with('/')) return std::nullopt;
  const auto slash = path.find('/', 1);
  const std::string_view token = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  const auto found = serving.find(token);
  if (found == serving.end()) return std::nullopt;
  return TokenSplit{token, found->second, rest};
}

// The path is resolved and checked before the server is asked for, so a refused path or a
// directory does not start it.
base::Result<std::string> file_loopback_url(framework::App& app, const workspace_access::ZorivuState& access,
                                            FileServerState& state, workspace_core::Scope scope, FileLane lane,
                                            std::string_view path) {
  ASSIGN_OR_RETURN(const auto resolved,
                   workspace_access::resolve_path(access.scoped(scope), path, workspace_access::Reach::Strict));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::fail("Die Datei existiert nicht oder ist kein reguläres File.");
  }
  ASSIGN_OR_RETURN(const auto started, state.ensure_started(app, scope, lane));
  std::string text = base::utf8_lossy(resolved.native());
  // The token is followed directly by this text, so it must begin with a slash or
  // split_scope_token would read both as one segment.
  if (!text.starts_with('/')) text.insert(0, "/");
  return "http://127.0.0.1:" + std::to_string(started.port) + "/" + started.token + base::percent_encode_path(text);
}

}  // namespace preview_inspect
