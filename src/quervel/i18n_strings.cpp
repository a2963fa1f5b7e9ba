// The progress texts of the default middleware, listed here only so that the
// catalogue's text extraction finds them; nothing calls this.
#include "quervel/i18n.h"

namespace quervel {

[[maybe_unused]] static void _catalog_only() {
  _("Connecting to card");
  _("Selecting IAS application");
  _("Reading card data");
  _("Establishing secure session");
  _("Verifying PIN");
  _("Loading certificate");
  _("Preparing signature");
  _("Signing");
  _("Done.");
  _("Error");
}

}  // namespace quervel
