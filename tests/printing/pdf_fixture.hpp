/*
 * Builds a PDF as one string in memory and, if asked, saves it to disk. make_pdf first collects
 * the object bodies, then writes them in number order while noting where each begins, and ends
 * with a cross-reference table made from those offsets. Object numbers come from the position in
 * the list, so the references and the push order must agree.
 */
#pragma once

// A small, valid PDF written by hand: pages of the given sizes in points (or `pages` pages of
// A4), each with a filled square in its top-left corner and the words "Page N" across it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::test {

struct PageSize {
  int width = 595;
  int height = 842;
};

inline std::string make_pdf(const std::vector<PageSize>& sizes) {
  const int pages = static_cast<int>(sizes.size());
  std::vector<std::string> objects;
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font, so page i is object 4 + 2i and its content
  // stream 5 + 2i: two pages give "4 0 R 6 0 R ".
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    const auto [w, h] = sizes[i];
    // PDF's y axis points up: at height 842 the square spans y 706 to 806, 36 points below the top
    // edge.
    std::string content = "0 0 1 rg 36 " + std::to_string(h - 136) +
                          " 100 100 re f BT /F1 24 Tf 72 " + std::to_string(h / 2) + " Td (Page " +
                          std::to_string(i + 1) + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " +
                      std::to_string(h) + "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes; the space before the newline makes up the last one.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string make_pdf(int pages) {
  return make_pdf(std::vector<PageSize>(static_cast<std::size_t>(pages)));
}

inline std::filesystem::path write_pdf(const std::filesystem::path& dir, int pages) {
  auto path = dir / ("doc-" + std::to_string(pages) + ".pdf");
  // Binary mode keeps the byte offsets true, and the temporary stream closes at the end of this
  // statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << make_pdf(pages);
  return path;
}

// Page 1 portrait A4, page 2 landscape A4.
inline std::filesystem::path write_mixed_pdf(const std::filesystem::path& dir) {
  auto path = dir / "mixed.pdf";
  std::ofstream(path, std::ios::binary) << make_pdf({{595, 842}, {842, 595}});
  return path;
}

}  // namespace tavrel::test
