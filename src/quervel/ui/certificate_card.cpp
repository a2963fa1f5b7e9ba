/*
 * Lays certificates out as grid rows and wraps such rows in two kinds of card. Both cards call
 * build_cert_row for columns 0 to 3 and add their own Sign button in column 4; the token card may
 * also get a lock button in column 5. The badges, their pictures and their tooltips hang on the
 * short texts from to_string. Commands stored in buttons outlive the call that made them, so they
 * hold the certificate by shared pointer and widgets by weak pointer.
 */
#include "quervel/ui/certificate_card.h"

#include "quervel/i18n.h"
#include "quervel/token.h"
#include "quervel/ui/dialog.h"
#include "quervel/ui/popup_menu.h"
#include "quervel/ui/utils.h"
#include "quervel/utils/image_loader.h"

namespace quervel::ui {

namespace {

// Fields not named here keep the defaults of GridOpts; the token card sets rowspan afterwards on
// the returned value.
ctk::GridOpts cell(int row, int column, const std::string& sticky, ctk::Pad padx, ctk::Pad pady) {
  ctk::GridOpts g;
  g.row = row;
  g.column = column;
  g.sticky = sticky;
  g.padx = padx;
  g.pady = pady;
  return g;
}

// The button comes back without a place in the grid: the caller has to call grid on it, or it
// stays invisible.
std::shared_ptr<ctk::CTkButton> sign_button(ctk::Widget& card, std::function<void()> command) {
  ctk::ButtonOpts bo;
  bo.text = _("Sign");
  bo.width = 80;
  bo.command = std::move(command);
  return ctk::CTkButton::create(card, bo);
}

}  // namespace

// These texts are keys, not wording for the user: they select the badge picture and are compared
// in qualifier_message, so a changed text needs a picture of the same name.
std::string_view to_string(CertQualifier qualifier) {
  return qualifier == CertQualifier::QUALIFIED ? "qualified" : "sign";
}

std::vector<CertQualifier> cert_qualifiers(const Certificate& cert) {
  std::vector<CertQualifier> out;
  // The two tests are independent, so a certificate can get both badges. One that is qualified but
  // whose key usage lacks digital_signature gets QUALIFIED alone.
  if (cert.qualified_signature()) out.push_back(CertQualifier::QUALIFIED);
  // The key usage is optional and must be tested before it is read; a certificate without one does
  // not count as SIGN.
  if (cert.key_usage() && cert.key_usage()->digital_signature) out.push_back(CertQualifier::SIGN);
  return out;
}

// Goes through the text form, so that both overloads share one set of translations.
std::string qualifier_message(CertQualifier qualifier) { return qualifier_message(to_string(qualifier)); }

std::string qualifier_message(std::string_view qualifier) {
  if (qualifier == to_string(CertQualifier::QUALIFIED)) return _("Qualified certificate for electronic signatures");
  if (qualifier == to_string(CertQualifier::SIGN)) return _("Can be used to sign documents");
  return std::string(qualifier);
}

// The certificate pointer must not be null, as it is read at once. Rows do not clear what is
// already in the grid, so each call for the same parent needs its own row number.
void build_cert_row(ctk::Widget& parent, ctk::Window& app_parent, const CertificatePtr& cert, int row) {
  std::vector<CertQualifier> qualifiers = cert_qualifiers(*cert);
  ctk::FrameOpts fo = transparent();
  // Sized by its badges: a certificate without any leaves an empty cell.
  fo.width = 0;
  fo.height = 0;
  auto icons_frame = ctk::CTkFrame::create(parent, fo);
  icons_frame->grid(cell(row, 0, "w", ctk::Pad(5, 5), ctk::Pad(2)));
  // Packed from the left in the order of cert_qualifiers, so with two badges the qualified one
  // comes first.
  for (CertQualifier q : qualifiers) {
    ctk::LabelOpts lo;
    lo.text = "";
    lo.image = load_themed_image(to_string(q), "icons", 20);
    auto badge = ctk::CTkLabel::create(*icons_frame, lo);
    badge->pack({"left", "", false, "", ctk::Pad(1, 1), ctk::Pad(0)});
    attach_tooltip(*badge, qualifier_message(q));
  }
  // Label and name say what the certificate is and do nothing: labels,
  // which no pointer or key mistakes for something to press.
  ctk::LabelOpts label;
  label.text = cert->label();
  label.anchor = "w";
  ctk::CTkLabel::create(parent, label)->grid(cell(row, 1, "we", ctk::Pad(0, 5), ctk::Pad(2)));
  ctk::LabelOpts name;
  name.text = cert->display_name();
  name.anchor = "w";
  ctk::CTkLabel::create(parent, name)->grid(cell(row, 2, "we", ctk::Pad(0, 5), ctk::Pad(2)));
  ctk::ButtonOpts info;
  info.text = "";
  info.width = 32;
  info.image = load_icon("info", 20);
  // The main window outlives every row (its widgets go with it).
  ctk::Window* master = &app_parent;
  // The copied shared pointer keeps the certificate for as long as the button has this command,
  // even if the list it came from has been replaced by then.
  info.command = [master, cert] {
    if (master->alive()) CTkCertInfoDialog::create(*master, cert);
  };
  auto info_btn = ctk::CTkButton::create(parent, info);
  info_btn->grid(cell(row, 3, "e", ctk::Pad(0, 5), ctk::Pad(2)));
  attach_tooltip(*info_btn, _("Certificate information"));
}

// ---------------------------------------------------------------- certificate card

std::shared_ptr<CTkCertificateCard> CTkCertificateCard::create(ctk::Widget& master, ctk::Window& parent,
                                                               const CertificatePtr& cert,
                                                               std::function<void()> sign_command) {
  // The constructor is private, which rules out make_shared. The frame itself is built before
  // build_card, because the row's widgets are created as its children.
  std::shared_ptr<CTkCertificateCard> c(new CTkCertificateCard(master, transparent()));
  c->register_self(c);
  c->CTkFrame::build();
  c->build_card(parent, cert, std::move(sign_command));
  return c;
}

CTkCertificateCard::CTkCertificateCard(ctk::Widget& master, const ctk::FrameOpts& opts)
    : ctk::CTkFrame(master, opts, "certcard") {}

void CTkCertificateCard::build_card(ctk::Window& parent, const CertificatePtr& cert,
                                    std::function<void()> sign_command) {
  // build_cert_row configures no column, so the card must. Column 2, the display name, is the one
  // with a weight and takes the spare width; badges and label have minimum widths of 80 and 120.
  grid_columnconfigure(0, 0, 80);
  grid_columnconfigure(1, 0, 120);
  grid_columnconfigure(2, 1);
  grid_columnconfigure(3, 0);
  grid_columnconfigure(4, 0);
  build_cert_row(*this, parent, cert, 0);
  // An empty function means a card without a Sign button; column 4 then has no content.
  if (sign_command) sign_button(*this, std::move(sign_command))->grid(cell(0, 4, "e", ctk::Pad(0), ctk::Pad(2)));
}

// ---------------------------------------------------------------- token card

std::shared_ptr<CTkTokenCard> CTkTokenCard::create(ctk::Widget& master, ctk::Window& parent,
                                                   const CertificateList& certs,
                                                   const SignCommandFactory& sign_command_factory,
                                                   std::function<void()> unlock_pin_command,
                                                   std::function<void()> change_pin_command,
                                                   bool pin_menu_enabled) {
  std::shared_ptr<CTkTokenCard> c(new CTkTokenCard(master, transparent()));
  c->register_self(c);
  c->CTkFrame::build();
  c->build_card(parent, certs, sign_command_factory, std::move(unlock_pin_command), std::move(change_pin_command),
                pin_menu_enabled);
  return c;
}

CTkTokenCard::CTkTokenCard(ctk::Widget& master, const ctk::FrameOpts& opts)
    : ctk::CTkFrame(master, opts, "tokencard") {}

void CTkTokenCard::build_card(ctk::Window& parent, const CertificateList& certs,
                              const SignCommandFactory& sign_command_factory,
                              std::function<void()> unlock_pin_command, std::function<void()> change_pin_command,
                              bool pin_menu_enabled) {
  // Worked out before the commands are moved into the menu further down, since a moved-from
  // function can no longer be relied on to tell whether there was one.
  bool has_pin_mgmt = unlock_pin_command || change_pin_command;
  grid_columnconfigure(0, 0, 80);
  grid_columnconfigure(1, 0, 120);
  grid_columnconfigure(2, 1, 80);
  grid_columnconfigure(3, 0);
  grid_columnconfigure(4, 0);
  if (has_pin_mgmt) grid_columnconfigure(5, 0);
  int row = 0;
  for (const auto& cert : certs) {
    build_cert_row(*this, parent, cert, row);
    // The factory is called once for each certificate while the card is built, not when the button
    // is pressed. It must not be empty if there are certificates, or the call throws
    // std::bad_function_call.
    sign_button(*this, sign_command_factory(cert))->grid(cell(row, 4, "e", ctk::Pad(0), ctk::Pad(2)));
    ++row;
  }
  // Without a certificate there is no row for the lock button to stand beside, and the row span
  // set below would be 0, which Tk rejects.
  if (!has_pin_mgmt || certs.empty()) return;
  auto popup = CTkPopupMenu::create(*this);
  if (unlock_pin_command) popup->add_option(_("Unlock PIN"), std::move(unlock_pin_command));
  if (change_pin_command) popup->add_option(_("Change PIN"), std::move(change_pin_command));
  ctk::ButtonOpts lo;
  lo.text = "";
  lo.width = 32;
  lo.image = load_icon("lock", 20);
  lo.enabled = pin_menu_enabled;
  auto lock_btn = ctk::CTkButton::create(*this, lo);
  attach_tooltip(*lock_btn, _("PIN options"));
  lock_button_ = lock_btn;
  std::weak_ptr<CTkPopupMenu> menu = popup;
  std::weak_ptr<ctk::CTkButton> button = lock_btn;
  // The command is stored in the very button it refers to: a shared pointer here would make the
  // button own itself and never be freed.
  lock_btn->set_command([menu, button] {
    auto m = menu.lock();
    auto b = button.lock();
    if (m && b && m->alive() && b->alive()) m->show(*b);
  });
  ctk::GridOpts g = cell(0, 5, "e", ctk::Pad(8, 0), ctk::Pad(2));
  // Three certificates fill rows 0 to 2, and the button spans all three. As it sticks only to the
  // east side, it is centred in their height.
  g.rowspan = static_cast<int>(certs.size());
  lock_btn->grid(g);
}

}  // namespace quervel::ui
