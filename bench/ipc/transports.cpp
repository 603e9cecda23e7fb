// How a large raw answer can reach a page of a custom scheme in this WebKitGTK, measured side by
// side in one web view: the scheme response fed by one memory stream with its length set, the
// scheme response fed by a stream of 1 MiB chunks, and a loopback HTTP endpoint (libsoup on
// 127.0.0.1, a one-time path per answer, on a thread of its own). Each is read by the page as
// `arrayBuffer()` and as a stream copied into one buffer of the announced length; the loopback
// answer also as 2, 3 and 4 byte ranges fetched side by side, each streamed into its place. Also
// prints the median of small scheme calls and where the loopback endpoint starts to pay. Last, the
// program's own endpoint (framework::gtk::RawAnswers on the Beast server) against the libsoup
// endpoint with the same bytes, whole and in four pieces, the offer made before the clock starts.
//
// Usage: ipc_transports [MB] [repeats]   (under a display; the bench_ipc target runs it)
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/gtk/internal/raw_answers.h"

namespace {

// Set from the arguments at the start of main, before the payload and the page text are built from
// it; the default is 157,286,400 bytes.
std::size_t g_big = 150u * 1024 * 1024;
int g_repeats = 5;
GBytes* g_payload = nullptr;        // g_big bytes, shared by every transport
std::map<gsize, int> g_read_sizes;  // count asked by WebKit → times, for the chunked stream

// ---- a stream of 1 MiB chunks whose reads complete at once ----

struct ChunkStream {
  // The parent instance has to come first: GObject treats a pointer to this struct as a pointer to
  // its GInputStream.
  GInputStream parent;
  gsize offset;
};
struct ChunkStreamClass {
  GInputStreamClass parent;
};
G_DEFINE_TYPE(ChunkStream, chunk_stream, G_TYPE_INPUT_STREAM)

constexpr gsize kChunk = 1024 * 1024;

// Copies from g_payload at the stream's own offset and records the size asked for. With the offset
// at 1.5 MiB and 8 MiB asked, in_chunk is 0.5 MiB, so 0.5 MiB is returned and the next read starts
// on a chunk boundary. At the end size - offset is 0, and the returned 0 is how a GInputStream
// signals end of file.
gssize chunk_read(GInputStream* s, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<ChunkStream*>(s);
  g_read_sizes[count]++;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(g_payload, &size));
  // Never past the end of the current chunk: the stream hands out chunk by chunk.
  gsize in_chunk = kChunk - self->offset % kChunk;
  gsize n = std::min({count, size - self->offset, in_chunk});
  std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return gssize(n);
}
// Does the read right here and completes the task with its result, where the default
// implementation of GInputStream could pass it to a worker thread. That keeps thread hand-over out
// of the measured time. The task keeps itself alive until its callback has run, so the local
// reference can be dropped at once.
void chunk_read_async(GInputStream* s, void* buffer, gsize count, int, GCancellable* c, GAsyncReadyCallback cb,
                      gpointer user) {
  GTask* task = g_task_new(s, c, cb, user);
  g_task_return_int(task, chunk_read(s, buffer, count, c, nullptr));
  g_object_unref(task);
}
// Pairs with chunk_read_async: it takes the byte count stored in the task.
gssize chunk_read_finish(GInputStream*, GAsyncResult* r, GError** e) { return g_task_propagate_int(G_TASK(r), e); }
gboolean chunk_close(GInputStream*, GCancellable*, GError**) { return TRUE; }
// Both the blocking and the asynchronous read are overridden, so either route ends in chunk_read
// and shows up in g_read_sizes.
void chunk_stream_class_init(ChunkStreamClass* k) {
  auto* c = G_INPUT_STREAM_CLASS(k);
  c->read_fn = chunk_read;
  c->read_async = chunk_read_async;
  c->read_finish = chunk_read_finish;
  c->close_fn = chunk_close;
}
void chunk_stream_init(ChunkStream* s) { s->offset = 0; }

// ---- the loopback endpoint ----

class Loopback {
 public:
  // Returns only once run() has published the port, so offer() can build a URL straight away. The
  // loop around the wait covers wake-ups that come without a port.
  Loopback() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    while (port_ == 0) cv_.wait(lock);
  }
  // Quits the loop through the context that run() is iterating, then joins. The join must come
  // before the members go, since run() still uses loop_ and context_ while it winds down.
  ~Loopback() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  // A one-time URL that serves `bytes` once.
  std::string offer(GBytes* bytes) {
    // Offers are made on the GTK thread while requests are answered on the endpoint's thread, so
    // the map is shared under the lock.
    std::lock_guard lock(mutex_);
    // The serial number alone keeps tokens distinct, even if the random part repeats.
    std::string token = std::to_string(++serial_) + "-" + std::to_string(g_random_int());
    // The entry holds its own reference to the bytes, so the caller may release its own as soon as
    // this returns.
    offers_[token] = {g_bytes_ref(bytes), g_bytes_get_size(bytes)};
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
  }

 private:
  // Body of the endpoint thread. The new context is made the thread default before the server is
  // created, so that libsoup attaches its sources to it and requests are handled by the loop
  // below, not by the GTK loop.
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, &Loopback::on_request, this, nullptr);
    GError* error = nullptr;
    // Port 0 lets the system choose a free port; the one chosen is read back from the server's
    // URI.
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::fprintf(stderr, "listen: %s\n", error->message);
      std::exit(1);
    }
    GSList* uris = soup_server_get_uris(server);
    {
      // Written under the same mutex the constructor waits with, so the change from 0 cannot slip
      // between its test and its wait.
      std::lock_guard lock(mutex_);
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  // Serves an offer or a part of it, on the endpoint's thread. An unknown or used-up token, a
  // foreign or absent Origin and an empty range all end in the same 404, and none of them uses up
  // the offer.
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self_ptr) {
    auto* self = static_cast<Loopback*>(self_ptr);
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    const char* origin = soup_message_headers_get_one(in, "Origin");
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    GBytes* bytes = nullptr;
    {
      // "/token" serves the whole answer, "/token/start-end" one range of it; the offer goes once
      // its every byte was served.
      std::lock_guard lock(self->mutex_);
      std::string token = path + 1;
      // Without a range, end stays at the largest value and is cut down to the size further on,
      // which gives the whole answer.
      std::size_t start = 0, end = std::size_t(-1);
      if (auto slash = token.find('/'); slash != std::string::npos) {
        // The end is exclusive: "7-123/1048576-2097152" gives token "7-123" and the second MiB of
        // the answer. The token is cut at the slash only after the numbers have been read from
        // behind it.
        std::sscanf(token.c_str() + slash + 1, "%zu-%zu", &start, &end);
        token.resize(slash);
      }
      auto it = self->offers_.find(token);
      if (it != self->offers_.end() && origin && std::strcmp(origin, "bench://localhost") == 0) {
        const gsize size = g_bytes_get_size(it->second.bytes);
        end = std::min<std::size_t>(end, size);
        if (start < end) {
          // A slice shares the memory and holds a reference to it, so nothing is copied and the
          // bytes stay valid after the offer is erased just below.
          bytes = g_bytes_new_from_bytes(it->second.bytes, start, end - start);
          // Counts bytes, not requests, so ranges may arrive in any order. The page asks for each
          // range once: with the default size, four ranges of 39,321,600 bytes bring the count
          // from 157,286,400 to 0.
          it->second.left -= end - start;
          if (it->second.left == 0) {
            g_bytes_unref(it->second.bytes);
            self->offers_.erase(it);
          }
        }
      }
    }
    if (!bytes) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    // The page's origin differs from the loopback address, so the browser lets its script read the
    // answer only with this header.
    soup_message_headers_replace(out, "Access-Control-Allow-Origin", origin);
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(out, "application/octet-stream", nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    // Lets libsoup release body data once it is written, instead of keeping the full answer for
    // later use.
    soup_message_body_set_accumulate(body, FALSE);
    soup_message_body_append_bytes(body, bytes);
    // The message body holds its own reference by now.
    g_bytes_unref(bytes);
    soup_server_message_set_status(msg, 200, nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;  // guards port_, offers_, serial_
  std::condition_variable cv_;
  // 0 means not listening yet; the constructor waits for it to change.
  guint port_ = 0;
  struct Offer {
    GBytes* bytes;
    gsize left;  // bytes not served yet
  };
  std::map<std::string, Offer> offers_;
  unsigned serial_ = 0;
};

// Both pointers borrow objects that main owns. They are set before the page is loaded, since the
// scheme handler uses them without a check.
Loopback* g_loopback = nullptr;
framework::gtk::RawAnswers* g_ours = nullptr;

// ---- the page ----

std::string page() {
  // The page runs the transports one after another and reports through document.title, as a JSON
  // object with either the medians in milliseconds or an error. time() starts its clock before
  // get(), so the loopback figures there include asking for the offer; fetched() starts it once
  // the URL is in hand. With 5 repeats the median is the sorted entry at index 2. ranged() rounds
  // its step up, so the last piece may be shorter.
  return R"(<!doctype html><html><body><script>
const REPEATS = )" +
         std::to_string(g_repeats) + R"(, BIG = )" + std::to_string(g_big) + R"(;
const median = a => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
async function whole(r) { return r.arrayBuffer(); }
async function streamed(r) {
  const out = new Uint8Array(+r.headers.get('Content-Length'));
  const reader = r.body.getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    out.set(value, at);
    at += value.byteLength;
  }
  return out.buffer;
}
const scheme = path => () => fetch('bench://localhost/' + path, { method: 'POST', body: '{}' });
const offer = async size => (await fetch('bench://localhost/offer?' + size, { method: 'POST', body: '{}' })).text();
const loopback = size => async () => fetch(await offer(size), { cache: 'no-store' });
// Ranges fetched side by side, each streamed into its place in one buffer.
const ranges = (size, n) => async () => ({ url: await offer(size), size, n });
// `piece` names piece i (bytes start to end) of the answer at url.
async function ranged({ url, size, n }, piece = (u, i, start, end) => u + '/' + start + '-' + end) {
  const out = new Uint8Array(size);
  const step = Math.ceil(size / n);
  await Promise.all(Array.from({ length: n }, async (_, i) => {
    const start = i * step, end = Math.min(size, start + step);
    const reader = (await fetch(piece(url, i, start, end), { cache: 'no-store' })).body.getReader();
    for (let at = start; ;) {
      const { done, value } = await reader.read();
      if (done) break;
      out.set(value, at);
      at += value.byteLength;
    }
  }));
  return out.buffer;
}
async function time(get, read, size) {
  const times = [];
  for (let i = 0; i < REPEATS; i++) {
    const t0 = performance.now();
    const buf = await read(await get());
    times.push(performance.now() - t0);
    if (buf.byteLength !== size) throw new Error('got ' + buf.byteLength + ' of ' + size);
  }
  return median(times);
}
(async () => {
  const out = {};
  const small = [];
  for (let i = 0; i < 100; i++) {
    const t0 = performance.now();
    for (let k = 0; k < 10; k++) await (await fetch('bench://localhost/echo', { method: 'POST', body: '{}' })).text();
    small.push((performance.now() - t0) / 10);
  }
  out.small = median(small);
  out.memory = await time(scheme('memory'), whole, BIG);
  out.memory_streamed = await time(scheme('memory'), streamed, BIG);
  out.chunks = await time(scheme('chunks'), whole, BIG);
  out.chunks_streamed = await time(scheme('chunks'), streamed, BIG);
  out.loopback = await time(loopback(BIG), whole, BIG);
  out.loopback_streamed = await time(loopback(BIG), streamed, BIG);
  for (const n of [2, 3, 4]) out['ranges' + n] = await time(ranges(BIG, n), ranged, BIG);
  out.sizes = {};
  for (const kib of [256, 1024, 2048, 4096, 16384]) {
    const n = kib * 1024;
    out.sizes[kib] = [await time(scheme('memory?' + n), whole, n), await time(loopback(n), whole, n)];
  }
  // The two endpoints side by side: the same bytes, offered before the clock starts.
  const offered = path => async size => (await fetch('bench://localhost/' + path + '?' + size, { method: 'POST', body: '{}' })).text();
  async function fetched(offerFn, read, size) {
    const times = [];
    for (let i = 0; i < REPEATS; i++) {
      const url = await offerFn(size);
      const t0 = performance.now();
      const buf = await read(url, size);
      times.push(performance.now() - t0);
      if (buf.byteLength !== size) throw new Error('got ' + buf.byteLength + ' of ' + size);
    }
    return median(times);
  }
  const one = async (url) => streamed(await fetch(url, { cache: 'no-store' }));
  const pieces = piece => (url, size) => ranged({ url, size, n: 4 }, piece);
  out.ours_whole = await fetched(offered('offer_ours'), one, BIG);
  out.soup_whole = await fetched(offered('offer'), one, BIG);
  out.soup_pieces = await fetched(offered('offer'), pieces(undefined), BIG);
  out.ours_pieces = await fetched(offered('offer_ours4'), pieces((u, i) => u + '/' + i), BIG);
  document.title = JSON.stringify(out);
})().catch(e => { document.title = JSON.stringify({ error: String(e) }); });
</script></body></html>)";
}

// Takes over the caller's reference to the stream and drops it once the response holds its own.
// Content-Length is set among the headers as well as on the response, because streamed() in the
// page sizes its buffer from that header.
void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const char* type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", type);
  soup_message_headers_replace(h, "Content-Length", std::to_string(length).c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The memory stream keeps its own reference to the bytes, so callers can release theirs right
// after this call.
void respond_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* type) {
  respond(request, g_memory_input_stream_new_from_bytes(bytes), gint64(g_bytes_get_size(bytes)), type);
}

// Serves the page's requests on the bench scheme, by path. The transfer paths carry the data
// itself, while the offer paths answer with a URL that the page then fetches over loopback.
void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto q = uri.find('?');
  // "/memory?262144" gives 262,144 bytes; without a query the full size is used.
  std::size_t size = q == std::string::npos ? g_big : std::strtoull(uri.c_str() + q + 1, nullptr, 10);
  // A slice, not a copy, so preparing it costs next to nothing at any size. The minimum keeps it
  // inside g_payload, as g_bytes_new_from_bytes demands.
  GBytes* payload = g_bytes_new_from_bytes(g_payload, 0, std::min(size, g_big));
  if (path == "/echo") {
    // A fixed tiny answer, so the small-call figure shows the cost of the round trip. The 9 bytes
    // are the word with its two quotes, which makes it a JSON string.
    GBytes* b = g_bytes_new_static("\"unknown\"", 9);
    respond_bytes(request, b, "application/json");
    g_bytes_unref(b);
  } else if (path == "/memory") {
    respond_bytes(request, payload, "application/octet-stream");
  } else if (path == "/chunks") {
    // Each request needs a new stream, because the read offset lives in the stream object.
    respond(request, G_INPUT_STREAM(g_object_new(chunk_stream_get_type(), nullptr)), gint64(g_big),
            "application/octet-stream");
  } else if (path == "/offer_ours" || path == "/offer_ours4") {
    gsize n = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(payload, &n));
    // This offer wants a vector, so the payload is copied here. The page starts its clock after it
    // has the URL, which leaves the copy out of the timing. With 4 pieces the page fetches the URL
    // followed by /0 to /3.
    std::string url = g_ours->offer(std::vector<std::uint8_t>(bytes, bytes + n), path == "/offer_ours4" ? 4 : 1);
    GBytes* b = g_bytes_new(url.data(), url.size());
    respond_bytes(request, b, "text/plain");
    g_bytes_unref(b);
  } else if (path == "/offer") {
    std::string url = g_loopback->offer(payload);
    GBytes* b = g_bytes_new(url.data(), url.size());
    respond_bytes(request, b, "text/plain");
    g_bytes_unref(b);
  } else {
    // Any other path, such as the "/" that main loads, gets the page.
    std::string text = page();
    GBytes* b = g_bytes_new(text.data(), text.size());
    respond_bytes(request, b, "text/html");
    g_bytes_unref(b);
  }
  g_bytes_unref(payload);
}

// The title doubles as the page's result channel: a change to something that does not begin with a
// brace is ignored, and the first JSON object is printed and ends the main loop, for an error as
// well as for results.
void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title || title[0] != '{') return;
  std::printf("%s\n", title);
  std::printf("{\"chunk_reads\":{");
  bool first = true;
  // Adds a second JSON line that maps each read size asked of the chunked stream to how often it
  // was asked, summed over the runs of both chunk measurements.
  for (auto [count, times] : g_read_sizes) {
    std::printf("%s\"%zu\":%d", first ? "" : ",", count, times);
    first = false;
  }
  std::printf("}}\n");
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) g_big = std::strtoull(argv[1], nullptr, 10) * 1024 * 1024;
  if (argc > 2) g_repeats = std::atoi(argv[2]);
  auto* data = static_cast<std::uint8_t*>(g_malloc(g_big));
  // 31 is odd, so the first term alone would repeat every 256 bytes; the shifted index varies the
  // pattern from one 8 KiB block to the next. Byte 0 is 7, and byte 8192 is 7 ^ 1 = 6.
  for (std::size_t i = 0; i < g_big; ++i) data[i] = std::uint8_t((i * 31 + 7) ^ (i >> 13));
  // Takes over the buffer without copying it; data must not be written or freed from here on.
  g_payload = g_bytes_new_take(data, g_big);
  // Started before the web view exists, so the endpoint is listening by the time the page asks for
  // an offer.
  Loopback loopback;
  g_loopback = &loopback;
  // Given the page's origin, the same one Loopback checks for.
  auto ours = framework::gtk::RawAnswers::start({"bench://localhost"});
  if (!ours) {
    std::fprintf(stderr, "raw-answer endpoint: %s\n", ours.error().c_str());
    return 1;
  }
  // The result in ours keeps ownership, so it has to stay in scope until the main loop has ended.
  g_ours = ours->get();

  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is set up on the context before the view is created from it and loads its first
  // address. The page then uses fetch for both its own scheme and the loopback endpoints.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Connected before the load starts, so no title change from the page is missed.
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_uri(view, "bench://localhost/");
  gtk_main();
  // Cleared while the objects still exist; the locals they point to are destroyed on return.
  g_loopback = nullptr;
  g_ours = nullptr;
  return 0;
}
