// Quervel's entry point: the start-up sequence.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cleanup/cleanup.h"
#include "ctk/ctk.h"
#include "pcsc/pcsc.h"
#include "quervel/cli.h"
#include "quervel/i18n.h"
#include "quervel/startup.h"
#include "quervel/ui/app.h"
#include "quervel/ui/scaling.h"
#include "quervel/utils/resource_loader.h"
#include "tk/tk.h"

int main(int argc, char** argv) {
  quervel::disable_core_dumps();
  // Ended by SIGTERM, SIGINT or SIGHUP, no temporary output of a signing
  // run and no private folder of the Validate tab is left.
  cleanup::remove_on_signals();
  quervel::open_missing_std_streams();
  quervel::take_environment_pin();
  try {
    quervel::setup_tzdata();
    // No taskbar identity to set on Linux.
    quervel::QuervelArgs args = quervel::parse_args(argc, argv);
    quervel::setup_debug_logging(args.debug);
    quervel::setup_system_messages();
    quervel::setup_locale(quervel::requested_language());
    quervel::set_scale_hook(&ctk::apply_scale_factor);
    quervel::setup_hidpi_scaling();
    ctk::set_appearance_mode(quervel::appearance_mode_setting(std::getenv("QUERVEL_THEME")));
    ctk::set_default_color_theme(quervel::get_resource_path("themes/teal.json"));

    quervel::ui::Quervel app(args, pcsc::make_reader_monitor(), pcsc::card_monitor_on_first_use());
    app.mainloop();
    app.release_at_exit();
  } catch (const tk::NoDisplay& e) {
    // A person's mistake, not a fault: one line, no traceback.
    std::fprintf(stderr, "%s\n", quervel::no_display_message(e.display()).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  } catch (...) {
    quervel::report_uncaught(std::current_exception());
    std::_Exit(1);
  }
  // What the exit needs has been done (release_at_exit; the tabs joined
  // their workers when the window went). The card monitor's thread still
  // waits in PC/SC: end without the static destructors, which would only
  // cancel that wait and join it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
