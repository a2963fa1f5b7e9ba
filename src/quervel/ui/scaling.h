// The user-interface scale read from the variables desktop toolkits use.
#pragma once

#include <optional>
#include <string_view>

namespace quervel {

// A number greater than 0 parsed the way Python's float() parses text
// (surrounding white space, sign, exponent, digit-group underscores), or
// none. Non-finite values are refused.
std::optional<double> parse_positive_float(std::optional<std::string_view> value);

// The largest factor of a QT_SCREEN_SCALE_FACTORS value ("a=1.5;b=2" or
// "1.5,2"), or none.
std::optional<double> parse_qt_screen_scale_factors(std::optional<std::string_view> raw_value);

// The factor of GDK_SCALE, else of QT_SCALE_FACTOR, else of
// QT_SCREEN_SCALE_FACTORS; none when none of them gives one.
std::optional<double> environment_ui_scale();

// environment_ui_scale(), else 1.0.
double get_ui_scale();

// Hands a factor named in the environment to the widget toolkit's scaling
// hook (when one is installed), before any widget exists: the person's own
// choice for this program. Without one, the toolkit follows the display's
// DPI (Xft.dpi, else the screen's), which is how a desktop asks for larger
// windows.
void setup_hidpi_scaling();

// The toolkit installs this so the package needs no dependency on it.
using ScaleHook = void (*)(double factor);
void set_scale_hook(ScaleHook hook);

}  // namespace quervel
