// Quervel's entry point: the start-up sequence.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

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

namespace {

// Every way out once the window may exist: the window's own clean-up (the
// remembered PINs forgotten, its private folder removed), then what a
// signal would remove (a worker's named temporary output), then the end of
// the process without the static destructors. A worker may still be inside
// a module call that never returns: nothing here waits for it (it dies with
// the process, as a daemon thread does), and no module is finalized or
// unloaded under it. The card monitor's thread, waiting in PC/SC, goes too.
[[noreturn]] void leave(std::optional<quervel::ui::Quervel>& app, int status) {
  if (app) app->release_at_exit();
  cleanup::remove_now();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  quervel::disable_core_dumps();
  // Ended by SIGTERM, SIGINT or SIGHUP, no temporary output of a signing
  // run and no private folder of the Validate tab is left.
  cleanup::remove_on_signals();
  quervel::open_missing_std_streams();
  quervel::take_environment_pin();
  // Never destroyed: its tabs would join their workers, which may be
  // inside a module for good. Every path below ends in leave or _Exit.
  std::optional<quervel::ui::Quervel> app;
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

    app.emplace(args, pcsc::make_reader_monitor(), pcsc::card_monitor_on_first_use());
    app->mainloop();
  } catch (const tk::NoDisplay& e) {
    // A person's mistake, not a fault: one line, no traceback.
    std::fprintf(stderr, "%s\n", quervel::no_display_message(e.display()).c_str());
    leave(app, 1);
  } catch (...) {
    quervel::report_uncaught(std::current_exception());
    leave(app, 1);
  }
  leave(app, 0);
}
