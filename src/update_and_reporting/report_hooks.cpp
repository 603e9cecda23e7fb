/*
 * Turns a raw error event into one that may be sent, or into nothing when it must not be reported.
 * before_send first runs the drop rules on the untouched event, then builds a fresh object key by
 * key, so a top-level key without a rule here does not get through. Messages, paths, URLs and
 * stack traces go through the scrubbers in report_scrub, while the helpers here handle the shape
 * of the event around them. The strict flag is passed down the whole way and takes out more, such
 * as messages, exception values and the request. No state is kept between calls.
 */
#include "update_and_reporting/internal/report_hooks.h"

#include <array>
#include <string_view>

#include "base/url.h"
#include "update_and_reporting/internal/report_scrub.h"

namespace update_and_reporting {
namespace {

using nlohmann::json;

// Source folders of the PDF object reader, the text extractor and its character maps, and their
// symbol scopes: panics inside them are the libraries' own and carry document content.
constexpr std::array<std::string_view, 3> kPdfFolderMarkers = {"qpdf-", "poppler-", "poppler-data-"};
constexpr std::array<std::string_view, 2> kPdfSymbolMarkers = {"poppler::", "QPDF::"};
constexpr std::string_view kPdfPanicText = "unhandled function type";
// An event whose message or one of whose exception values contains this text is dropped, whatever
// else it holds.
constexpr std::string_view kGtkStartFailure = "Failed to initialize gtk backend";

// Allow-list for contexts of type "device", compared by exact key. A field that is not listed,
// such as "name", is left out of the report, so a new field must be added here before it can
// arrive.
constexpr std::array<std::string_view, 44> kDeviceFields = {"type",
                                                            "family",
                                                            "model",
                                                            "model_id",
                                                            "arch",
                                                            "battery_level",
                                                            "orientation",
                                                            "manufacturer",
                                                            "brand",
                                                            "screen_resolution",
                                                            "screen_height_pixels",
                                                            "screen_width_pixels",
                                                            "screen_density",
                                                            "screen_dpi",
                                                            "online",
                                                            "charging",
                                                            "low_memory",
                                                            "simulator",
                                                            "memory_size",
                                                            "free_memory",
                                                            "usable_memory",
                                                            "storage_size",
                                                            "free_storage",
                                                            "external_storage_size",
                                                            "external_free_storage",
                                                            "boot_time",
                                                            "timezone",
                                                            "locale",
                                                            "processor_count",
                                                            "cpu_description",
                                                            "processor_frequency",
                                                            "device_type",
                                                            "battery_status",
                                                            "supports_vibration",
                                                            "supports_accelerometer",
                                                            "supports_gyroscope",
                                                            "supports_audio",
                                                            "supports_location_service",
                                                            "screen_height",
                                                            "screen_width",
                                                            "thermal_state",
                                                            "battery_temperature",
                                                            "language",
                                                            "device_unique_identifier"};

// Case-sensitive. An empty needle is found in every text, so an empty marker would drop each event
// that has a text to search.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Empty for a non-object, a missing key and a value that is not a string alike, so callers can
// pass unchecked JSON. An empty string still counts as present. Comparing the result with a
// literal is false when there is no text.
std::optional<std::string> text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "message" is a text or a record with "formatted" or "message".
std::optional<std::string> message_of(const json& event) {
  auto it = event.find("message");
  if (it == event.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // "formatted" wins when both are there: {"message": "%s failed", "formatted": "load failed"}
  // gives "load failed".
  if (auto f = text_at(*it, "formatted")) return f;
  return text_at(*it, "message");
}

// Lists of the event format come bare or as {"values": [...]}.
const json* values_of(const json& event, const char* key) {
  // The result points into `event`, so it is valid only while the event lives unchanged. Null
  // means missing or of another shape; an empty list is not null, and before_send then writes an
  // empty list.
  auto it = event.find(key);
  if (it == event.end()) return nullptr;
  if (it->is_array()) return &*it;
  if (it->is_object()) {
    auto v = it->find("values");
    if (v != it->end() && v->is_array()) return &*v;
  }
  return nullptr;
}

// Gives the scrubbed list the shape the original had, bare or wrapped. Of a wrapped original only
// "values" is carried over; other members beside it are left out.
json in_shape_of(const json& original, json values) {
  if (original.is_object()) return json{{"values", std::move(values)}};
  return values;
}

// Splits at both kinds of slash, so paths of any platform work. Empty pieces are kept: "/a\b"
// gives "", "a", "b", and an empty path gives one empty piece. The pieces are views into `path`,
// which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto cut = path.find_first_of("/\\", start);
    out.push_back(path.substr(start, cut == std::string_view::npos ? path.npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

// Looks at the raw event, because scrubbing removes the very texts and folder names these rules
// search for. One rule that holds is enough to drop the event.
bool dropped(const json& event, const std::optional<std::string>& panic_location) {
  const auto message = message_of(event);
  const json* exceptions = values_of(event, "exception");
  auto any_value_contains = [&](std::string_view text) {
    if (message && contains(*message, text)) return true;
    if (!exceptions) return false;
    for (const auto& e : *exceptions)
      if (auto v = text_at(e, "value"); v && contains(*v, text)) return true;
    return false;
  };
  if (any_value_contains(kGtkStartFailure)) return true;
  // The location counts only if an exception of this event was raised by a panic; otherwise it
  // says nothing about the event. Each path component must start with a marker, so
  // "/src/poppler-24/a.cc" is dropped through "poppler-24", while a folder "my-poppler-24" is not
  // a match.
  if (exceptions && panic_location) {
    bool panic = false;
    for (const auto& e : *exceptions)
      if (e.is_object() && e.contains("mechanism") && text_at(e["mechanism"], "type") == "panic") panic = true;
    if (panic)
      for (auto component : components(*panic_location))
        for (auto marker : kPdfFolderMarkers)
          if (component.starts_with(marker)) return true;
  }
  if (exceptions) {
    for (const auto& e : *exceptions) {
      if (!e.is_object() || !e.contains("stacktrace")) continue;
      // A missing "frames" becomes an empty list and a stacktrace that is no object becomes null;
      // the array check below skips the null. The contains() test above must stay first, since
      // operator[] on a const object needs an existing key.
      const auto& frames = e["stacktrace"].is_object() ? e["stacktrace"].value("frames", json::array()) : json();
      if (!frames.is_array()) continue;
      for (const auto& frame : frames) {
        // "symbol" is read only when the frame has no "function" text. The scope may stand
        // anywhere in the name, so a template argument such as "run<poppler::page>" matches too.
        auto name = text_at(frame, "function");
        if (!name) name = text_at(frame, "symbol");
        if (!name) continue;
        for (auto marker : kPdfSymbolMarkers)
          if (contains(*name, marker)) return true;
      }
    }
  }
  if (const json* crumbs = values_of(event, "breadcrumbs")) {
    // Walks from the end of the list and judges only the last crumb of category "panic"; the break
    // keeps earlier panics from dropping an unrelated event. The folder is searched as a substring
    // here, since the message is a sentence around the path.
    for (auto it = crumbs->rbegin(); it != crumbs->rend(); ++it) {
      if (text_at(*it, "category") != "panic") continue;
      if (auto m = text_at(*it, "message"))
        for (auto marker : kPdfFolderMarkers)
          if (contains(*m, marker)) return true;
      break;
    }
  }
  // This text counts without any sign of a panic or a library frame.
  return any_value_contains(kPdfPanicText);
}

// Frames name source files and images by path: those pass the path redaction as well.
void redact_frame_paths(json& trace) {
  // Changes the trace in place. "/home/u/app/main.rs" becomes "[path].rs", so the kind of file
  // stays readable.
  if (!trace.is_object()) return;
  auto frames = trace.find("frames");
  if (frames == trace.end() || !frames->is_array()) return;
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    for (const char* key : {"filename", "abs_path", "package", "module"})
      if (auto it = frame.find(key); it != frame.end() && it->is_string())
        *it = update_and_reporting::redact_paths(it->get<std::string>());
  }
}

// Works on the copy that content_free_stacktrace returns, so the caller's event keeps its trace.
json scrubbed_stacktrace(const json& trace, bool strict) {
  json out = update_and_reporting::content_free_stacktrace(trace, strict);
  redact_frame_paths(out);
  return out;
}

// Keys are redacted like values, because a map may be keyed by file. Two keys that shrink to the
// same token share one entry: "/home/u/a.js" and "/home/u/b.js" both become "[path].js", and the
// later one in key order stays. Numbers, booleans and null pass as they are.
json redacted_strings(const json& value) {
  if (value.is_string()) return update_and_reporting::redact_paths(value.get<std::string>());
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[update_and_reporting::redact_paths(it.key())] = redacted_strings(it.value());
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(redacted_strings(v));
    return out;
  }
  return value;
}

// A type that does not look like a code name, for instance one with a space, becomes "Error". An
// element that is no object also yields {"type": "Error"}, so the list keeps its length and order.
json scrubbed_exception(const json& e, bool strict) {
  json out = json::object();
  auto type = text_at(e, "type");
  auto code = type ? update_and_reporting::content_free_code_name(*type) : std::nullopt;
  out["type"] = code.value_or("Error");
  if (!strict)
    if (auto v = text_at(e, "value")) out["value"] = update_and_reporting::content_free_message(*v);
  for (const char* key : {"module", "thread_id"})
    if (e.contains(key)) out[key] = e[key];
  for (const char* key : {"stacktrace", "raw_stacktrace"})
    if (e.contains(key)) out[key] = scrubbed_stacktrace(e[key], strict);
  // Other mechanism fields, such as a description, are not copied.
  if (auto m = e.find("mechanism"); m != e.end() && m->is_object()) {
    json mechanism = json::object();
    for (const char* key : {"type", "handled", "synthetic", "meta"})
      if (m->contains(key)) mechanism[key] = (*m)[key];
    out["mechanism"] = std::move(mechanism);
  }
  return out;
}

// Accepts a few fixed words and, outside strict mode, a console tag. The string check must come
// first, as get_ref throws on any other JSON type.
bool plain_fingerprint_entry(const json& entry, bool strict) {
  if (!entry.is_string()) return false;
  const auto& s = entry.get_ref<const std::string&>();
  if (s == "error" || s == "console" || s == "warning" || s == "untagged" || s == "{{default}}" || s == "{{ default }}")
    return true;
  return !strict && update_and_reporting::is_console_tag(s);
}

json scrubbed_contexts(const json& contexts) {
  json out = json::object();
  if (!contexts.is_object()) return out;
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    // A context's own "type" decides and its key is the fallback, so {"gpu1": {"type": "gpu"}} is
    // kept under "gpu1" and {"os": {}} is kept by its key. Other types are left out.
    const auto type = text_at(it.value(), "type").value_or(it.key());
    if (type == "os" || type == "runtime" || type == "app" || type == "browser" || type == "gpu") {
      out[it.key()] = it.value();
    } else if (type == "device" && it.value().is_object()) {
      json device = json::object();
      for (auto field = it.value().begin(); field != it.value().end(); ++field)
        for (auto known : kDeviceFields)
          if (field.key() == known) device[field.key()] = field.value();
      out[it.key()] = std::move(device);
    }
  }
  return out;
}

}  // namespace

json before_breadcrumb(const json& breadcrumb, bool strict) {
  return update_and_reporting::content_free_breadcrumb(breadcrumb, strict);
}

// An empty result tells the caller to send nothing; that is also the answer for an event that is
// not an object.
std::optional<json> before_send(const json& event, bool strict, const std::optional<std::string>& panic_location) {
  if (!event.is_object() || dropped(event, panic_location)) return std::nullopt;
  json out = json::object();
  for (const char* key :
       {"event_id", "level", "timestamp", "logger", "platform", "release", "dist", "environment", "sdk"})
    if (event.contains(key)) out[key] = event[key];
  // These nest file names at varying depth, in keys as well as values, hence the recursive walk.
  for (const char* key : {"modules", "debug_meta"})
    if (event.contains(key)) out[key] = redacted_strings(event[key]);
  if (!strict) {
    // "logentry" is read only when the event has no usable "message". Its text ends up under
    // "message" in the output, and "logentry" itself is not copied.
    if (auto m = message_of(event)) {
      out["message"] = update_and_reporting::content_free_message(*m);
    } else if (event.contains("logentry")) {
      const auto& entry = event["logentry"];
      auto text = text_at(entry, "message");
      if (!text) text = text_at(entry, "formatted");
      if (text) out["message"] = update_and_reporting::content_free_message(*text);
    }
  }
  // One entry that is not plain replaces the whole list with the default marker, since a partly
  // kept list would group the event with others it does not belong to.
  if (auto f = event.find("fingerprint"); f != event.end() && f->is_array()) {
    bool plain = true;
    for (const auto& entry : *f) plain = plain && plain_fingerprint_entry(entry, strict);
    out["fingerprint"] = plain ? *f : json::array({"{{ default }}"});
  }
  if (auto u = event.find("user"); u != event.end() && u->is_object() && u->contains("id"))
    out["user"] = json{{"id", (*u)["id"]}};
  if (!strict)
    if (auto r = event.find("request"); r != event.end() && r->is_object()) {
      // Built from nothing, so headers, cookies and body stay behind. The URL is kept only if its
      // cleaned form still parses, so the request may end up as an empty object.
      json request = json::object();
      if (auto url = text_at(*r, "url"))
        if (auto cleaned = update_and_reporting::content_free_url(*url); base::Url::parse(cleaned))
          request["url"] = cleaned;
      if (auto method = text_at(*r, "method"); method && update_and_reporting::is_safe_method(*method))
        request["method"] = *method;
      out["request"] = std::move(request);
    }
  if (event.contains("contexts")) out["contexts"] = scrubbed_contexts(event["contexts"]);
  if (const json* crumbs = values_of(event, "breadcrumbs")) {
    json list = json::array();
    for (const auto& c : *crumbs) list.push_back(update_and_reporting::content_free_breadcrumb(c, strict));
    out["breadcrumbs"] = in_shape_of(event["breadcrumbs"], std::move(list));
  }
  if (const json* exceptions = values_of(event, "exception")) {
    json list = json::array();
    for (const auto& e : *exceptions) list.push_back(scrubbed_exception(e, strict));
    out["exception"] = in_shape_of(event["exception"], std::move(list));
  }
  if (event.contains("stacktrace")) out["stacktrace"] = scrubbed_stacktrace(event["stacktrace"], strict);
  if (const json* threads = values_of(event, "threads")) {
    json list = json::array();
    for (const auto& t : *threads) {
      // Starts from a copy, unlike scrubbed_exception: fields of a thread that are not treated
      // here are sent as they came. A field that must not leave has to be erased explicitly.
      json thread = t;
      if (thread.is_object()) {
        if (strict) thread.erase("name");
        for (const char* key : {"stacktrace", "raw_stacktrace"})
          if (thread.contains(key)) thread[key] = scrubbed_stacktrace(thread[key], strict);
      }
      list.push_back(std::move(thread));
    }
    out["threads"] = in_shape_of(event["threads"], std::move(list));
  }
  if (auto tags = event.find("tags"); tags != event.end() && tags->is_object()) {
    json kept = json::object();
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      // The continue matters: a console tag that fails the test, or any in strict mode, must not
      // fall through to the general rule below, which would keep it.
      if (it.key() == "console_tag") {
        if (!strict && it.value().is_string() && update_and_reporting::is_console_tag(it.value().get<std::string>()))
          kept[it.key()] = it.value();
        continue;
      }
      kept[it.key()] =
          it.value().is_string() ? json(update_and_reporting::redact_paths(it.value().get<std::string>())) : it.value();
    }
    out["tags"] = std::move(kept);
  }
  if (event.contains("extra")) {
    // An event with "extra" always gets the key back, as an empty object in strict mode or when
    // neither of the two known entries is there.
    json extra = json::object();
    if (!strict && event["extra"].is_object())
      for (const char* key : {"componentStack", "event.process"})
        if (auto it = event["extra"].find(key); it != event["extra"].end())
          extra[key] = it->is_string() ? json(update_and_reporting::redact_paths(it->get<std::string>())) : *it;
    out["extra"] = std::move(extra);
  }
  return out;
}

}  // namespace update_and_reporting
