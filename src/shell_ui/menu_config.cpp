/*
 * Turns a JSON menu configuration into typed values, or into an error saying what is wrong.
 * read_menu_config walks the object's keys and hands the labels to read_menu_labels, which matches
 * each key against a table of rows pairing it with a struct member. The first failure ends the
 * reading, so a caller gets a complete result or none. Keys that neither reader knows are skipped.
 */
#include "shell_ui/internal/menu_config.h"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_arguments.h"

namespace {

// One row ties a JSON key to the member it fills. The table's declared size has to match its rows:
// an extra row does not compile, and a missing one would leave an empty row whose member pointer
// is null.
struct LabelField {
  std::string_view key;
  std::string MenuLabels::*field;
  // When false, an absent key leaves the member at its default instead of failing the read.
  bool required;
};

// In field order: the first missing required key is the one the failure names.
constexpr std::array<LabelField, 31> kLabelFields{{
    {"dialog", &MenuLabels::dialog, true},
    {"edit", &MenuLabels::edit, true},
    {"view", &MenuLabels::view, true},
    {"settings", &MenuLabels::settings, true},
    {"window", &MenuLabels::window, true},
    {"help", &MenuLabels::help, true},
    {"newChat", &MenuLabels::new_chat, true},
    {"searchChat", &MenuLabels::search_chat, true},
    {"productSwitcher", &MenuLabels::product_switcher, true},
    {"zorivuProduct", &MenuLabels::zorivu_product, true},
    {"codeProduct", &MenuLabels::code_product, false},
    {"messagesProduct", &MenuLabels::messages_product, true},
    {"learningProduct", &MenuLabels::learning_product, false},
    {"workflowsProduct", &MenuLabels::workflows_product, false},
    {"lodestarProduct", &MenuLabels::lodestar_product, false},
    {"galleryView", &MenuLabels::gallery_view, true},
    {"agentMode", &MenuLabels::agent_mode, true},
    {"toggleSidebar", &MenuLabels::toggle_sidebar, true},
    {"hideWindow", &MenuLabels::hide_window, true},
    {"profileView", &MenuLabels::profile_view, true},
    {"profileSkillsView", &MenuLabels::profile_skills_view, true},
    {"profileTasksView", &MenuLabels::profile_tasks_view, true},
    {"integrationsView", &MenuLabels::integrations_view, true},
    {"appSettings", &MenuLabels::app_settings, true},
    {"logout", &MenuLabels::logout, true},
    {"helpFeedback", &MenuLabels::help_feedback, true},
    {"helpContact", &MenuLabels::help_contact, true},
    {"helpStatus", &MenuLabels::help_status, true},
    {"trayOpen", &MenuLabels::tray_open, true},
    {"trayQuickInput", &MenuLabels::tray_quick_input, true},
    {"trayQuit", &MenuLabels::tray_quit, true},
}};

base::Status expect_object(const nlohmann::json& value, std::string_view wanted) {
  if (!value.is_object()) return base::fail(base::invalid_type(value, wanted));
  return {};
}

}  // namespace

base::Result<MenuLabels> read_menu_labels(const nlohmann::json& value) {
  TRY(expect_object(value, "struct MenuLabels"));
  MenuLabels labels;
  // Wrong types fail in the order the keys come; missing keys only after the last one.
  for (const auto& [key, member] : value.items()) {
    // nlohmann's default object keeps its keys sorted, so with wrong types under both "edit" and
    // "dialog" it is the value of "dialog" that is refused.
    for (const auto& f : kLabelFields) {
      if (f.key != key) continue;
      ASSIGN_OR_RETURN(labels.*f.field, base::to_string(member));
    }
  }
  for (const auto& f : kLabelFields) {
    if (f.required && !value.contains(f.key)) return base::fail(base::missing_field(f.key));
  }
  return labels;
}

base::Result<MenuConfig> read_menu_config(const nlohmann::json& value) {
  TRY(expect_object(value, "struct MenuConfig"));
  MenuConfig config;
  // Only the labels are mandatory. The flag records that the key was there, which the contents of
  // config.labels alone would not tell.
  bool have_labels = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "labels") {
      ASSIGN_OR_RETURN(config.labels, read_menu_labels(member));
      have_labels = true;
    } else if (key == "accelerators") {
      TRY(expect_object(member, "a map"));
      for (const auto& [id, text] : member.items()) {
        ASSIGN_OR_RETURN(config.accelerators[id], base::to_string(text));
      }
    } else if (key == "suspendAccelerators") {
      ASSIGN_OR_RETURN(config.suspend_accelerators, base::to_bool(member));
    } else if (key == "workflowsEnabled") {
      ASSIGN_OR_RETURN(config.workflows_enabled, base::to_bool(member));
    } else if (key == "lodestarEnabled") {
      ASSIGN_OR_RETURN(config.lodestar_enabled, base::to_bool(member));
    }
  }
  if (!have_labels) return base::fail(base::missing_field("labels"));
  return config;
}
