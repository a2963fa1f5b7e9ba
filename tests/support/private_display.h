// An X server of a test's own, at a resolution and with X resources of its
// choosing (the ways a desktop asks for larger windows).
#pragma once

#include <optional>
#include <string>

struct _XDisplay;

namespace testing_support {

class PrivateDisplay {
 public:
  // Starts Xvfb with its screen at `dpi`, and the resource Xft.dpi when
  // given; it comes up while the caller goes on.
  PrivateDisplay(int dpi, std::optional<int> xft_dpi);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  // Waits until it is up and gives its name for $DISPLAY (":N"). Throws
  // std::runtime_error when it did not start.
  const std::string& name();

 private:
  std::optional<int> xft_dpi_;
  int number_fd_ = -1;
  std::string name_;
  _XDisplay* display_ = nullptr;
};

// Whether Xvfb is on the PATH.
bool xvfb_available();

}  // namespace testing_support
