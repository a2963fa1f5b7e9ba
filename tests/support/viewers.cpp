/*
 * Runs an external viewer on a PDF twice, once for images and once for text, and joins the results
 * page by page. draw() builds both command lines, runs them side by side, loads the images from
 * the scratch folder and parses the text with the reader for that viewer. Both text readers give
 * the same form: one list per page, each piece with its left, top, right and bottom edges. A
 * failed program or unreadable text is noted in the result, while a malformed image throws.
 */
#include "support/viewers.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Without a PATH the two usual system folders are searched. Empty entries are skipped, so the
  // current folder is not searched through them.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / program, ec)) return true;
  }
  return false;
}

// The pages a viewer wrote as PREFIX-N.pgm (N possibly zero-padded), in order.
std::vector<GrayImage> read_pages(const fs::path& dir, const std::string& prefix) {
  // Keyed by page number because a folder is listed in no fixed order, and by name page-10 would
  // come before page-2.
  std::map<int, fs::path> pages;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(prefix + "-") || !name.ends_with(".pgm")) continue;
    // The 5 is the dash plus ".pgm". For "page-07.pgm" and prefix "page" that takes 11 - 4 - 5 = 2
    // characters from position 5: "07", which is page 7.
    std::string number = name.substr(prefix.size() + 1, name.size() - prefix.size() - 5);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
    pages[std::stoi(number)] = e.path();
  }
  std::vector<GrayImage> out;
  for (const auto& [n, file] : pages) out.push_back(read_pgm(file));
  return out;
}

std::string unescape_html(const std::string& s) {
  static const std::pair<const char*, const char*> entities[] = {{"&amp;", "&"},   {"&lt;", "<"},   {"&gt;", ">"},
                                                                 {"&quot;", "\""}, {"&apos;", "'"}, {"&#39;", "'"}};
  std::string out;
  // One pass that never looks at its own output again, so "&amp;lt;" becomes "&lt;" and not "<".
  // An ampersand that starts none of the listed entities is copied as it is.
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [entity, text] : entities) {
        if (s.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += text;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

double attribute(const std::string& tag, const std::string& name) {
  // The leading space and the =" make sure the whole attribute name matches. Together they are the
  // 3 characters added to the name's length below, and stod then stops at the closing quote.
  std::size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) throw std::runtime_error("pdftotext: no " + name + " in " + tag);
  return std::stod(tag.substr(at + name.size() + 3));
}

// pdftotext -bbox: <page ...> elements holding <word xMin=.. yMin=.. xMax=.. yMax=..>text</word>.
std::vector<std::vector<TextPiece>> poppler_text(const std::string& html) {
  std::vector<std::vector<TextPiece>> pages;
  // Steps from one "<" to the next and ignores tags other than these two. A word cut off before
  // its end tag stops the loop, and what was read so far is returned.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    if (html.compare(at, 6, "<page ") == 0) {
      // A page without words still gets its empty list; otherwise the text of later pages would
      // move to the wrong image.
      pages.emplace_back();
    } else if (html.compare(at, 6, "<word ") == 0 && !pages.empty()) {
      std::size_t close = html.find('>', at), end = html.find("</word>", at);
      if (close == std::string::npos || end == std::string::npos) break;
      std::string tag = html.substr(at, close - at);
      TextPiece piece{unescape_html(html.substr(close + 1, end - close - 1)),
                      {attribute(tag, "xMin"), attribute(tag, "yMin"), attribute(tag, "xMax"), attribute(tag, "yMax")}};
      pages.back().push_back(std::move(piece));
      at = end;
    }
  }
  return pages;
}

// mutool draw -F stext.json: pages of blocks of lines, each with its bbox.
std::vector<std::vector<TextPiece>> mupdf_text(const std::string& json) {
  std::vector<std::vector<TextPiece>> pages;
  nlohmann::json doc = nlohmann::json::parse(json);
  for (const nlohmann::json& page : doc.at("pages")) {
    std::vector<TextPiece>& out = pages.emplace_back();
    // A page without blocks or a block without lines counts as empty, but a line without a bbox
    // throws, which draw() catches.
    for (const nlohmann::json& block : page.value("blocks", nlohmann::json::array())) {
      if (block.value("type", "") != "text") continue;
      for (const nlohmann::json& line : block.value("lines", nlohmann::json::array())) {
        const nlohmann::json& b = line.at("bbox");
        // MuPDF gives a corner and a size, so the far edges are computed to match Poppler's boxes:
        // x = 10 with w = 30 ends at 40.
        double x = b.at("x").get<double>(), y = b.at("y").get<double>();
        out.push_back({line.value("text", ""), {x, y, x + b.at("w").get<double>(), y + b.at("h").get<double>()}});
      }
    }
  }
  return pages;
}

std::string complaints_of(const std::string& err) {
  std::string out;
  std::stringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line == "warning: ICC support is not available") continue;
    // A line repeated for several pages is kept once, at its first place.
    if (out.find(line + "\n") == std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace

const char* to_string(Viewer viewer) { return viewer == Viewer::POPPLER ? "poppler" : "mupdf"; }

bool viewers_available() { return on_path("pdftoppm") && on_path("pdftotext") && on_path("mutool"); }

GrayImage read_pgm(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  in >> magic;
  // Header fields, each after white space and comments.
  auto field = [&]() {
    in >> std::ws;
    // A loop, as several comment lines may follow one another.
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    // If the header ends early, the value is not positive or the stream has failed, and the check
    // below rejects the file either way.
    int v = -1;
    in >> v;
    return v;
  };
  GrayImage image;
  image.width = field();
  image.height = field();
  int maxval = field();
  // A maximum of 255 or less means one byte per pixel, which the size of the read below relies on;
  // PGM uses two bytes above that.
  if (!in || magic != "P5" || image.width <= 0 || image.height <= 0 || maxval <= 0 || maxval > 255) {
    throw std::runtime_error("not a binary gray PGM: " + file.string());
  }
  in.get();  // the one white space byte before the pixels
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  in.read(reinterpret_cast<char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
  if (!in) throw std::runtime_error("short PGM: " + file.string());
  return image;
}

// The scratch folder is not emptied first, and page images already in it would be read as pages of
// this PDF. Give each drawing a folder of its own.
Drawing draw(Viewer viewer, const fs::path& pdf, const fs::path& scratch) {
  fs::create_directories(scratch);
  const std::string dpi = std::to_string(kViewerDpi);
  std::vector<std::string> images, text;
  if (viewer == Viewer::POPPLER) {
    // pdftoppm takes a prefix and adds the number and extension itself, while mutool needs the
    // full pattern. Both end up as page-N.pgm, which read_pages() looks for.
    images = {"pdftoppm", "-r", dpi, "-gray", pdf.string(), (scratch / "page").string()};
    text = {"pdftotext", "-bbox", "-enc", "UTF-8", pdf.string(), "-"};
  } else {
    images = {"mutool", "draw", "-q", "-r", dpi, "-c", "gray", "-o", (scratch / "page-%d.pgm").string(), pdf.string()};
    text = {"mutool", "draw", "-q", "-F", "stext.json", "-o", "-", pdf.string()};
  }
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  // Painting runs in a second thread while this one extracts the text. The lambda refers to images
  // and options, which stay valid even if the text run throws, because the future is destroyed
  // before them and waits for its thread.
  std::future<ProcessResult> drawn = std::async(std::launch::async, [&] { return run_process(images, options); });
  ProcessResult read = run_process(text, options);
  ProcessResult painted = drawn.get();

  Drawing out;
  out.complaints = complaints_of(painted.err + read.err);
  for (const auto& [r, argv] : {std::pair{&painted, &images}, std::pair{&read, &text}}) {
    if (r->exit_status != 0) {
      out.failure += (*argv)[0] + (viewer == Viewer::MUPDF ? " draw" : "") + " exited with " +
                     std::to_string(r->exit_status) + (r->timed_out ? " (timed out)" : "") + "; ";
    }
  }
  std::vector<GrayImage> pages = read_pages(scratch, "page");
  std::vector<std::vector<TextPiece>> words;
  try {
    // Text is parsed only after a clean exit; otherwise words stays empty and the pages are
    // returned without text.
    if (read.exit_status == 0) words = viewer == Viewer::POPPLER ? poppler_text(read.out) : mupdf_text(read.out);
  } catch (const std::exception& e) {
    out.failure += std::string("its text does not read: ") + e.what() + "; ";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The images decide the number of pages: one without matching text gets an empty list, and
    // text beyond the last image is dropped.
    out.pages.push_back({std::move(pages[i]), i < words.size() ? std::move(words[i]) : std::vector<TextPiece>{}});
  }
  return out;
}

}  // namespace testing_support
