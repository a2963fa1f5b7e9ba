// Reaching into the Sign and Validate pages of a main window under test as
// a user does: by the widgets' texts and kinds.
#pragma once

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ctk/ctk.h"
#include "fake_monitors.h"
#include "support/gui.h"

namespace testing_support {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The page of a tab and its widgets of one kind, in the page's order.
struct Page {
  Page(AppUnderTest& test, const std::string& name) : t(test), frame(test.app->tabview->tab(name)) {}
  std::shared_ptr<ctk::CTkButton> button(const std::string& text) { return find_button(*frame, text); }
  std::vector<std::shared_ptr<ctk::CTkEntry>> entries() { return find_all<ctk::CTkEntry>(*frame); }
  std::shared_ptr<ctk::CTkEntry> secret_entry() {
    for (auto& e : entries()) {
      if (!e->show().empty()) return e;
    }
    return nullptr;
  }
  std::shared_ptr<ctk::CTkComboBox> combo() { return find_all<ctk::CTkComboBox>(*frame).at(0); }
  // The text typed into an entry, as a user types it.
  void type_into(ctk::CTkEntry& entry, const std::string& text) {
    entry.delete_text("0", "end");
    entry.insert("end", text);
  }
  AppUnderTest& t;
  std::shared_ptr<ctk::CTkFrame> frame;
};

// Runs `act` on the first live dialog of kind D once it is open (polled
// from the event loop, so it also works while a caller waits for it).
template <typename D>
void when_dialog(ctk::Widget& app, std::function<void(D&)> act, int tries = 200) {
  app.after(20, [&app, act, tries] {
    for (auto& d : find_all<D>(app)) {
      if (d->alive() && d->winfo_viewable()) {
        act(*d);
        return;
      }
    }
    if (tries > 0) when_dialog<D>(app, act, tries - 1);
  });
}

// The live dialogs of kind D.
template <typename D>
std::vector<std::shared_ptr<D>> open_dialogs(ctk::Widget& app) {
  std::vector<std::shared_ptr<D>> out;
  for (auto& d : find_all<D>(app)) {
    if (d->alive()) out.push_back(d);
  }
  return out;
}

}  // namespace testing_support
