// The main window on X servers of its own at 96, 144 and 192 dpi, asked for
// as a desktop asks (the resource Xft.dpi) or by the screen's own
// resolution: each layout is the 96-dpi layout made larger, no text overlaps
// its neighbour or leaves its widget, and at the minimum size every text box
// shows three lines and breaks its lines between words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_monitors.h"
#include "quervel/smartcard.h"
#include "quervel/token.h"
#include "support/env.h"
#include "support/private_display.h"
#include "support/test_certs.h"
#include "text/ascii.h"

namespace {

using namespace testing_support;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool overlaps(const Box& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
  bool contains(const Box& o) const { return o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h; }
};

Box box_of(tk::Interp& in, const std::string& path) {
  auto n = [&](const char* what) { return static_cast<int>(in.call_int({"winfo", what, path})); };
  return {n("rootx"), n("rooty"), n("width"), n("height")};
}

// What a person reads or presses: a shown label, button, field, type box
// or text box, where it stands in the window, and the Tk label that shows
// its text (none for fields).
struct Leaf {
  std::string what;
  Box box;
  std::string text_path;
  int focus_margin = 0;
};

std::vector<Leaf> leaves(ctk::Window& window) {
  tk::Interp& in = window.interp();
  Box origin = box_of(in, window.path());
  std::vector<Leaf> out;
  for (auto& w : find_widgets(window, [](ctk::Widget& x) {
         return dynamic_cast<ctk::CTkLabel*>(&x) || dynamic_cast<ctk::CTkButton*>(&x) ||
                dynamic_cast<ctk::CTkEntry*>(&x) || dynamic_cast<ctk::CTkComboBox*>(&x) ||
                dynamic_cast<ctk::CTkTextbox*>(&x);
       })) {
    if (!w->winfo_viewable()) continue;
    Leaf leaf;
    leaf.box = box_of(in, w->outer_path());
    leaf.box.x -= origin.x;
    leaf.box.y -= origin.y;
    if (auto* l = dynamic_cast<ctk::CTkLabel*>(w.get())) {
      leaf.what = "label '" + l->text() + "'";
      leaf.text_path = l->inner();
    } else if (auto* b = dynamic_cast<ctk::CTkButton*>(w.get())) {
      leaf.what = "button '" + b->text() + "'";
      leaf.text_path = b->inner();
      leaf.focus_margin = w->scaled(ctk::kFocusMargin);
    } else if (auto* c = dynamic_cast<ctk::CTkComboBox*>(w.get())) {
      leaf.what = "type box '" + c->get() + "'";
      leaf.text_path = w->path() + ".label";
      leaf.focus_margin = w->scaled(ctk::kFocusMargin);
    } else {
      leaf.what = dynamic_cast<ctk::CTkEntry*>(w.get()) ? "field" : "text box";
    }
    out.push_back(std::move(leaf));
  }
  return out;
}

std::string describe(const Leaf& l) {
  std::ostringstream s;
  s << l.what << " at " << l.box.x << "," << l.box.y << " " << l.box.w << "x" << l.box.h;
  return s.str();
}

// No two overlap, and each text lies whole inside the shape drawn for it.
void expect_nothing_overlaps(tk::Interp& in, const std::vector<Leaf>& all) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(all[i].box.overlaps(all[j].box)) << describe(all[i]) << " overlaps " << describe(all[j]);
    }
    const Leaf& l = all[i];
    if (l.text_path.empty() || in.call({l.text_path, "cget", "-text"}).empty()) continue;
    Box text = box_of(in, l.text_path);
    Box widget = box_of(in, l.text_path.substr(0, l.text_path.rfind('.')));
    Box shape{widget.x + l.focus_margin, widget.y + l.focus_margin, widget.w - 2 * l.focus_margin,
              widget.h - 2 * l.focus_margin};
    EXPECT_GE(text.w, in.call_int({"winfo", "reqwidth", l.text_path})) << describe(l) << ": its text is cut";
    EXPECT_TRUE(shape.contains(text)) << describe(l) << ": its text leaves its shape";
  }
}

// The same widgets, each `factor` times the 96-dpi one in place and size
// (give or take what text measures in a font of another size).
void expect_scaled(const std::vector<Leaf>& base, const std::vector<Leaf>& now, double factor) {
  ASSERT_EQ(base.size(), now.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    ASSERT_EQ(base[i].what, now[i].what);
    auto near = [&](int at96, int v) { return std::abs(v - at96 * factor) <= 0.06 * at96 * factor + 3; };
    const Box& b = base[i].box;
    const Box& n = now[i].box;
    EXPECT_TRUE(near(b.x, n.x) && near(b.y, n.y) && near(b.w, n.w) && near(b.h, n.h))
        << describe(now[i]) << " is not " << factor << " times " << describe(base[i]);
  }
}

// The lines a text box shows whole.
int lines_shown(tk::Interp& in, ctk::CTkTextbox& box) {
  const std::string& t = box.inner();
  std::string font = in.call({t, "cget", "-font"});
  auto line = in.call_int({"font", "metrics", font, "-linespace"});
  auto inside = in.call_int({"winfo", "height", t}) - 2 * in.call_int({t, "cget", "-pady"});
  return static_cast<int>(inside / line);
}

// Its first line wraps, each time after a blank.
void expect_breaks_between_words(tk::Interp& in, ctk::CTkTextbox& box) {
  const std::string& t = box.inner();
  in.call({"update", "idletasks"});
  auto display_lines = in.call_int({t, "count", "-displaylines", "1.0", "2.0"});
  ASSERT_GE(display_lines, 2) << "the line was meant to wrap";
  for (int i = 1; i < display_lines; ++i) {
    std::string start = in.call({t, "index", "1.0 + " + std::to_string(i) + " display lines display linestart"});
    EXPECT_EQ(in.call({t, "get", start + " - 1 chars", start}), " ") << "a line breaks at " << start;
  }
}

struct Setting {
  std::string name;
  int screen_dpi;
  std::optional<int> xft_dpi;
  double factor;
};

class WindowDpi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every window here stands on a server of the test's own.
    QUERVEL_REQUIRE_RIG(xvfb_available(), "Xvfb");
    cert_ = certs_.qualified("q", "Maria Bianchi", "firma");
  }

  // The window on `display`, with a card of two tokens (one with a
  // certificate, one identity card waiting for its PIN), that certificate
  // chosen while its card is gone (the warning shown), and a long line in
  // each text box.
  struct Window {
    FakeCardMonitor monitor;
    std::unique_ptr<quervel::ui::Quervel> app;
  };
  std::unique_ptr<Window> open() {
    ctk::set_appearance_mode("light");
    ctk::set_default_color_theme(theme_path());
    auto w = std::make_unique<Window>();
    pcsc::Card card{"Reader A", {0x3B, 0x8F}};
    w->monitor.seen = {card};
    auto cert = std::make_shared<const quervel::Certificate>(cert_->label(), cert_->der(), quervel::Bytes{0x01}, "CNS");
    quervel::ui::CardBuilder build = [cert](const std::string& reader, const std::vector<std::uint8_t>& atr) {
      return quervel::SmartCard::with_tokens(reader, atr, {token("CNS", "7420", {cert}), token("CIE", "123456789012")});
    };
    w->app = std::make_unique<quervel::ui::Quervel>(quervel::QuervelArgs{}, std::make_unique<FakeReaderMonitor>(),
                                                    w->monitor, build);
    auto& session = w->app->session();
    EXPECT_TRUE(
        pump_until(w->app->interp(), [&] { return !session.cards().empty() && session.pending_cards().empty(); }));
    session.select(cert, "Gone Reader: 3B 8F");
    session.sync_selected_certificate_state();
    w->app->sign_tab().sign_status(
        "PAdES: /home/mario/Documents/contract of sale.pdf \u2192 "
        "/home/mario/Documents/contract of sale_signed.pdf");
    w->app->validate_tab().validate_status(
        "Signer: Maria Bianchi, qualified certificate for electronic "
        "signatures issued by Quervel Test Root, signed on 2024-05-04");
    pump(w->app->interp());
    return w;
  }

  static quervel::TokenPtr token(const std::string& label, const std::string& serial,
                                 quervel::CertificateList certs = {}) {
    static ck_slot_id_t slot = 0;
    p11::TokenInfo info;
    info.label.assign(label.begin(), label.end());
    info.serial_number.assign(serial.begin(), serial.end());
    auto t = std::make_shared<quervel::Token>(p11::Token(nullptr, ++slot, info), "", nullptr);
    t->set_state_for_testing(std::move(certs));
    return t;
  }

  // Each page's widgets at the window's present size.
  std::vector<std::vector<Leaf>> pages(quervel::ui::Quervel& app, const std::string& shot) {
    std::vector<std::vector<Leaf>> out;
    for (const char* page : {"Tokens", "Sign", "Validate"}) {
      app.tabview->set(page);
      pump(app.interp());
      app.interp().call({"update"});
      out.push_back(leaves(app));
      save_window_shot(app, shot + "-" + text::ascii_lower(page));
    }
    return out;
  }

  TestCerts certs_;
  quervel::CertificatePtr cert_;
};

TEST_F(WindowDpi, TheLayoutIsTheOneAt96DpiMadeLarger) {
  // The screen's resolution, then the resource over another resolution.
  const Setting settings[] = {
      {"96", 96, std::nullopt, 1.0},
      {"144", 144, std::nullopt, 1.5},
      {"192", 144, 192, 2.0},
  };

  // Their servers start together.
  std::vector<std::unique_ptr<PrivateDisplay>> displays;
  for (const Setting& s : settings) displays.push_back(std::make_unique<PrivateDisplay>(s.screen_dpi, s.xft_dpi));
  std::vector<std::vector<Leaf>> at96, at96_min;
  for (std::size_t i = 0; i < std::size(settings); ++i) {
    const Setting& s = settings[i];
    SCOPED_TRACE(s.name + " dpi");
    ScopedEnv env("DISPLAY", displays[i]->name());
    auto w = open();
    quervel::ui::Quervel& app = *w->app;
    EXPECT_DOUBLE_EQ(ctk::widget_scaling(), s.factor);
    std::string shot = "dpi-" + s.name;

    auto full = pages(app, shot);
    for (const auto& page : full) expect_nothing_overlaps(app.interp(), page);
    // The fields of the Sign page start where the type box does.
    auto sign = find_widgets(*app.tabview->tab("Sign"), [](ctk::Widget& x) {
      return dynamic_cast<ctk::CTkEntry*>(&x) || dynamic_cast<ctk::CTkComboBox*>(&x);
    });
    ASSERT_EQ(sign.size(), 4u);
    for (auto& f : sign) EXPECT_EQ(f->winfo_rootx(), sign[0]->winfo_rootx()) << f->path();

    app.geometry("640x480");
    auto small = pages(app, shot + "-min");
    for (const auto& page : small) expect_nothing_overlaps(app.interp(), page);
    for (const char* page : {"Sign", "Validate"}) {
      SCOPED_TRACE(page);
      app.tabview->set(page);
      pump(app.interp());
      auto boxes = find_all<ctk::CTkTextbox>(*app.tabview->tab(page));
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_GE(lines_shown(app.interp(), *boxes[0]), 3);
      expect_breaks_between_words(app.interp(), *boxes[0]);
    }

    if (s.factor == 1.0) {
      at96 = full;
      at96_min = small;
    } else {
      for (std::size_t p = 0; p < full.size(); ++p) {
        expect_scaled(at96[p], full[p], s.factor);
        expect_scaled(at96_min[p], small[p], s.factor);
      }
    }
    app.destroy();
  }
}

}  // namespace
