#pragma once
// The captions of the application menu and the tray menu (German defaults) and the front
// end's menu configuration, read strictly from JSON: a wrong type or a missing required key
// fails the whole record, naming the key; nothing is applied from a record that failed.
//
// Thread-safety: plain values.

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

struct MenuLabels {
  std::string dialog = "Dialog";
  std::string edit = "Bearbeiten";
  std::string view = "Darstellung";
  std::string settings = "Einstellungen";
  std::string window = "Fenster";
  std::string help = "Hilfe";
  std::string new_chat = "Neuer Dialog";
  std::string search_chat = "Suchen...";
  std::string product_switcher = "Produkt wechseln";
  std::string zorivu_product = "Didazo";
  std::string code_product = "Code";
  std::string messages_product = "Nachrichten";
  std::string learning_product = "Lernen";
  std::string workflows_product = "Abläufe";
  std::string lodestar_product = "Lodestar";
  std::string gallery_view = "Spezialanwendungen";
  std::string agent_mode = "Modus wechseln";
  std::string toggle_sidebar = "Sidebar ein-/ausblenden";
  std::string hide_window = "Fenster schließen";
  std::string profile_view = "Profil";
  std::string profile_skills_view = "Skills";
  std::string profile_tasks_view = "Aufgaben";
  std::string integrations_view = "Integrationen";
  std::string app_settings = "Einstellungen...";
  std::string logout = "Abmelden";
  std::string help_feedback = "Feedback senden";
  std::string help_contact = "Hilfe & Kontakt";
  std::string help_status = "Statusseite öffnen";
  std::string tray_open = "Ambrel öffnen";
  std::string tray_quick_input = "Schnelleingabe";
  std::string tray_quit = "Beenden";
};

struct MenuConfig {
  MenuLabels labels;
  // Item id → accelerator text; an empty text removes the item's accelerator.
  std::map<std::string, std::string> accelerators;
  bool suspend_accelerators = false;
  bool workflows_enabled = false;
  bool lodestar_enabled = false;
};

// The reader's message on failure, e.g. "missing field `help`" or
// "invalid type: null, expected a boolean".
[[nodiscard]] base::Result<MenuLabels> read_menu_labels(const nlohmann::json& value);
[[nodiscard]] base::Result<MenuConfig> read_menu_config(const nlohmann::json& value);
