// The application's dialog windows. The modal ones (message, confirm,
// form, about) end their constructor with the modal sequence: transient for
// the master, idle tasks flushed, wait until visible, centred over the
// master, Escape closes, Return presses the default button, input grab
// taken, focus given. The progress dialog
// takes the grab on the event loop's next pass and never blocks its caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctk/ctk.h"
#include "quervel/secret.h"
#include "quervel/token.h"

namespace quervel::ui {

// The base of every dialog: a secondary window that keeps the application's
// icon instead of any default icon the toolkit would put on it.
class CTkToplevelWorkaround : public ctk::CTkToplevel {
 public:
  std::string iconbitmap(std::optional<std::string> bitmap = std::nullopt,
                         std::optional<std::string> default_bitmap = std::nullopt) override;

 protected:
  explicit CTkToplevelWorkaround(ctk::Widget& master);
  template <typename T, typename... A>
  static std::shared_ptr<T> make(A&&... args) {
    std::shared_ptr<T> d(new T(std::forward<A>(args)...));
    d->register_self(d);
    d->ctk::CTkToplevel::build();
    return d;
  }
  // The modal sequence, ending with the focus on `focus_target`. Return
  // anywhere in the dialog presses `default_button` (a focused button
  // answers Return itself).
  void run_modal_sequence(ctk::Window& master, ctk::Widget& focus_target, ctk::CTkButton* default_button = nullptr);
};

// The name of the toolkit's own default window-icon file; empty when the
// toolkit installs none (then the icon rule never fires).
extern const std::string kToolkitDefaultIconFile;

// A read-only text box that writes the report of a certificate into itself
// when it is built: identity, validity, capabilities, policies and QC
// statements, each under a "[Section]" heading.
class CTkCertTextBox : public ctk::CTkTextbox {
 public:
  static std::shared_ptr<CTkCertTextBox> create(ctk::Widget& master, const Certificate& certificate,
                                                const ctk::TextboxOpts& opts = {});
  // "[<title>]" and a line feed, tagged "section".
  void write_section(const std::string& title);
  // "<name>: " tagged "label", then the value and a line feed.
  void write_field(const std::string& name, const std::string& value);
  void write_field(const std::string& name, bool value);
  // A CPS pointer as it is; a user notice as its explicit text and notice
  // reference: text="..."; notice_reference(organization="...", numbers=[1, 2]).
  static std::string format_policy_qualifier(const PolicyQualifier& pq);

 private:
  using ctk::CTkTextbox::CTkTextbox;
  void write_report(const Certificate& certificate);
};

// The modal report of one certificate, titled with its display name.
class CTkCertInfoDialog : public CTkToplevelWorkaround {
 public:
  static std::shared_ptr<CTkCertInfoDialog> create(ctk::Window& master, const CertificatePtr& certificate);
  std::shared_ptr<CTkCertTextBox> textbox;
  std::shared_ptr<ctk::CTkButton> close_btn;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master, const Certificate& certificate);
};

class CTkMessageDialog : public CTkToplevelWorkaround {
 public:
  // `button_text` none or empty: the translated "OK".
  static std::shared_ptr<CTkMessageDialog> create(ctk::Window& master, const std::string& title,
                                                  const std::string& message,
                                                  const std::optional<std::string>& button_text = std::nullopt);
  std::shared_ptr<ctk::CTkLabel> message_label;
  std::shared_ptr<ctk::CTkButton> close_btn;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master, const std::string& title, const std::string& message,
             const std::optional<std::string>& button_text);
};

class CTkConfirmDialog : public CTkToplevelWorkaround {
 public:
  static std::shared_ptr<CTkConfirmDialog> create(ctk::Window& master, const std::string& title,
                                                  const std::string& message);
  // True only after OK; readable after the window is gone.
  bool confirmed = false;
  void on_ok();
  std::shared_ptr<ctk::CTkButton> ok_btn;
  std::shared_ptr<ctk::CTkButton> cancel_btn;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master, const std::string& title, const std::string& message);
};

// One field of a form: identifier, caption (shown unchanged), masked, digits only.
struct FormField {
  std::string field_id;
  std::string label;
  bool secret = false;
  bool numeric = false;
};

// The texts of a confirmed form, one per field identifier in field order.
// Each is held as a Secret (the fields may be PINs): wiped when it goes.
class FormResult {
 public:
  // The text of a field, valid while this result lives; none for an unknown field.
  std::optional<std::string_view> get(const std::string& field_id) const;
  // Moves a field's text out (empty for an unknown field).
  Secret take(const std::string& field_id);
  const std::vector<std::pair<std::string, Secret>>& items() const { return items_; }
  void set(const std::string& field_id, Secret text);

 private:
  std::vector<std::pair<std::string, Secret>> items_;
};

class CTkFormDialog : public CTkToplevelWorkaround {
 public:
  // Throws std::invalid_argument for an empty field list, before any window exists.
  static std::shared_ptr<CTkFormDialog> create(ctk::Window& master, const std::string& title,
                                               const std::vector<FormField>& fields);
  // None until OK (or Return) stores the texts exactly as typed.
  std::optional<FormResult> result;
  void on_ok();
  // The entry of each field, in field order.
  std::vector<std::pair<std::string, std::shared_ptr<ctk::CTkEntry>>> entries;
  std::shared_ptr<ctk::CTkEntry> entry(const std::string& field_id) const;
  // The eye button of a secret field, or null.
  std::shared_ptr<ctk::CTkButton> eye_button(const std::string& field_id) const;
  std::shared_ptr<ctk::CTkButton> ok_btn;
  std::shared_ptr<ctk::CTkButton> cancel_btn;
  std::shared_ptr<ctk::CTkFrame> buttons;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master, const std::string& title, const std::vector<FormField>& fields);
  std::vector<std::pair<std::string, std::shared_ptr<ctk::CTkButton>>> eyes_;
};

class CTkAboutDialog : public CTkToplevelWorkaround {
 public:
  static std::shared_ptr<CTkAboutDialog> create(ctk::Window& master);
  std::shared_ptr<ctk::CTkButton> close_btn;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master);
};

class ProgressDialog : public CTkToplevelWorkaround {
 public:
  // Returns at once: the bar moves, the grab comes on the next pass of the event loop.
  static std::shared_ptr<ProgressDialog> create(ctk::Window& master, const std::string& title,
                                                const std::string& message);
  void activate_modal();
  // Nothing once the window is gone.
  void set_message(const std::string& message);
  // Stops the bar, releases the grab and destroys the window; harmless twice.
  void close();
  std::shared_ptr<ctk::CTkLabel> label;
  std::shared_ptr<ctk::CTkProgressBar> progress;

 private:
  using CTkToplevelWorkaround::CTkToplevelWorkaround;
  void build(ctk::Window& master, const std::string& title, const std::string& message);
};

}  // namespace quervel::ui
