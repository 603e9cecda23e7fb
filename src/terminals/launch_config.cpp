/*
 * Reads launch configurations in stages: comments are removed first, then trailing commas, then
 * the JSON parser runs, and each element of "configurations" is checked on its own. A command
 * given as text is split into words with a small subset of shell quoting, and syntax that would
 * need a real shell is refused. One bad configuration does not stop the others: it lands in the
 * invalid list with its reason, while an error in the file as a whole fails the parse. The set of
 * accepted names is carried from one configuration to the next to catch duplicates.
 */
#include "terminals/launch_config.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "framework/json_fields.h"

namespace terminals {

namespace {

using nlohmann::json;

constexpr std::string_view kMissingName = "missing \"name\"";
constexpr std::string_view kShortLine = "\"name\" must be one short line";
constexpr std::string_view kCommandType = "\"command\" must be a string or an array";
constexpr std::string_view kMissingCommand = "missing \"command\"";
constexpr std::string_view kArgsType = "\"runtimeArgs\" must be an array";
constexpr std::string_view kOperator =
    "\"command\" is not run through a shell, so operators, variables, globs and substitutions do not work. Give "
    "one program and its arguments, or move the logic into a package.json script and run that.";
constexpr std::string_view kUnclosedDouble = "unclosed \" in \"command\"";
constexpr std::string_view kUnclosedSingle = "unclosed ' in \"command\"";
constexpr std::string_view kEmptyCommand = "the command is empty";
constexpr std::string_view kNulCommand = "the command contains a NUL character";
constexpr std::string_view kCwdType = "\"cwd\" must be a string";
constexpr std::string_view kNulCwd = "\"cwd\" contains a NUL character";
constexpr std::string_view kPort = "\"port\" must be a number between 1 and 65535";
constexpr std::string_view kEnvType = "\"env\" must be an object";
constexpr std::string_view kEnvPort = "\"env\" may not set PORT; use \"port\", the app passes it as PORT";
constexpr std::string_view kDuplicate = "the name is used by an earlier entry";
constexpr std::size_t kMaxNameChars = 100;

std::string strings_only(std::string_view key) { return "\"" + std::string(key) + "\" may only contain strings"; }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The first character may not be a digit, so "_A1" passes while "1A" and the empty name do not.
bool valid_env_name(std::string_view name) {
  if (name.empty() || !(base::ascii_is_alpha(name[0]) || name[0] == '_')) return false;
  return base::ascii_all(name, base::ascii_is_alnum, "_");
}

// Compares whole words only, so "a>b" is no operator here. split_command already refuses these
// characters when they stand bare, so what this catches in a text command was quoted or escaped,
// such as "&&" in double quotes.
bool is_operator_word(std::string_view w) {
  for (std::string_view op : {"|", ";", "&", ">", "<", "&&", "||", ">>", "2>", "2>&1"}) {
    if (w == op) return true;
  }
  return false;
}

// The whitespace test of the next scalar at `at` (an invalid byte is not white space).
std::size_t white_space_length(std::string_view text, std::size_t at) {
  auto step = base::decode_utf8_step(text, at);
  return step.scalar && base::is_unicode_white_space(*step.scalar) ? step.length : 0;
}

// Holds one of two outcomes: with reason set the configuration was refused and entry means
// nothing; without it entry is complete. A refusal lacks a name only when the configuration gave
// no usable one.
struct Parsed {
  std::optional<std::string> name;
  std::optional<std::string> reason;
  LaunchEntry entry;
};

Parsed refuse(std::optional<std::string> name, std::string_view reason) {
  Parsed p;
  p.name = std::move(name);
  p.reason = std::string(reason);
  return p;
}

// One element that is not a string fails the whole array. An empty array succeeds with no words,
// which the caller refuses for "command" and accepts for "runtimeArgs".
base::Result<std::vector<std::string>> string_elements(const json& array, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : array) {
    if (!v.is_string()) return base::fail(strings_only(key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Parsed parse_configuration(const json& config) {
  if (!config.is_object()) return refuse(std::nullopt, kMissingName);
  auto name_it = config.find("name");
  if (name_it == config.end() || !name_it->is_string()) return refuse(std::nullopt, kMissingName);
  std::string name(base::trim_unicode_white_space(name_it->get_ref<const std::string&>()));
  if (name.empty()) return refuse(std::nullopt, kMissingName);
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // The name is already trimmed, so this finds line breaks inside it. The limit counts Unicode
  // scalars, not bytes, so 100 two-byte letters still fit.
  if (name.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos ||
      base::utf8_scalar_count(name) > kMaxNameChars)
    return refuse(name, kShortLine);

  std::vector<std::string> words;
  bool text_form = false;
  // "command" wins whenever the key is present, even as null, which is then refused for its type.
  // "runtimeExecutable" is looked at only when the key is absent, and it is taken as one program
  // name without splitting, so spaces inside it survive.
  if (auto cmd = config.find("command"); cmd != config.end()) {
    if (cmd->is_string()) {
      auto split = split_command(cmd->get_ref<const std::string&>());
      if (!split) return refuse(name, split.error());
      words = std::move(*split);
      text_form = true;
    } else if (cmd->is_array()) {
      auto elements = string_elements(*cmd, "command");
      if (!elements) return refuse(name, elements.error());
      words = std::move(*elements);
    } else {
      return refuse(name, kCommandType);
    }
  } else {
    auto exe = config.find("runtimeExecutable");
    if (exe == config.end() || !exe->is_string()) return refuse(name, kMissingCommand);
    words.emplace_back(base::trim_unicode_white_space(exe->get_ref<const std::string&>()));
    if (auto args = config.find("runtimeArgs"); args != config.end() && !args->is_null()) {
      if (!args->is_array()) return refuse(name, kArgsType);
      auto elements = string_elements(*args, "runtimeArgs");
      if (!elements) return refuse(name, elements.error());
      words.insert(words.end(), elements->begin(), elements->end());
    }
  }
  // Applies to the text form alone. In an array the words are already separate, so "&&" there is
  // an ordinary argument passed on literally.
  if (text_form && std::any_of(words.begin(), words.end(), is_operator_word)) return refuse(name, kOperator);
  if (words.empty() || base::trim_unicode_white_space(words.front()).empty()) return refuse(name, kEmptyCommand);
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return has_nul(w); }))
    return refuse(name, kNulCommand);

  Parsed out;
  out.name = name;
  if (auto cwd = config.find("cwd"); cwd != config.end() && !cwd->is_null()) {
    if (!cwd->is_string()) return refuse(name, kCwdType);
    std::string_view trimmed = base::trim_unicode_white_space(cwd->get_ref<const std::string&>());
    // A blank value or "." leaves cwd unset, the same as leaving the key out.
    if (!trimmed.empty() && trimmed != ".") {
      if (has_nul(trimmed)) return refuse(name, kNulCwd);
      out.entry.cwd = std::string(trimmed);
    }
  }
  if (auto port = config.find("port"); port != config.end() && !port->is_null()) {
    bool ok = false;
    // The parser stores integers without a minus sign as unsigned, so -1, 3000.0 and the string
    // "3000" all leave ok false. The range is tested before the cast to 16 bits; otherwise 65536
    // would wrap to 0.
    if (port->is_number_unsigned()) {
      auto v = port->get<std::uint64_t>();
      ok = v >= 1 && v <= 65535;
      if (ok) out.entry.port = std::uint16_t(v);
    }
    if (!ok) return refuse(name, kPort);
  }
  if (auto env = config.find("env"); env != config.end() && !env->is_null()) {
    if (!env->is_object()) return refuse(name, kEnvType);
    for (auto it = env->begin(); it != env->end(); ++it) {  // the parsed object is sorted by name
      const std::string& key = it.key();
      if (!valid_env_name(key)) return refuse(name, "\"env\" has an invalid variable name: " + key);
      // The comparison ignores ASCII case, so "Port" is refused as well as "PORT".
      if (base::ascii_lower(key) == "port") return refuse(name, kEnvPort);
      std::string value;
      if (it->is_string()) {
        value = it->get<std::string>();
      } else if (it->is_number() || it->is_boolean()) {
        // Numbers and booleans become their JSON text: 3000 gives "3000" and true gives "true".
        // Null, arrays and objects are refused below.
        value = it->dump();
      } else {
        return refuse(name, "\"env\"." + key + " must be a string");
      }
      if (has_nul(value)) return refuse(name, "\"env\"." + key + " contains a NUL character");
      out.entry.env.emplace_back(key, std::move(value));
    }
  }
  // The name is moved only here, after the last check, because every refusal above still needs it.
  out.entry.name = std::move(name);
  out.entry.command = std::move(words);
  return out;
}

}  // namespace

namespace {

// Copies the text; JSON strings (with their escapes) go over unchanged, and each byte outside
// them is handed to `outside`, which appends what it keeps and returns the index it stopped at.
template <class F>
std::string outside_strings(std::string_view text, F&& outside) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string and text after
      // it, such as // in a URL, is not taken for a comment.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else {
      // The returned index is the last one consumed, and the loop's increment steps past it. A
      // return of text.size() therefore ends the loop.
      i = outside(out, i);
    }
  }
  return out;
}

}  // namespace

std::string strip_comments(std::string_view text) {
  return outside_strings(text, [&](std::string& out, std::size_t i) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (text[i] == '/' && next == '/') {
      auto nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) return text.size();
      // The line break is put back because the search stops on it and the loop then skips it; this
      // keeps the following text on its own line.
      out += '\n';
      return nl;
    }
    if (text[i] == '/' && next == '*') {
      auto end = text.find("*/", i + 2);
      return end == std::string_view::npos ? text.size() : end + 1;
    }
    out += text[i];
    return i;
  });
}

std::string strip_trailing_commas(std::string_view text) {
  return outside_strings(text, [&](std::string& out, std::size_t i) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        std::size_t len = white_space_length(text, j);
        if (len == 0) break;
        j += len;
      }
      // Returning without appending drops the comma. Only one directly before the bracket goes:
      // "[1,,]" becomes "[1,]", which the parser still rejects.
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) return i;
    }
    out += text[i];
    return i;
  });
}

base::Result<std::vector<std::string>> split_command(std::string_view text) {
  enum class Quote { None, Double, Single };
  std::vector<std::string> words;
  std::string word;
  bool has_word = false;
  Quote quote = Quote::None;
  for (std::size_t i = 0; i < text.size();) {
    auto step = base::decode_utf8_step(text, i);
    // A zero length would stall the loop, so the rest of the text is then taken as one piece.
    // Undecodable bytes are compared as U+FFFD, which matches no special character, but are copied
    // to the word unchanged.
    const std::size_t len = step.length == 0 ? text.size() - i : step.length;
    const std::string_view raw = text.substr(i, len);
    const char32_t ch = step.scalar.value_or(0xFFFD);
    i += len;
    if (quote == Quote::Single) {
      if (ch == '\'') {
        quote = Quote::None;
      } else {
        word += raw;
      }
      continue;
    }
    // Inside double quotes a backslash escapes only a quote or another backslash and otherwise
    // stays in the word. "\$" is therefore still refused; a literal dollar sign needs single
    // quotes or a backslash outside quotes.
    if (quote == Quote::Double) {
      if (ch == '"') {
        quote = Quote::None;
      } else if (ch == '$' || ch == '`') {
        return base::fail(std::string(kOperator));
      } else if (ch == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
        word += text[i++];
      } else {
        word += raw;
      }
      continue;
    }
    if (base::is_unicode_white_space(ch)) {
      if (has_word) words.push_back(std::move(word));
      word.clear();
      has_word = false;
      continue;
    }
    // Set before the quote is handled so that an empty pair of quotes still counts as a word: a ""
    // b gives three words. Quotes do not end a word either, so a"b c"d gives the single word ab
    // cd.
    has_word = true;
    switch (ch) {
      case '"': quote = Quote::Double; break;
      case '\'': quote = Quote::Single; break;
      case '\\':
        if (i < text.size()) {
          // The whole next character is taken literally, multi-byte ones included, so an escaped
          // space joins two parts into one word. A backslash at the very end stands for itself.
          auto next = base::decode_utf8_step(text, i);
          const std::size_t next_len = next.length == 0 ? text.size() - i : next.length;
          word += text.substr(i, next_len);
          i += next_len;
        } else {
          word += '\\';
        }
        break;
      case '$':
      case '`':
      case '&':
      case '(':
      case ')':
      case '*':
      case ';':
      case '<':
      case '>':
      case '?':
      case '~':
      case '|': return base::fail(std::string(kOperator));
      default: word += raw;
    }
  }
  if (quote == Quote::Double) return base::fail(std::string(kUnclosedDouble));
  if (quote == Quote::Single) return base::fail(std::string(kUnclosedSingle));
  if (has_word) words.push_back(std::move(word));
  return words;
}

base::Result<LaunchFile> parse_launch_file(std::string_view text) {
  // The JSON reader would skip a byte-order mark, which the file may not start with.
  if (text.starts_with("\xEF\xBB\xBF"))
    return base::fail("not valid JSON (parse error at line 1, column 1: a byte-order mark is not allowed)");
  const std::string cleaned = strip_trailing_commas(strip_comments(text));
  json doc;
  try {
    doc = json::parse(cleaned);
  } catch (const json::exception& e) {  // a parse error, or a number beyond a double's range
    return base::fail("not valid JSON (" + framework::json_fields::exception_text(e) + ")");
  }
  if (!doc.is_object() || !doc.contains("configurations") || !doc["configurations"].is_array())
    return base::fail("missing the \"configurations\" array");
  LaunchFile file;
  std::set<std::string> seen;
  for (const auto& config : doc["configurations"]) {
    Parsed p = parse_configuration(config);
    // Names are compared without ASCII case, so "Web" then "web" refuses the second. A refused
    // configuration never reaches the insert, so its name stays free for a later valid one.
    if (!p.reason && !seen.insert(base::ascii_lower(p.entry.name)).second) p = refuse(p.entry.name, kDuplicate);
    if (p.reason) {
      file.invalid.push_back({std::move(p.name), std::move(*p.reason)});
    } else {
      file.entries.push_back(std::move(p.entry));
    }
  }
  return file;
}

}  // namespace terminals
