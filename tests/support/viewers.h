// Two independent PDF viewers from Debian, for tests that hold a
// validation's verdict against what a reader is shown: poppler (pdftoppm,
// pdftotext) and MuPDF (mutool draw). Each draws every page in gray at a
// low resolution and gives its text with where each piece lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

enum class Viewer { POPPLER, MUPDF };
const char* to_string(Viewer viewer);

// Whether both viewers' programs are installed.
bool viewers_available();

constexpr int kViewerDpi = 40;

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row
};

// A binary PGM (P5, one byte a pixel). Throws std::runtime_error otherwise.
GrayImage read_pgm(const std::filesystem::path& file);

// A rectangle in points, from the page's top left corner.
struct TextBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct TextPiece {
  std::string text;  // a word (poppler) or a line (MuPDF)
  TextBox box;
};

struct PageDrawing {
  GrayImage image;
  std::vector<TextPiece> text;
};

struct Drawing {
  std::vector<PageDrawing> pages;
  // What the viewer said on standard error: repairs, syntax errors (MuPDF's
  // notice that it was built without colour management left out).
  std::string complaints;
  // Non-empty when a program failed: its name and status.
  std::string failure;
};

// Draws `pdf` with `viewer`, writing its images into `scratch` (a folder
// the call creates and owns). The programs run at the same time.
Drawing draw(Viewer viewer, const std::filesystem::path& pdf, const std::filesystem::path& scratch);

}  // namespace testing_support
