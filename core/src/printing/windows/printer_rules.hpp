#pragma once

// How the Windows spooler's view of one printer becomes a PrinterInfo: status bits to the
// printer's conditions and state, capability answers to capabilities. Pure functions.

#include <cstdint>
#include <optional>
#include <vector>

#include "printing/printer.hpp"
#include "printing/printer_rules.hpp"

namespace tavrel::printing::win {

// PRINTER_INFO_2 Status and Attributes bits.
inline constexpr std::uint32_t kPrinterStatusPaused = 0x1;
inline constexpr std::uint32_t kPrinterStatusError = 0x2;
inline constexpr std::uint32_t kPrinterStatusPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterStatusPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterStatusPaperProblem = 0x40;
inline constexpr std::uint32_t kPrinterStatusOffline = 0x80;
inline constexpr std::uint32_t kPrinterStatusPrinting = 0x400;
inline constexpr std::uint32_t kPrinterStatusOutputBinFull = 0x800;
inline constexpr std::uint32_t kPrinterStatusNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterStatusTonerLow = 0x20000;
inline constexpr std::uint32_t kPrinterStatusNoToner = 0x40000;
inline constexpr std::uint32_t kPrinterStatusUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterStatusDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterAttributeWorkOffline = 0x400;

// DeviceCapabilitiesW capability indexes.
inline constexpr std::uint16_t kDcDuplex = 7;
inline constexpr std::uint16_t kDcCopies = 18;
inline constexpr std::uint16_t kDcColorDevice = 32;

PrinterConditions conditions_from_status(std::uint32_t status, std::uint32_t attributes);
std::vector<PrinterAlert> alerts_from_status(std::uint32_t status, std::uint32_t attributes);
PrinterState state_from_status(std::uint32_t status, std::uint32_t attributes);

// DC_COLORDEVICE / DC_DUPLEX: 1 yes, other non-negative no, negative the driver cannot tell.
std::optional<bool> capability_flag(std::int32_t result);
// DC_COPIES: a limit only when positive.
std::optional<std::uint32_t> copies_limit(std::int32_t result);

}  // namespace tavrel::printing::win
