#pragma once
// Channel messages to our pages. JSON messages go into the page as a script call; binary ones
// wait here until the page fetches them over the ipc scheme. Each web view's page has its
// queues, which tell a producer when the page has taken enough to send more; when the page
// goes (another page commits, or the view is destroyed) its unfetched bytes go, every
// waiting producer goes on, and the sinks made for that page answer ChannelRoom::Gone.
// A page is watched from its first call, so that it cannot go unnoticed before its first message.
//
// Thread-safety: `sink` may be called from any thread, and the sinks it makes as well; the
// rest runs on the main thread. The channels outlive every sink's use (the back end's run).

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/channel.h"
#include "framework/gtk/internal/main_thread.h"

namespace framework::gtk::internal {

// The web view a label names; nullptr when there is none. Main thread.
using WebViewOf = std::function<WebKitWebView*(const std::string& webview_label)>;

class Channels {
 public:
  Channels(MainThread& main, WebViewOf web_view_of) : main_(main), web_view_of_(std::move(web_view_of)) {}

  std::shared_ptr<ChannelSink> sink(std::string_view webview_label);
  // A call came from our page in `view`: its channels end when that page goes. Main thread.
  void watch_page(WebKitWebView* view, const std::string& webview_label);

  // The bytes waiting under `seq` for `view`, handed over once; nothing for another view.
  std::optional<std::vector<std::uint8_t>> take_bytes(WebKitWebView* view, std::uint64_t seq);
  // Our page in the view has taken the channel's messages up to `mark`.
  void taken(const std::string& webview_label, std::uint32_t channel, std::uint64_t mark);

  // True while the page a sink was made for is shown; set false once, when it goes.
  using PageLive = std::shared_ptr<std::atomic<bool>>;
  void send_json(const std::string& webview_label, PageLive live, std::uint32_t channel, std::string json_text,
                 ChannelQueues::Sent sent);
  void queue_bytes(std::string webview_label, PageLive live, std::uint32_t channel, std::vector<std::uint8_t> bytes,
                   ChannelQueues::Sent sent);

 private:
  struct PageWatch;
  struct Page {
    std::shared_ptr<ChannelQueues> queues;  // made on first use and kept, since sinks hold them
    PageLive live;                          // the page shown now; replaced when it goes
  };
  Page& page(const std::string& webview_label);  // under queues_mutex_
  std::shared_ptr<ChannelQueues> queues(const std::string& webview_label);
  // The web view a message goes to: showing our page, and watched so that its channels are
  // forgotten when that page goes.
  WebKitWebView* channel_view(const std::string& webview_label);
  void page_gone(WebKitWebView* view, const std::string& webview_label);

  MainThread& main_;
  WebViewOf web_view_of_;
  // Main thread only.
  std::map<std::uint64_t, std::pair<WebKitWebView*, std::vector<std::uint8_t>>> pending_bytes_;
  std::uint64_t next_seq_ = 1;
  std::mutex queues_mutex_;  // guards pages_
  std::map<std::string, Page> pages_;
};

}  // namespace framework::gtk::internal
