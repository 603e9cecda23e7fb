// Find-and-replace on the content model. Matching is exact and on bytes: no case, blank or quote
// folding, occurrences counted left to right without overlap, the replacement never searched again.
#include "documents/find_replace.h"

#include <fmt/format.h>

#include <algorithm>

namespace documents {
namespace {

using documents::DocumentKind;
using documents::DocumentTextEdit;

// How many blocks a reader shows at most; a truncated content was cut there.

std::uint64_t count_in(std::string_view text, std::string_view find) {
  std::uint64_t n = 0;
  // Continues after the whole match, so "aa" occurs once in "aaa". `find` must not be empty, or
  // the search would never move on; edit_document_blocks refuses that beforehand.
  for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++n;
  return n;
}

// The first `limit` occurrences replaced, left to right; gives how many were.
std::uint64_t replace_first(std::string& text, std::string_view find, std::string_view replace, std::uint64_t limit) {
  // The result grows in a separate string while the search stays on the old text. Replacing "a" by
  // "aa" in "aba" therefore gives "aabaa" and ends.
  std::string out;
  std::uint64_t done = 0;
  std::size_t from = 0;
  for (std::size_t at = text.find(find); at != std::string::npos && done < limit; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out.append(replace);
    from = at + find.size();
    ++done;
  }
  // Without a match the text is left exactly as it was.
  if (done == 0) return 0;
  out.append(text, from);
  text = std::move(out);
  return done;
}

// Why a passage was found in no editable block, the first reason that applies.
std::string explain_miss(std::string_view find, const DocumentContent& content,
                         std::span<const ContentBlock* const> selected, std::span<const std::string> working,
                         std::span<const std::string_view> outside) {
  const std::string_view kind = documents::kind_name(content.kind);
  // `outside` is empty for anything but a docx, so this reason arises only there.
  if (std::ranges::any_of(outside, [&](std::string_view text) { return text.find(find) != std::string_view::npos; }))
    return fmt::format(
        "'{}' steht nur außerhalb des Textkörpers (Kopfzeile, Fußzeile, Fußnote oder Kommentar). Solche Stellen werden "
        "hier nicht ersetzt, damit eine Ersetzung im Text nicht den Briefkopf mitverändert.",
        find);
  for (std::size_t i = 0; i < selected.size(); ++i)
    if (!selected[i]->editable && working[i].find(find) != std::string::npos)
      return fmt::format(
          "'{}' steht an einer Stelle, die sich nicht formatierungserhaltend ändern lässt. Lies die Datei und schreibe "
          "sie mit createDocument (kind: \"{}\", overwrite: true) neu.",
          find, kind);
  // Joined without a separator, so "Hel" and "lo" in neighbouring blocks match "Hello". Matches
  // inside one block were ruled out before, in the editable blocks by the caller and in the others
  // by the loop above, so a hit here must cross a border.
  std::string joined;
  for (const std::string& text : working) joined += text;
  if (joined.find(find) != std::string::npos)
    return fmt::format(
        "'{}' verteilt sich über mehrere Textabschnitte und lässt sich nicht am Stück ersetzen. Ersetze die Abschnitte "
        "einzeln oder schreibe die Datei mit createDocument (kind: \"{}\", overwrite: true) neu.",
        find, kind);
  if (content.truncated)
    return fmt::format(
        "Diese Datei ist zu groß, um sie vollständig zu durchsuchen (Maximum {} Textabschnitte). '{}' kommt im "
        "gelesenen Teil nicht vor, weiter hinten kann der Text trotzdem stehen. Lies die Datei und schreibe sie mit "
        "createDocument (kind: \"{}\", overwrite: true) neu.",
        kMaxContentBlocks, find, kind);
  return fmt::format("'{}' kommt in der Datei nicht vor.", find);
}

}  // namespace

// Blocks that are not editable are included too, because explain_miss has to find passages in
// them. The pointers lead into `groups`, which must outlive the result.
std::vector<const ContentBlock*> searchable_blocks(std::span<const ContentGroup> groups, DocumentKind kind) {
  std::vector<const ContentBlock*> out;
  for (const ContentGroup& group : groups) {
    if (kind == DocumentKind::docx && group.label) continue;
    for (const ContentBlock& block : group.blocks) out.push_back(&block);
  }
  return out;
}

// The counterpart of searchable_blocks: for a docx it gathers exactly the groups that one skips.
std::vector<std::string_view> outside_body_texts(std::span<const ContentGroup> groups, DocumentKind kind) {
  std::vector<std::string_view> out;
  if (kind != DocumentKind::docx) return out;
  for (const ContentGroup& group : groups)
    if (group.label)
      for (const ContentBlock& block : group.blocks) out.emplace_back(block.text);
  return out;
}

// Copies the texts, so edits never touch the content as read. Index i here belongs to selected[i],
// and the functions around it rely on that pairing.
std::vector<std::string> working_texts(std::span<const ContentBlock* const> selected) {
  std::vector<std::string> out;
  out.reserve(selected.size());
  for (const ContentBlock* block : selected) out.push_back(block->text);
  return out;
}

std::vector<ContentBlockEdit> changed_blocks(std::span<const ContentBlock* const> selected,
                                             std::span<const std::string> working) {
  std::vector<ContentBlockEdit> out;
  for (std::size_t i = 0; i < selected.size() && i < working.size(); ++i)
    if (working[i] != selected[i]->text) out.push_back({selected[i]->id, working[i]});
  return out;
}

// Edits run in the given order on shared working texts, so each sees the results of those before
// it: "A" to "B" followed by "B" to "C" turns "A" into "C". An error drops the whole plan,
// including the edits already worked out.
base::Result<TextEditPlan> plan_text_edits(const DocumentContent& content, std::span<const DocumentTextEdit> edits) {
  const std::vector<const ContentBlock*> selected = searchable_blocks(content.groups, content.kind);
  const std::vector<std::string_view> outside = outside_body_texts(content.groups, content.kind);
  if (selected.empty())
    return base::fail(
        fmt::format("In dieser {}-Datei gibt es keinen bearbeitbaren Text.", documents::kind_name(content.kind)));
  std::vector<std::string> working = working_texts(selected);
  TextEditPlan plan;
  for (const DocumentTextEdit& edit : edits) {
    // Counts over all editable blocks before replacing anything, since the uniqueness rule applies
    // to the document and not to a single block.
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < selected.size(); ++i)
      if (selected[i]->editable) count += count_in(working[i], edit.find);
    if (count == 0) return base::fail(explain_miss(edit.find, content, selected, working, outside));
    if (count > 1 && !edit.replace_all)
      return base::fail(fmt::format("'{}' kommt {} Mal vor. Mach den Suchtext eindeutiger oder setze replaceAll: true.",
                                    edit.find, count));
    // Starts at the total and shrinks block by block. With 3 matches spread as 2 and 1 it goes
    // from 3 to 1 to 0, and the loop ends without visiting the remaining blocks.
    std::uint64_t left = count;
    for (std::size_t i = 0; i < selected.size() && left > 0; ++i)
      if (selected[i]->editable) left -= replace_first(working[i], edit.find, edit.replace, left);
    plan.applied.push_back(fmt::format("'{}' \u2192 '{}' ({}\u00d7)", edit.find, edit.replace, count));
    // Counts replaced occurrences, not blocks, and keeps those that a later edit reverses.
    plan.changes += count;
  }
  plan.blocks = changed_blocks(selected, working);
  // Reached when each edit matched but the texts ended up as they were, for example when find and
  // replace are equal.
  if (plan.blocks.empty()) return base::fail("Die Ersetzung würde nichts ändern, der neue Text ist der alte.");
  return plan;
}

base::Result<documents::DocumentEditOutcome> edit_document_blocks(DocumentKind kind, std::string_view bytes,
                                                                  std::span<const DocumentTextEdit> edits) {
  // The edit list is checked in full before the document is read, so a bad list costs no parsing.
  if (edits.empty()) return base::fail("edits darf nicht leer sein (mindestens eine Ersetzung).");
  if (edits.size() > kMaxTextEdits)
    return base::fail(fmt::format("Zu viele Ersetzungen ({}, Maximum {}).", edits.size(), kMaxTextEdits));
  if (std::ranges::any_of(edits, [](const DocumentTextEdit& edit) { return edit.find.empty(); }))
    return base::fail("Der zu ersetzende Text (find) ist leer.");
  ASSIGN_OR_RETURN(const DocumentContent content, read_document_content(kind, bytes));
  ASSIGN_OR_RETURN(TextEditPlan plan, plan_text_edits(content, edits));
  // Runs only once every edit has been planned, which is what makes the edit all or nothing.
  ASSIGN_OR_RETURN(documents::DocumentEditOutcome written, apply_document_content(kind, bytes, plan.blocks, {}, {}));
  // The change lines and the total come from the plan, replacing whatever the writer put in these
  // two fields.
  written.applied = std::move(plan.applied);
  written.changes = plan.changes;
  return written;
}

}  // namespace documents
