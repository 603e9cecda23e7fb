#include "framework/gtk/raw_answers.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <future>

#include "base/panic_barrier.h"
#include "base/random.h"
#include "base/signal_stack.h"

namespace framework::gtk {
namespace {

GBytes* bytes_of(std::vector<std::uint8_t> data) {
  auto* v = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(
      v->data(), v->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, v);
}

struct Expiry {
  RawAnswers* owner;
  std::string token;
};

}  // namespace

base::Result<std::unique_ptr<RawAnswers>> RawAnswers::start(Options options) {
  std::unique_ptr<RawAnswers> self(new RawAnswers(std::move(options)));
  TRY(self->listen());
  return self;
}

base::Status RawAnswers::listen() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  auto listening = std::make_shared<std::promise<base::Status>>();
  auto ready = listening->get_future();
  thread_ = base::start_thread([this, listening] {
    base::guard_os_callback("raw-answers", [&] {
      g_main_context_push_thread_default(context_);
      server_ = soup_server_new(nullptr, nullptr);
      soup_server_add_handler(
          server_, nullptr,
          [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
            base::guard_os_callback("raw-answers", [&] { static_cast<RawAnswers*>(self)->serve(msg, path); });
          },
          this, nullptr);
      g_autoptr(GError) error = nullptr;
      // IPv4 loopback only: the page asks for 127.0.0.1, and nothing else on the network may connect.
      if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        listening->set_value(base::fail(std::string("cannot listen on 127.0.0.1: ") + error->message));
      } else {
        GSList* uris = soup_server_get_uris(server_);
        port_ = uris ? std::uint16_t(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        listening->set_value(base::Status{});
        g_main_loop_run(loop_);
      }
      g_object_unref(server_);
      server_ = nullptr;
      g_main_context_pop_thread_default(context_);
    });
  });
  auto status = ready.get();
  if (!status && thread_.joinable()) thread_.join();
  return status;
}

RawAnswers::~RawAnswers() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  offers_.with_lock([](auto& offers) {
    for (auto& [token, offer] : offers) {
      g_source_destroy(offer.timer);
      g_source_unref(offer.timer);
      g_bytes_unref(offer.bytes);
    }
  });
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

std::string RawAnswers::offer(std::vector<std::uint8_t> bytes, std::size_t parts) {
  std::string token = base::random_hex(16);
  GSource* timer = g_timeout_source_new(guint(options_.lifetime.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<Expiry*>(data);
        base::guard_os_callback("raw-answers", [&] { e->owner->expire(e->token); });
        return G_SOURCE_REMOVE;
      },
      new Expiry{this, token}, [](gpointer data) { delete static_cast<Expiry*>(data); });
  // Attached under the lock, so its expiry finds the offer in place.
  offers_.with_lock([&](auto& offers) {
    offers[token] = {bytes_of(std::move(bytes)), timer, std::clamp<std::size_t>(parts, 1, kMaxParts), 0};
    g_source_attach(timer, context_);
  });
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
}

std::size_t RawAnswers::waiting() const {
  return offers_.with_lock([](const auto& offers) { return offers.size(); });
}

void RawAnswers::expire(const std::string& token) {
  Offer gone;
  const bool found = offers_.with_lock([&](auto& offers) {
    auto it = offers.find(token);
    if (it == offers.end()) return false;
    gone = it->second;
    offers.erase(it);
    return true;
  });
  if (!found) return;
  g_source_unref(gone.timer);  // the source itself ends as its callback returns
  g_bytes_unref(gone.bytes);
}

void RawAnswers::serve(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  const char* origin = soup_message_headers_get_one(in, "Origin");
  if (std::strcmp(soup_server_message_get_method(msg), "GET") != 0) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  // Browsers always send the Origin of a cross-origin fetch and let no page forge it.
  if (!origin || origin != options_.origin) {
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    return;
  }
  // "/token" is the whole answer, "/token/i" its piece i.
  std::string_view wanted = path && path[0] == '/' ? std::string_view(path + 1) : std::string_view();
  std::optional<std::size_t> piece;
  if (const auto slash = wanted.find('/'); slash != std::string_view::npos) {
    std::size_t i = 0;
    const auto digits = wanted.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || i >= kMaxParts) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    piece = i;
    wanted = wanted.substr(0, slash);
  }
  Offer taken;
  GBytes* body_bytes = nullptr;
  offers_.with_lock([&](auto& offers) {
    auto it = offers.find(std::string(wanted));
    if (it != offers.end()) {
      Offer& o = it->second;
      if (!piece && o.served == 0) {
        body_bytes = g_bytes_ref(o.bytes);
        o.served = (1u << o.parts) - 1;
      } else if (piece && *piece < o.parts && !(o.served & (1u << *piece))) {
        const gsize size = g_bytes_get_size(o.bytes);
        const gsize step = (size + o.parts - 1) / o.parts;
        const gsize start = std::min<gsize>(size, *piece * step);
        body_bytes = g_bytes_new_from_bytes(o.bytes, start, std::min<gsize>(size - start, step));
        o.served |= 1u << *piece;
      }
      if (o.served == (1u << o.parts) - 1) {
        taken = o;
        offers.erase(it);
      }
    }
  });
  if (taken.bytes) {
    g_source_destroy(taken.timer);
    g_source_unref(taken.timer);
    g_bytes_unref(taken.bytes);
  }
  if (!body_bytes) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(out, "Access-Control-Allow-Origin", origin);
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
  soup_message_headers_set_content_type(out, "application/octet-stream", nullptr);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);  // each piece is freed once written
  soup_message_body_append_bytes(body, body_bytes);
  g_bytes_unref(body_bytes);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
}

}  // namespace framework::gtk
