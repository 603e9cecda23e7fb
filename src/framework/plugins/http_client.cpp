/*
 * Checks HTTP requests before passing them to the curl engine, and builds blocking calls on top of
 * its event-driven transfers. Requests go through start, which validates and normalises them. The
 * two waiting functions register events that fill a mutex-guarded struct on the transfer thread,
 * while the calling thread sleeps on its condition variable, first for the head, then for the
 * body. The events share ownership of that struct, so it stays valid for late events after the
 * caller has returned. Calling a waiting function from the transfer thread would deadlock, since
 * that thread delivers the events being waited for.
 */
#include "framework/plugins/http_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/ascii.h"
#include "framework/plugins/internal/curl_engine.h"

namespace framework::net {

// A name containing CR or LF is not quoted in the error, which keeps the message on one line; a
// bad value is never quoted, only its header's name.
base::Status check_header(std::string_view name, std::string_view value) {
  if (!base::is_http_token(name))
    return base::fail("invalid HTTP header name: " +
                      std::string(name.find_first_of("\r\n") == std::string_view::npos ? name : "(with a line break)"));
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return base::fail("invalid HTTP header value for " + std::string(name) + ": line breaks and NUL are not allowed");
  return {};
}

// A request refused by the checks here comes back as an error and none of its events run.
base::Result<std::shared_ptr<Transfer>> start(Request request, Events events) {
  if (!base::is_http_token(request.method)) return base::fail("invalid HTTP method: " + request.method);
  // The standard methods are sent upper-case, as fetch does.
  if (auto m = base::ascii_lower(request.method);
      m == "get" || m == "head" || m == "post" || m == "put" || m == "delete" || m == "options" || m == "patch") {
    // Has to precede the body check below, which compares upper-case names: "get" with a body
    // becomes "GET" and is refused. Other tokens keep their case.
    request.method = base::ascii_upper(request.method);
  }
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty() &&
      request.body_mode == BodyMode::ByMethod)
    return base::fail("a " + request.method + " request cannot have a body");
  for (const auto& [name, value] : request.headers) TRY(check_header(name, value));
  // An empty std::function throws when called, so a request without a check gets one that accepts
  // every URL. redirect_policy gets no such default and may still be empty.
  if (!request.check_url) request.check_url = [](std::string_view) { return base::Status{}; };
  return internal::start_transfer(std::move(request), std::move(events));
}

void shutdown() { internal::stop_engine(); }

std::string stall_text(std::chrono::seconds limit) {
  return "No data from the server for " + std::to_string(limit.count()) + " s.";
}

namespace {

// Collects the whole body in memory. Passing the limit is a success with body_cut set, not a
// Failure.
std::expected<Response, Failure> fetch_whole(Request request, std::function<void(const ResponseHead&)> on_head,
                                             std::function<void(std::size_t)> on_chunk,
                                             std::optional<BodyLimit> limit) {
  struct Wait {
    std::mutex mutex;  // guards every member below
    std::condition_variable cv;
    std::optional<base::Result<ResponseHead>> head;
    std::optional<base::Status> end;
    std::vector<std::uint8_t> body;
    bool cut = false;
    // Lets on_data cancel its own transfer. It is filled in before read_body is called, so it is
    // set by the time body bytes arrive.
    std::shared_ptr<Transfer> transfer;
  };
  auto wait = std::make_shared<Wait>();
  Events events;
  events.on_head = [wait, on_head = std::move(on_head)](base::Result<ResponseHead> head) {
    // Runs before the lock is taken and the waiter woken, so the caller's hook has finished before
    // the body is requested. A failed head skips it.
    if (head && on_head) on_head(*head);
    std::lock_guard lock(wait->mutex);
    wait->head = std::move(head);
    wait->cv.notify_all();
  };
  events.on_data = [wait, on_chunk = std::move(on_chunk), limit](std::vector<std::uint8_t> chunk) {
    // Counts chunks that arrive after the cut too, so the reported sizes can add up to more than
    // the limit.
    if (on_chunk) on_chunk(chunk.size());
    std::lock_guard lock(wait->mutex);
    if (wait->cut) return BodyFlow::More;
    // A body of exactly max bytes is not cut. With max 10, 8 bytes held and a chunk of 5, 13 > 10
    // cuts: KeepFirst adds 2 bytes to reach 10, Drop empties the body.
    if (limit && wait->body.size() + chunk.size() > limit->max) {
      wait->cut = true;
      if (limit->over == OverLimit::KeepFirst)
        wait->body.insert(wait->body.end(), chunk.begin(),
                          chunk.begin() + static_cast<std::ptrdiff_t>(limit->max - wait->body.size()));
      else
        wait->body = {};
      if (wait->transfer) wait->transfer->cancel();
      return BodyFlow::More;
    }
    if (wait->body.empty())
      wait->body = std::move(chunk);
    else
      wait->body.insert(wait->body.end(), chunk.begin(), chunk.end());
    return BodyFlow::More;
  };
  events.on_end = [wait](base::Status status) {
    std::lock_guard lock(wait->mutex);
    wait->end = std::move(status);
    wait->cv.notify_all();
  };
  auto started = start(std::move(request), std::move(events));
  if (!started) return std::unexpected(Failure{FailureKind::Other, FetchStep::Start, std::move(started.error())});
  const std::shared_ptr<Transfer> transfer = *std::move(started);
  std::unique_lock lock(wait->mutex);
  wait->transfer = transfer;
  wait->cv.wait(lock, [&] { return wait->head.has_value(); });
  // on_end follows only a successful head, so this path must return without waiting for it.
  if (!*wait->head) {
    wait->transfer.reset();
    return std::unexpected(Failure{transfer->failure_kind(), FetchStep::Head, wait->head->error()});
  }
  // A zero limit never calls read_body and reports body_cut even if the body would have been
  // empty. The lock is released around cancel because the on_end it causes takes the same mutex.
  if (limit && limit->max == 0) {
    lock.unlock();
    transfer->cancel();
    lock.lock();
    wait->transfer.reset();
    return Response{std::move(**wait->head), {}, true};
  }
  lock.unlock();
  transfer->read_body();
  lock.lock();
  wait->cv.wait(lock, [&] { return wait->end.has_value(); });
  wait->transfer.reset();  // the events hold `wait`; this breaks the cycle
  // Tested before the end status, because a cut cancels the transfer and that status is then
  // normally "request cancelled".
  if (wait->cut) return Response{std::move(**wait->head), std::move(wait->body), true};
  if (!*wait->end) return std::unexpected(Failure{transfer->failure_kind(), FetchStep::Body, wait->end->error()});
  return Response{std::move(**wait->head), std::move(wait->body), false};
}

}  // namespace

// The limit always uses Drop here: with max_body 100, a body of 101 bytes gives a successful
// response with an empty body and body_cut set.
base::Result<Response> fetch_blocking(Request request, std::function<void(const ResponseHead&)> on_head,
                                      std::function<void(std::size_t)> on_chunk, std::optional<std::size_t> max_body) {
  std::optional<BodyLimit> limit;
  if (max_body) limit = BodyLimit{*max_body, OverLimit::Drop};
  auto got = fetch_whole(std::move(request), std::move(on_head), std::move(on_chunk), limit);
  if (!got) return base::fail(std::move(got.error().text));
  return *std::move(got);
}

std::expected<Response, Failure> fetch_response(Request request, std::optional<BodyLimit> limit) {
  return fetch_whole(std::move(request), {}, {}, limit);
}

// A producer and consumer pair: the transfer thread queues chunks, and the calling thread takes
// them out and feeds the sink.
std::expected<ResponseHead, FetchFailure> fetch_into_steps(Request request,
                                                           std::function<base::Status(const ResponseHead&)> accept,
                                                           Sink sink) {
  // The sink this far behind holds the network; it resumes once the sink is down to a quarter.
  constexpr std::size_t kAhead = 4u << 20;
  struct Pipe {
    std::mutex mutex;  // guards every member below
    std::condition_variable cv;
    std::optional<base::Result<ResponseHead>> head;
    std::deque<std::vector<std::uint8_t>> chunks;
    // The total size of the vectors in chunks; both sides change it under the same lock as the
    // queue.
    std::size_t queued = 0;
    bool held = false;
    std::optional<base::Status> end;
  };
  auto pipe = std::make_shared<Pipe>();
  Events events;
  events.on_head = [pipe](base::Result<ResponseHead> head) {
    std::lock_guard lock(pipe->mutex);
    pipe->head = std::move(head);
    pipe->cv.notify_all();
  };
  events.on_data = [pipe](std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(pipe->mutex);
    pipe->queued += chunk.size();
    pipe->chunks.push_back(std::move(chunk));
    pipe->cv.notify_all();
    // The chunk that reaches the mark is still queued, so the queue can exceed 4 MiB by part of
    // that chunk.
    pipe->held = pipe->queued >= kAhead;
    return pipe->held ? BodyFlow::Hold : BodyFlow::More;
  };
  events.on_end = [pipe](base::Status status) {
    std::lock_guard lock(pipe->mutex);
    pipe->end = std::move(status);
    pipe->cv.notify_all();
  };
  auto started = start(std::move(request), std::move(events));
  if (!started) return std::unexpected(FetchFailure{FetchStep::Start, std::move(started.error())});
  const std::shared_ptr<Transfer> transfer = *std::move(started);
  // Ends the transfer and waits for its last event, so nothing runs on after a failure.
  auto abandon = [&](std::string why) -> std::expected<ResponseHead, FetchFailure> {
    transfer->cancel();
    std::unique_lock lock(pipe->mutex);
    // Needs a head to have arrived successfully, since on_end is due only then; otherwise this
    // wait would not finish.
    pipe->cv.wait(lock, [&] { return pipe->end.has_value(); });
    return std::unexpected(FetchFailure{FetchStep::Caller, std::move(why)});
  };
  ResponseHead head;
  {
    std::unique_lock lock(pipe->mutex);
    pipe->cv.wait(lock, [&] { return pipe->head.has_value(); });
    if (!*pipe->head) return std::unexpected(FetchFailure{FetchStep::Head, pipe->head->error()});
    head = **pipe->head;
  }
  // Runs before read_body, so a response that accept turns down never reaches the sink.
  if (accept) {
    if (auto st = accept(head); !st) return abandon(st.error());
  }
  transfer->read_body();
  for (;;) {
    std::vector<std::uint8_t> chunk;
    bool resume = false;
    {
      std::unique_lock lock(pipe->mutex);
      pipe->cv.wait(lock, [&] { return !pipe->chunks.empty() || pipe->end.has_value(); });
      // The end counts only once the queue is empty, so bytes received before a failure still go
      // to the sink first.
      if (pipe->chunks.empty()) {
        if (!*pipe->end) return std::unexpected(FetchFailure{FetchStep::Body, pipe->end->error()});
        return head;
      }
      chunk = std::move(pipe->chunks.front());
      pipe->chunks.pop_front();
      pipe->queued -= chunk.size();
      // Held at 4,194,304 bytes, the transfer resumes at 1,048,576 or fewer. The gap avoids
      // switching between hold and resume on every chunk.
      if (pipe->held && pipe->queued <= kAhead / 4) {
        pipe->held = false;
        resume = true;
      }
    }
    // Resuming before the sink runs lets the network refill the queue during a slow write. Both
    // calls are made without the lock, which on_data needs to add chunks.
    if (resume) transfer->resume_body();
    if (auto st = sink(chunk); !st) return abandon(st.error());
  }
}

// Keeps only the failure's text; the step is dropped.
base::Result<ResponseHead> fetch_into(Request request, std::function<base::Status(const ResponseHead&)> accept,
                                      Sink sink) {
  auto got = fetch_into_steps(std::move(request), std::move(accept), std::move(sink));
  if (!got) return base::fail(std::move(got.error().text));
  return *std::move(got);
}

// The views point at string literals, so they stay valid for the whole run. A code not listed,
// such as 418, gives an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace framework::net
