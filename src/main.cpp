// Quervel's entry point: the start-up sequence.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "ctk/ctk.h"
#include "pcsc/pcsc.h"
#include "quervel/cli.h"
#include "quervel/i18n.h"
#include "quervel/startup.h"
#include "quervel/ui/app.h"
#include "quervel/ui/scaling.h"
#include "quervel/utils/resource_loader.h"

int main(int argc, char** argv) {
  quervel::disable_core_dumps();
  quervel::open_missing_std_streams();
  try {
    quervel::setup_tzdata();
    // No taskbar identity to set on Linux.
    quervel::QuervelArgs args = quervel::parse_args(argc, argv);
    quervel::setup_debug_logging(args.debug);
    quervel::setup_locale(quervel::requested_language());
    quervel::set_scale_hook(&ctk::apply_scale_factor);
    quervel::setup_hidpi_scaling();
    ctk::set_appearance_mode(quervel::appearance_mode_setting(std::getenv("QUERVEL_THEME")));
    ctk::set_default_color_theme(quervel::get_resource_path("themes/teal.json"));

    quervel::ui::Quervel app(args, pcsc::make_reader_monitor(), pcsc::card_monitor());
    app.mainloop();
    app.release_at_exit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Traceback: uncaught error\n%s\n", quervel::describe_uncaught(e).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // Detached workers may still be inside a PKCS#11 call: end without
  // running the destructors of what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
