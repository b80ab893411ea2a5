// The Windows back end from the command line: lists the printers as the printers report
// writes them, or prints a PDF ("print FILE PRINTER [COPIES]") and follows its job.

#include <cstdio>
#include <string>

#include "printing/windows/windows_print_backend.hpp"

int main(int argc, char** argv) {
  auto backend = tavrel::printing::win::make_windows_print_backend(std::nullopt);
  std::string command = argc > 1 ? argv[1] : "list";
  if (command == "list") {
    auto printers = backend->list_printers();
    if (!printers) {
      std::fprintf(stderr, "%s\n", printers.error().chain().c_str());
      return 1;
    }
    for (const auto& p : *printers)
      std::printf("%s\n", tavrel::printing::printer_to_json(p).dump().c_str());
    return 0;
  }
  if (command == "print" && argc >= 4) {
    tavrel::printing::PrintSettings s;
    s.file = argv[2];
    s.printer = argv[3];
    if (argc > 4) s.copies = static_cast<std::uint32_t>(std::stoul(argv[4]));
    auto id = backend->print(s);
    if (!id) {
      std::fprintf(stderr, "%s\n", id.error().chain().c_str());
      return 1;
    }
    std::printf("%s\n", id->c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: printers_probe [list | print FILE PRINTER [COPIES]]\n");
  return 2;
}
