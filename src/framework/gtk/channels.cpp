/*
 * Sends messages from producers to a page's channels and keeps them away from any page that later
 * takes its place. A sink first books a message in the page's queues, then delivery moves to the
 * main thread, where the view is looked up by its label. JSON travels inside the script run in the
 * page; bytes wait in pending_bytes_ under a sequence number, and the script only tells the page
 * which number to fetch. When a new page commits or the view is destroyed, the old live flag turns
 * false and a fresh one replaces it, while the queues object stays.
 */
#include "framework/gtk/internal/channels.h"

#include "base/panic_barrier.h"
#include "framework/gtk/internal/our_page.h"

namespace framework::gtk::internal {
namespace {

// Keeps the live flag of the page it was made for, so after a navigation it stays dead even though
// the same label shows a new page. It refers to Channels without owning it, so Channels must
// outlive it.
class ChannelOut final : public ChannelSink {
 public:
  ChannelOut(Channels& channels, std::string webview, std::shared_ptr<ChannelQueues> queues, Channels::PageLive live)
      : channels_(channels), webview_(std::move(webview)), queues_(std::move(queues)), live_(std::move(live)) {}
  ChannelRoom send_json(std::uint32_t id, std::string json_text) override {
    if (!*live_) return ChannelRoom::Gone;
    // Size is read before the text is moved away on the next line. The mark in `sent` is settled
    // later through taken().
    auto sent = queues_->add(id, json_text.size());
    channels_.send_json(webview_, live_, id, std::move(json_text), sent);
    return sent.room;
  }
  ChannelRoom send_bytes(std::uint32_t id, std::vector<std::uint8_t> bytes) override {
    if (!*live_) return ChannelRoom::Gone;
    auto sent = queues_->add(id, bytes.size());
    channels_.queue_bytes(webview_, live_, id, std::move(bytes), sent);
    return sent.room;
  }
  void when_ready(std::uint32_t id, std::function<void()> resume) override {
    // With the page gone the producer resumes at once, inside this call, and its next send answers
    // Gone.
    if (!*live_) return resume();
    queues_->when_ready(id, std::move(resume));
  }

 private:
  Channels& channels_;
  std::string webview_;
  std::shared_ptr<ChannelQueues> queues_;
  Channels::PageLive live_;
};

// Closes the call that the callers leave open: mark 7 with a report wanted gives `7,true);`.
std::string mark_arguments(ChannelQueues::Sent sent) {
  return std::to_string(sent.mark) + (sent.report ? ",true);" : ",false);");
}

}  // namespace

// Handed to a signal handler as its data; the two handlers of a view have one apiece, so freeing
// one leaves the other intact.
struct Channels::PageWatch {
  Channels* channels;
  std::string webview_label;
  void gone(WebKitWebView* view) {
    base::guard_os_callback("webview-event", [&] { channels->page_gone(view, webview_label); });
  }
};

std::shared_ptr<ChannelSink> Channels::sink(std::string_view webview_label) {
  std::string label(webview_label);
  std::shared_ptr<ChannelQueues> q;
  PageLive live;
  {
    // Queues and flag are read under one lock, so page_gone cannot swap the flag between the two
    // reads.
    std::lock_guard lock(queues_mutex_);
    Page& p = page(label);
    q = p.queues;
    live = p.live;
  }
  return std::make_shared<ChannelOut>(*this, std::move(label), std::move(q), std::move(live));
}

// Makes the entry on first use. The caller must hold queues_mutex_.
Channels::Page& Channels::page(const std::string& webview_label) {
  Page& p = pages_[webview_label];
  if (!p.queues) p.queues = std::make_shared<ChannelQueues>();
  if (!p.live) p.live = std::make_shared<std::atomic<bool>>(true);
  return p;
}

std::shared_ptr<ChannelQueues> Channels::queues(const std::string& webview_label) {
  std::lock_guard lock(queues_mutex_);
  return page(webview_label).queues;
}

// Hands the bytes out once, and only to the view they were queued for; a second fetch finds
// nothing. No lock guards pending_bytes_, so call it on the main thread, where the other users
// touch it.
std::optional<std::vector<std::uint8_t>> Channels::take_bytes(WebKitWebView* view, std::uint64_t seq) {
  auto it = pending_bytes_.find(seq);
  if (it == pending_bytes_.end() || it->second.first != view) return std::nullopt;
  auto bytes = std::move(it->second.second);
  pending_bytes_.erase(it);
  return bytes;
}

void Channels::taken(const std::string& webview_label, std::uint32_t channel, std::uint64_t mark) {
  queues(webview_label)->taken(channel, mark);
}

// A message whose page has gone counts as taken. The page reports the marks it is asked to once
// it has taken the message.
void Channels::queue_bytes(std::string webview_label, PageLive live, std::uint32_t channel,
                           std::vector<std::uint8_t> bytes, ChannelQueues::Sent sent) {
  main_.run([this, webview_label = std::move(webview_label), live = std::move(live), channel, bytes = std::move(bytes),
             sent]() mutable {
    WebKitWebView* view = *live ? channel_view(webview_label) : nullptr;
    if (!view) {
      *live = false;
      return taken(webview_label, channel, sent.mark);
    }
    std::uint64_t seq = next_seq_++;
    // Stored before the script runs, because the page may ask for this number as soon as it is
    // told.
    pending_bytes_[seq] = {view, std::move(bytes)};
    evaluate_in_our_page(view, "window.__ambrelInternal && window.__ambrelInternal.channelBytes(" +
                                   std::to_string(channel) + "," + std::to_string(seq) + "," + mark_arguments(sent));
  });
}

void Channels::send_json(const std::string& webview_label, PageLive live, std::uint32_t channel, std::string json_text,
                         ChannelQueues::Sent sent) {
  // The JSON is pasted in as a JavaScript expression, so it must be complete and valid: channel 3
  // with `{"a":1}` and mark 7 ends in `channel(3,{"a":1},7,false);`.
  std::string script = "window.__ambrelInternal && window.__ambrelInternal.channel(" + std::to_string(channel) + "," +
                       json_text + "," + mark_arguments(sent);
  main_.run([this, webview_label, live = std::move(live), channel, sent, script = std::move(script)] {
    WebKitWebView* view = *live ? channel_view(webview_label) : nullptr;
    if (!view) {
      *live = false;
      return taken(webview_label, channel, sent.mark);
    }
    evaluate_in_our_page(view, script);
  });
}

WebKitWebView* Channels::channel_view(const std::string& webview_label) {
  WebKitWebView* view = web_view_of_(webview_label);
  if (!view || !shows_our_origin(view)) return nullptr;
  watch_page(view, webview_label);
  return view;
}

void Channels::watch_page(WebKitWebView* view, const std::string& webview_label) {
  // The mark stays on the view across navigations, so repeated sends do not connect the handlers
  // again.
  if (g_object_get_data(G_OBJECT(view), "ambrel-channel-watch")) return;
  g_object_set_data(G_OBJECT(view), "ambrel-channel-watch", GINT_TO_POINTER(1));
  auto on_load = +[](WebKitWebView* v, WebKitLoadEvent event, PageWatch* w) {
    if (event == WEBKIT_LOAD_COMMITTED) w->gone(v);
  };
  auto on_destroy = +[](WebKitWebView* v, PageWatch* w) { w->gone(v); };
  GClosureNotify free_watch = [](gpointer w, GClosure*) { delete static_cast<PageWatch*>(w); };
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load), new PageWatch{this, webview_label}, free_watch,
                        GConnectFlags(0));
  g_signal_connect_data(view, "destroy", G_CALLBACK(on_destroy), new PageWatch{this, webview_label}, free_watch,
                        GConnectFlags(0));
}

// Another page (or none) in the view: its unfetched bytes go, its sinks answer Gone from now on,
// and producers waiting on it go on (to find it gone).
void Channels::page_gone(WebKitWebView* view, const std::string& webview_label) {
  std::erase_if(pending_bytes_, [view](const auto& entry) { return entry.second.first == view; });
  std::shared_ptr<ChannelQueues> q;
  {
    std::lock_guard lock(queues_mutex_);
    Page& p = page(webview_label);
    *p.live = false;
    // Old sinks keep the flag just set to false; sinks made from here on get this one.
    p.live = std::make_shared<std::atomic<bool>>(true);
    q = p.queues;
  }
  // Runs after the lock is released, since a resumed producer may call sink() or queues(), which
  // take it.
  q->forget_all();
}

}  // namespace framework::gtk::internal
