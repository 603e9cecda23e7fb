/*
 * Carries page requests to the backend in two ways: authenticated_fetch gathers the whole response
 * into one JSON text, and api_stream_fetch forwards head, bytes and end over a channel as they
 * arrive. Both check the request, obtain the origin's client, register the key and only then start
 * the transfer. The HTTP callbacks and a cancel all settle one Completion, where the first result
 * wins, and the coroutine waits on it. The coroutine's Running record owns the exchange and the
 * registration; callbacks and cancel actions hold the exchange weakly, so they turn into no-ops
 * once the coroutine is done.
 */
#include "model_access/backend_fetch.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/json_index.h"
#include "os_services/session_token.h"

namespace model_access {
namespace net = framework::net;
using Json = nlohmann::ordered_json;

namespace {

// A result handed once from the HTTP thread (or a cancel) to the awaiting coroutine.
template <class T>
class Completion : public std::enable_shared_from_this<Completion<T>> {
 public:
  // The first call decides the result and later ones are ignored, so a cancel and a finishing
  // transfer may race freely. If nobody waits yet, the result is stored for wait; otherwise the
  // handler is taken out and called.
  void complete(base::Result<T> result) {
    std::move_only_function<void(base::Result<T>)> handler;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (!handler_) {
        result_ = std::move(result);
        return;
      }
      handler = std::move(handler_);
    }
    // Called after the mutex is released, so no foreign code runs under it.
    handler(std::move(result));
  }

  // Meant for one waiter: there is a single handler slot, and a stored result is moved out. The
  // object must be owned by a shared_ptr, since the initiation keeps it alive through
  // shared_from_this.
  framework::Awaitable<base::Result<T>> wait() {
    auto init = [](auto handler, std::shared_ptr<Completion> self) {
      auto ex = boost::asio::get_associated_executor(handler);
      // Posts to the coroutine's own executor, so the coroutine resumes there and not on the HTTP
      // thread or inside the caller of cancel.
      std::move_only_function<void(base::Result<T>)> deliver = [ex, h = std::move(handler)](base::Result<T> r) mutable {
        boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
      };
      std::optional<base::Result<T>> ready;
      {
        // Looking for a result and storing the handler happen under one lock. With a gap between
        // them, complete could store its result after the look and the coroutine would wait
        // forever.
        std::lock_guard lock(self->mutex_);
        if (self->result_) {
          ready = std::move(self->result_);
        } else {
          self->handler_ = std::move(deliver);
        }
      }
      // Even a result that is already there goes through the post, so the coroutine is not resumed
      // from within its own initiation.
      if (ready) deliver(std::move(*ready));
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(base::Result<T>)>(
        std::move(init), boost::asio::use_awaitable, this->shared_from_this());
  }

 private:
  std::mutex mutex_;  // guards done_, result_ and handler_
  bool done_ = false;
  std::optional<base::Result<T>> result_;
  std::move_only_function<void(base::Result<T>)> handler_;
};

std::string cancelled_text() {
  return std::string(kNotCompleted) + framework::task_failure_reason(framework::task_cancelled_text());
}

// One bridged transfer: started only after its key is registered, stopped by a cancel in any state.
template <class T>
class Exchange : public std::enable_shared_from_this<Exchange<T>> {
 public:
  std::shared_ptr<Completion<T>> done = std::make_shared<Completion<T>>();

  void start(net::Request request, net::Events events) {
    // A cancel may come between registration and this call. It has settled done already, so no
    // connection is opened.
    if (stopped()) return;
    auto started = net::start(std::move(request), std::move(events));
    // The failure goes through done, so the waiting coroutine gets it the same way as any later
    // error.
    if (!started) return done->complete(std::unexpected(started.error()));
    bool stop = false, read = false;
    {
      // Callbacks can run before net::start has returned and transfer_ is set. They then find no
      // transfer and leave only their flag; this block publishes the transfer and picks the flags
      // up in one step, so neither a stop nor a head is lost.
      std::lock_guard lock(mutex_);
      transfer_ = *started;
      stop = stopped_;
      read = head_arrived_;
    }
    // A stop outranks a head that has arrived: no body is wanted any more.
    if (stop) {
      (*started)->cancel();
    } else if (read) {
      (*started)->read_body();
    }
  }

  // The head is in: the body may flow (now, or once start has the transfer).
  void head_arrived() {
    std::shared_ptr<net::Transfer> t;
    {
      // Setting the flag and reading transfer_ under one lock means exactly one side asks for the
      // body: this method if the transfer was already published, start if it was not.
      std::lock_guard lock(mutex_);
      head_arrived_ = true;
      t = transfer_;
    }
    // The local copy keeps the transfer alive and lets the call happen without the mutex, which a
    // callback into this exchange would need.
    if (t) t->read_body();
  }

  void resume() {
    if (auto t = transfer()) t->resume_body();
  }

  // Ends the transfer; nothing more is forwarded.
  void stop() {
    std::shared_ptr<net::Transfer> t;
    {
      // Leaves done alone; whoever stops the exchange must also settle it, or the coroutine keeps
      // waiting. If the transfer is not published yet, start sees the flag and cancels it.
      std::lock_guard lock(mutex_);
      stopped_ = true;
      t = transfer_;
    }
    if (t) t->cancel();
  }

  // The answer is settled before the transfer is told: its own "cancelled" end must not win.
  void cancel() {
    done->complete(std::unexpected(cancelled_text()));
    stop();
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::shared_ptr<net::Transfer> transfer() {
    std::lock_guard lock(mutex_);
    return transfer_;
  }
  std::mutex mutex_;  // guards transfer_, stopped_ and head_arrived_
  std::shared_ptr<net::Transfer> transfer_;
  bool stopped_ = false;
  bool head_arrived_ = false;
};

// Registers the key (when there is one) with a cancel action that stops the exchange.
template <class T>
base::Result<Registration> enrol(ApiProxyRequests& requests, const std::optional<RequestKey>& key,
                                 const std::shared_ptr<Exchange<T>>& ex) {
  // An empty Registration releases nothing when destroyed. A fetch without an id therefore runs
  // normally but cannot be cancelled by key.
  if (!key) return Registration();
  // A strong pointer in the registry would keep the exchange alive for as long as the key is
  // listed.
  std::weak_ptr<Exchange<T>> weak = ex;
  auto outcome = requests.register_request(*key, [weak] {
    if (auto e = weak.lock()) e->cancel();
  });
  // Returns before a Registration exists. For a duplicate this matters: its destructor would
  // release the key of the request that is already running.
  if (auto refused = registered(outcome)) return base::fail(std::string(*refused));
  return Registration(requests, *key);
}

// The members of a request object, each key at most once.
base::Result<std::map<std::string, nlohmann::json, std::less<>>> request_members(std::string_view json_text,
                                                                                 std::string_view type,
                                                                                 std::set<std::string_view> known) {
  // Scans the raw text because a parsed object keeps one value per key, which would hide repeats.
  // The scan yields each member's text, and only known ones are parsed.
  auto index = framework::JsonIndex::scan(json_text);
  if (!index) return base::fail(index.error().reason);
  // Parsed here only to name the actual type in the message; the false argument makes the parser
  // return a discarded value and not throw.
  if (!index->is_object())
    return base::fail(base::invalid_type(nlohmann::json::parse(json_text, nullptr, false), type));
  std::map<std::string, nlohmann::json, std::less<>> out;
  for (const auto& [key, text] : index->members()) {
    // Unknown keys are skipped before the duplicate test, so they may even repeat.
    if (!known.contains(key)) continue;
    if (out.contains(key)) return base::fail(base::duplicate_field(key));
    out.emplace(key, nlohmann::json::parse(text, nullptr, false));
  }
  return out;
}

using Members = std::map<std::string, nlohmann::json, std::less<>>;

base::Result<std::string> required_text(Members& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return base::fail(base::missing_field(key));
  if (!it->second.is_string()) return base::fail(base::invalid_type(it->second, "a string"));
  // Moves the string out and leaves the map entry hollow, so a key should be read only once.
  return std::move(it->second.get_ref<std::string&>());
}

base::Result<std::optional<std::string>> optional_text(Members& m, std::string_view key) {
  auto it = m.find(key);
  // An explicit null means the same as a missing key here; required_text rejects it as a wrong
  // type.
  if (it == m.end() || it->second.is_null()) return std::optional<std::string>();
  if (!it->second.is_string()) return base::fail(base::invalid_type(it->second, "a string"));
  return std::optional<std::string>(std::move(it->second.get_ref<std::string&>()));
}

base::Result<HeaderPairs> header_pairs(Members& m) {
  auto it = m.find("headers");
  if (it == m.end()) return base::fail(base::missing_field("headers"));
  const auto& v = it->second;
  if (!v.is_array()) return base::fail(base::invalid_type(v, "a sequence"));
  HeaderPairs out;
  for (const auto& pair : v) {
    if (!pair.is_array()) return base::fail(base::invalid_type(pair, "a tuple of size 2"));
    // Each header is an array of exactly two, such as ["Accept", "text/plain"]. Pairs, unlike an
    // object, let a name repeat and keep their order.
    if (pair.size() != 2) return base::fail(base::invalid_length(pair.size(), "a tuple of size 2"));
    ASSIGN_OR_RETURN(auto name, base::to_string(pair[0]));
    ASSIGN_OR_RETURN(auto value, base::to_string(pair[1]));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

// Fields are read in a fixed order and the first error ends the reading, so a request lacking both
// url and method is reported for its url.
base::Result<AuthenticatedRequest> read_authenticated_request(std::string_view json_text) {
  ASSIGN_OR_RETURN(auto m, request_members(json_text, "struct AuthenticatedRequest",
                                           {"url", "method", "headers", "body", "timeoutMs", "requestId"}));
  AuthenticatedRequest r;
  ASSIGN_OR_RETURN(r.url, required_text(m, "url"));
  ASSIGN_OR_RETURN(r.method, required_text(m, "method"));
  ASSIGN_OR_RETURN(r.headers, header_pairs(m));
  ASSIGN_OR_RETURN(r.body, optional_text(m, "body"));
  // Missing and null both leave the timeout unassigned; start_fetch then falls back to
  // kMaxTimeoutMs.
  if (auto it = m.find("timeoutMs"); it != m.end() && !it->second.is_null()) {
    ASSIGN_OR_RETURN(auto ms, base::to_u64(it->second));
    r.timeout_ms = ms;
  }
  ASSIGN_OR_RETURN(r.request_id, optional_text(m, "requestId"));
  return r;
}

base::Result<StreamRequest> read_stream_request(std::string_view json_text) {
  ASSIGN_OR_RETURN(auto m, request_members(json_text, "struct StreamRequest",
                                           {"url", "method", "headers", "body", "bodyBase64", "requestId"}));
  StreamRequest r;
  ASSIGN_OR_RETURN(r.url, required_text(m, "url"));
  ASSIGN_OR_RETURN(r.method, required_text(m, "method"));
  ASSIGN_OR_RETURN(r.headers, header_pairs(m));
  ASSIGN_OR_RETURN(r.body, optional_text(m, "body"));
  ASSIGN_OR_RETURN(r.body_base64, optional_text(m, "bodyBase64"));
  // Required here, whereas a fetch may omit it: every stream is registered under a key.
  ASSIGN_OR_RETURN(r.request_id, required_text(m, "requestId"));
  return r;
}

// Without either field the result holds no body at all, while an empty body string gives a body of
// zero bytes.
base::Result<std::optional<std::vector<std::uint8_t>>> stream_body(const std::optional<std::string>& body,
                                                                   const std::optional<std::string>& body_base64) {
  using Body = std::optional<std::vector<std::uint8_t>>;
  if (body && body_base64) return base::fail("Send either body or bodyBase64.");
  Body out;
  if (body_base64) {
    auto decoded = base::base64_decode_strict(*body_base64);
    if (!decoded) return base::fail("Invalid request body encoding.");
    out = std::move(*decoded);
  } else if (body) {
    out = std::vector<std::uint8_t>(body->begin(), body->end());
  }
  // Measured after decoding, so the limit is on the bytes sent and not on the longer base64 text.
  // Exactly kMaxBody bytes still pass.
  if (out && out->size() > kMaxBody) return base::fail(std::string(kBodyTooLarge));
  return out;
}

// For status 200, one header and the body "hi" the result is
// {"status":200,"headers":[["a","1"]],"bodyBase64":"aGk="}. The text is joined by hand so a large
// body does not pass through a JSON value; base64 needs no escaping.
std::string response_json(long status, const HeaderPairs& headers, std::vector<std::uint8_t> body) {
  Json h = Json::array();
  for (const auto& [name, value] : headers) h.push_back(Json::array({name, value}));
  // dump throws on text that is not valid UTF-8. Header values that went through
  // response_header_pairs are plain ASCII, so they cannot trigger that.
  const std::string head = "{\"status\":" + std::to_string(status) + ",\"headers\":" + h.dump() + ",\"bodyBase64\":\"";
  std::string encoded = base::base64_encode(body);
  body = {};  // the body's memory goes before the answer's is taken
  std::string out;
  // The 2 stands for the closing quote and brace, so the appends below never reallocate.
  out.reserve(head.size() + encoded.size() + 2);
  out += head;
  out += encoded;
  out += "\"}";
  return out;
}

namespace {

struct Fetched {
  long status = 0;
  HeaderPairs headers;
  std::vector<std::uint8_t> body;
};

}  // namespace

namespace {

// What a running exchange leaves the awaiting coroutine: its registration and its outcome. The
// coroutines hold only such pointers (g++ 12 reports a false mismatched new/delete for frames that
// hold larger records inline).
template <class T>
struct Running {
  // Declared first and so destroyed last: the exchange goes before the key is released, and a
  // cancel in between finds an expired weak pointer.
  Registration registration;
  std::shared_ptr<Exchange<T>> exchange;  // the transfer's events hold it weakly: no cycle
  std::shared_ptr<Completion<T>> done;
};

template <class T>
base::Result<std::unique_ptr<Running<T>>> run(ApiProxyRequests& requests, const std::optional<RequestKey>& key,
                                              const std::shared_ptr<Exchange<T>>& ex, net::Request request,
                                              net::Events events) {
  // Must come before start: a cancel during the start then finds its action, and a refused key
  // means nothing is sent.
  ASSIGN_OR_RETURN(auto registration, enrol(requests, key, ex));
  auto running = std::make_unique<Running<T>>(Running<T>{std::move(registration), ex, ex->done});
  // Returns nothing to test; a start that fails settles done, and the wait reports it.
  ex->start(std::move(request), std::move(events));
  return running;
}

struct CheckedFetch {
  base::Url url;
  std::string method;
  net::Headers headers;
};

// Runs before any token or client is fetched, so a refused request costs no lookup. Window and id
// come first and decide which refusal is seen when several apply.
base::Result<std::unique_ptr<CheckedFetch>> check_fetch(const std::string& caller,
                                                        const AuthenticatedRequest& request) {
  TRY(check_window(caller));
  if (request.request_id) TRY(check_request_id(*request.request_id));
  auto checked = std::make_unique<CheckedFetch>();
  ASSIGN_OR_RETURN(checked->url, admit_url(request.url));
  ASSIGN_OR_RETURN(checked->method, parse_method(request.method));
  ASSIGN_OR_RETURN(checked->headers, build_request_headers(request.headers));
  if (request.body && request.body->size() > kMaxBody) return base::fail(std::string(kBodyTooLarge));
  return checked;
}

net::Events fetch_events(const std::shared_ptr<Exchange<Fetched>>& exchange) {
  auto got = std::make_shared<Fetched>();  // touched on the HTTP thread only
  std::weak_ptr<Exchange<Fetched>> weak = exchange;
  net::Events events;
  events.on_head = [weak, got](base::Result<net::ResponseHead> head) {
    auto ex = weak.lock();
    if (!ex) return;
    if (!head) return ex->done->complete(std::unexpected(head.error()));
    // Refuses on the declared length alone, before any body is read. It also bounds the reserve
    // below to kMaxBody bytes.
    if (head->content_length && *head->content_length > kMaxBody) {
      ex->stop();
      return ex->done->complete(std::unexpected(std::string(kResponseTooLarge)));
    }
    got->status = head->status;
    got->headers = response_header_pairs(head->headers);
    if (head->content_length) got->body.reserve(*head->content_length);
    // The body is asked for only now, when status and headers are stored.
    ex->head_arrived();
  };
  events.on_data = [weak, got](std::vector<std::uint8_t> chunk) {
    auto ex = weak.lock();
    if (!ex || ex->stopped()) return net::BodyFlow::More;
    // Counted chunk by chunk as well, since a response need not declare a length. The bytes
    // gathered so far are freed at once and not held until the coroutine ends.
    if (got->body.size() + chunk.size() > kMaxBody) {
      got->body = {};
      ex->stop();
      ex->done->complete(std::unexpected(std::string(kResponseTooLarge)));
      return net::BodyFlow::More;
    }
    // With no declared length the buffer has capacity 0, so the first chunk is taken over without
    // a copy. If on_head reserved room, say 1,000,000 bytes for a 16,384-byte chunk, the chunk is
    // copied in so the reservation is not thrown away.
    if (got->body.empty() && got->body.capacity() < chunk.size()) {
      got->body = std::move(chunk);
    } else {
      got->body.insert(got->body.end(), chunk.begin(), chunk.end());
    }
    return net::BodyFlow::More;
  };
  events.on_end = [weak, got](base::Status status) {
    auto ex = weak.lock();
    if (!ex) return;
    if (!status) return ex->done->complete(std::unexpected(status.error()));
    // After a cancel or an oversized body done is already settled, and this result is dropped.
    ex->done->complete(std::move(*got));
  };
  return events;
}

base::Result<std::unique_ptr<Running<Fetched>>> start_fetch(ApiProxyRequests& requests, const Client& client,
                                                            const std::string& caller, CheckedFetch& checked,
                                                            AuthenticatedRequest& request,
                                                            const std::optional<std::string>& token) {
  // Moves the method here, and the headers and body below, out of the caller's records; neither
  // record is fit for another request afterwards.
  ASSIGN_OR_RETURN(auto r, prepare(client, std::move(checked.method), checked.url));
  r.headers = std::move(checked.headers);
  // The filter has removed any authorization header of the page, so this is the only one. Without
  // a token the request goes out with none.
  if (token) r.headers.emplace_back("authorization", "Bearer " + *token);
  if (request.body) r.body.assign(request.body->begin(), request.body->end());
  // Frees the second copy of the body, which the coroutine's frame would otherwise hold until the
  // answer arrives.
  request.body.reset();
  // A request may shorten the time limit but not exceed it: 5,000 stays 5,000 if the maximum is
  // higher, and a missing or larger value becomes kMaxTimeoutMs.
  r.timeout = std::chrono::milliseconds(std::min(request.timeout_ms.value_or(kMaxTimeoutMs), kMaxTimeoutMs));
  std::optional<RequestKey> key;
  // The window label is part of the key, so two windows may use the same id, and a cancel from one
  // does not touch the other's request.
  if (request.request_id) key = RequestKey{caller, *request.request_id};
  auto ex = std::make_shared<Exchange<Fetched>>();
  return run(requests, key, ex, std::move(r), fetch_events(ex));
}

base::Result<std::string> fetch_answer(base::Result<Fetched> fetched) {
  if (!fetched) return std::unexpected(fetched.error());
  return response_json(fetched->status, fetched->headers, std::move(fetched->body));
}

}  // namespace

framework::Awaitable<base::Result<std::string>> authenticated_fetch(framework::App& app, std::string caller,
                                                                    AuthenticatedRequest request) {
  // The checked record lives in this coroutine's frame, which client_for relies on: it takes the
  // URL by reference and may suspend.
  auto checked = check_fetch(caller, request);
  if (!checked) co_return std::unexpected(checked.error());
  auto* token_state = app.state<os_services::SessionToken>();
  if (!token_state) co_return std::unexpected(std::string("state not managed: SessionToken"));
  auto token = co_await os_services::current_token(app, *token_state);
  if (!token) co_return std::unexpected(token.error());
  auto* clients = app.state<ApiProxyClients>();
  auto* requests = app.state<ApiProxyRequests>();
  if (!clients || !requests) co_return std::unexpected(std::string("state not managed: api_proxy"));
  auto client = co_await client_for(*clients, (*checked)->url);
  if (!client) co_return std::unexpected(client.error());
  // Registration happens only here, after two awaits. A cancel sent during those finds nothing
  // running and leaves an early mark, which makes this call fail with the cancelled text.
  auto running = start_fetch(*requests, **client, caller, **checked, request, *token);
  if (!running) co_return std::unexpected(running.error());
  // running stays in the frame until the answer is built; its destruction then releases the key.
  co_return fetch_answer(co_await (*running)->done->wait());
}

namespace {

// A send whose page has gone ends the stream with the framework's error, and the transfer with it.
template <class T>
bool page_gone(framework::ChannelRoom room, const std::shared_ptr<Exchange<T>>& ex) {
  // True tells the callback to stop at once. The error is settled before the stop, so the
  // transfer's own cancelled end cannot take its place.
  if (room != framework::ChannelRoom::Gone) return false;
  ex->done->complete(std::unexpected(std::string(framework::kChannelGone)));
  ex->stop();
  return true;
}

net::Events stream_events(const std::shared_ptr<Exchange<std::monostate>>& exchange,
                          const framework::Channel& channel) {
  using Done = std::monostate;
  std::weak_ptr<Exchange<Done>> weak = exchange;
  net::Events events;
  // A failure before any head becomes the command's error, as nothing has been sent to the page
  // yet.
  events.on_head = [weak, channel](base::Result<net::ResponseHead> head) {
    auto ex = weak.lock();
    if (!ex) return;
    if (!head) return ex->done->complete(std::unexpected(head.error()));
    if (ex->stopped()) return;
    Json h = Json::array();
    for (const auto& [name, value] : response_header_pairs(head->headers)) h.push_back(Json::array({name, value}));
    Json event = {{"kind", "head"}, {"status", head->status}, {"headers", std::move(h)}};
    // The head event goes out before the body is requested, so the page sees status and headers
    // ahead of the first bytes.
    if (page_gone(channel.send_json(event.dump()), ex)) return;
    ex->head_arrived();
  };
  events.on_data = [weak, channel](std::vector<std::uint8_t> chunk) {
    auto ex = weak.lock();
    if (!ex || ex->stopped()) return net::BodyFlow::More;
    auto room = channel.send_bytes(std::move(chunk));
    // Three cases: room left means carry on; a page that is gone ends the exchange, and the
    // returned value no longer matters; anything else falls through to the hold.
    if (room == framework::ChannelRoom::Open || page_gone(room, ex)) return net::BodyFlow::More;
    // The page is behind: the transfer waits (no stall counted) until it has taken enough.
    channel.when_ready([weak] {
      if (auto e = weak.lock()) e->resume();
    });
    return net::BodyFlow::Hold;
  };
  events.on_end = [weak, channel](base::Status status) {
    auto ex = weak.lock();
    // After a cancel or a lost page done is already settled and nothing more may reach the
    // channel.
    if (!ex || ex->stopped()) return;
    // A transfer that breaks off here is told to the page as an "error" event. The command itself
    // then succeeds, because done is completed with a value in both cases.
    Json event = status ? Json{{"kind", "end"}} : Json{{"kind", "error"}, {"message", status.error()}};
    if (page_gone(channel.send_json(event.dump()), ex)) return;
    ex->done->complete(Done{});
  };
  return events;
}

base::Result<std::unique_ptr<Running<std::monostate>>> start_stream(net::Request request, framework::Channel channel,
                                                                    ApiProxyRequests& requests, RequestKey key) {
  // Where start_fetch sets a total timeout, a stream gets a stall limit, so a long answer that
  // keeps moving is not cut off by this code.
  request.chunk_stall = kStreamStall;
  auto ex = std::make_shared<Exchange<std::monostate>>();
  auto events = stream_events(ex, channel);
  return run(requests, std::optional<RequestKey>(std::move(key)), ex, std::move(request), std::move(events));
}

struct CheckedStream {
  base::Url url;
  std::string method;
  net::Headers headers;
  std::optional<std::vector<std::uint8_t>> body;
};

// Takes the request by reference to empty it: the body ends up in the result only. request_id is
// left in place because api_stream_fetch moves it into the key afterwards.
base::Result<std::unique_ptr<CheckedStream>> check_stream(const std::string& caller, StreamRequest& request) {
  TRY(check_window(caller));
  TRY(check_request_id(request.request_id));
  ASSIGN_OR_RETURN(auto url, admit_url(request.url));
  ASSIGN_OR_RETURN(auto method, parse_method(request.method));
  ASSIGN_OR_RETURN(auto body, stream_body(request.body, request.body_base64));
  // Both text forms go as soon as the bytes exist, so a large body is not held twice.
  request.body.reset();
  request.body_base64.reset();
  // The stream filter lets the page's own authorization header through; this path adds no session
  // token.
  ASSIGN_OR_RETURN(auto headers, build_stream_headers(request.headers));
  // build_headers has lower-cased the names, so one comparison covers every spelling. An origin
  // the page gave is kept; otherwise the page origin is filled in.
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "origin"; }))
    headers.emplace_back("origin", std::string(kPageOrigin));
  return std::make_unique<CheckedStream>(
      CheckedStream{std::move(url), std::move(method), std::move(headers), std::move(body)});
}

// Empties the checked record into the request. Without a body, r.body keeps its default.
base::Result<std::unique_ptr<net::Request>> prepare_stream(const Client& client, CheckedStream& checked) {
  ASSIGN_OR_RETURN(auto r, prepare(client, std::move(checked.method), checked.url));
  r.headers = std::move(checked.headers);
  if (checked.body) r.body = std::move(*checked.body);
  return std::make_unique<net::Request>(std::move(r));
}

base::Status stream_answer(const base::Result<std::monostate>& ended) {
  if (!ended) return std::unexpected(ended.error());
  return {};
}

}  // namespace

// Sends the request as it is given, without admission checks of its own; api_stream_fetch does
// them beforehand. requests is held by reference across the wait and must outlive the coroutine.
framework::Awaitable<base::Status> pump_stream(net::Request request, framework::Channel channel,
                                               ApiProxyRequests& requests, RequestKey key) {
  auto running = start_stream(std::move(request), std::move(channel), requests, std::move(key));
  if (!running) co_return std::unexpected(running.error());
  co_return stream_answer(co_await (*running)->done->wait());
}

namespace {

// The stream once its request passed the checks: its origin's client, then the exchange.
framework::Awaitable<base::Status> stream_checked(ApiProxyClients& clients, std::unique_ptr<CheckedStream> checked,
                                                  framework::Channel channel, ApiProxyRequests& requests,
                                                  RequestKey key) {
  // client_for keeps a reference to the URL while suspended; checked is owned by this frame, so it
  // stays valid.
  auto client = co_await client_for(clients, checked->url);
  if (!client) co_return std::unexpected(client.error());
  auto prepared = prepare_stream(**client, *checked);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await pump_stream(std::move(**prepared), std::move(channel), requests, std::move(key));
}

}  // namespace

framework::Awaitable<base::Status> api_stream_fetch(framework::App& app, std::string caller, StreamRequest request,
                                                    framework::Channel channel) {
  auto* requests = app.state<ApiProxyRequests>();
  if (!requests) co_return std::unexpected(std::string("state not managed: ApiProxyRequests"));
  auto checked = check_stream(caller, request);
  if (!checked) co_return std::unexpected(checked.error());
  auto* clients = app.state<ApiProxyClients>();
  if (!clients) co_return std::unexpected(std::string("state not managed: ApiProxyClients"));
  // caller is moved only here, after check_stream has used it. As with a fetch, a cancel during
  // the client lookup leaves an early mark that registration then finds.
  co_return co_await stream_checked(*clients, std::move(*checked), std::move(channel), *requests,
                                    RequestKey{std::move(caller), std::move(request.request_id)});
}

// Succeeds even when no such request is running, since the cancel may have overtaken it. The id
// check also keeps what is stored as an early mark to 64 characters.
base::Status authenticated_fetch_cancel(ApiProxyRequests& requests, std::string_view caller,
                                        std::string_view request_id) {
  TRY(check_window(caller));
  TRY(check_request_id(request_id));
  requests.cancel(RequestKey{std::string(caller), std::string(request_id)});
  return {};
}

}  // namespace model_access
