/*
 * Judges a spool file by the cheapest test first: the size the reader gives, then the leading
 * bytes, then a digest of the whole content, so a wrong size or signature is refused before the
 * full read. The overload taking a path only opens the file and passes the reader on, so both
 * follow the same order. Reads name their own offset, so the digest starts at byte 0 whatever the
 * signature test has read.
 */
#include "engine/file_checks.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "engine/spool_file.hpp"

namespace tavrel::engine {
namespace {

constexpr std::string_view kPdfSignature = "%PDF-";

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Hashes in pieces of up to 1 MiB, so memory use does not grow with the file; a read of zero bytes
// ends the loop.
Result<std::string> sha256_hex(const SpoolFileReader& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("cannot start the SHA-256 digest");
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    auto got = file.read_at(offset, buffer.data(), buffer.size());
    if (!got) return Fail(std::move(got).error());
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *got);
    offset += *got;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: byte 0xAF gives "af", and the 32 digest bytes give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

bool size_matches(std::optional<std::uint64_t> expected, std::uint64_t actual) {
  return !expected || *expected == 0 || *expected == actual;
}

// Tests equality, not a prefix: a head of four or six bytes fails.
bool has_pdf_signature(std::string_view head) {
  return head == kPdfSignature;
}

bool digest_matches(std::string_view computed_hex, std::string_view expected_hex) {
  if (computed_hex.size() != expected_hex.size()) return false;
  for (std::size_t i = 0; i < computed_hex.size(); ++i) {
    if (lower_ascii(computed_hex[i]) != lower_ascii(expected_hex[i])) return false;
  }
  return true;
}

Result<FileVerdict> check_spool_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> expected_size,
                                     const std::optional<std::string>& expected_sha256) {
  auto file = SpoolFileReader::open(path);
  if (!file) return FileVerdict::Invalid;
  return check_spool_file(*file, expected_size, expected_sha256);
}

Result<FileVerdict> check_spool_file(const SpoolFileReader& opened,
                                     std::optional<std::uint64_t> expected_size,
                                     const std::optional<std::string>& expected_sha256) {
  const SpoolFileReader* file = &opened;
  if (!size_matches(expected_size, file->size())) return FileVerdict::Invalid;

  std::array<char, kPdfSignature.size()> head{};
  std::size_t have = 0;
  // A read may give fewer bytes than asked, so the loop gathers them. An error or early end leaves
  // the head short and becomes Invalid, while a read error during the digest is returned as an
  // error.
  while (have < head.size()) {
    auto got = file->read_at(have, head.data() + have, head.size() - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  if (!has_pdf_signature(std::string_view(head.data(), have))) return FileVerdict::Invalid;

  if (expected_sha256) {
    auto digest = sha256_hex(*file);
    if (!digest) return Fail(std::move(digest).error());
    if (!digest_matches(*digest, *expected_sha256)) return FileVerdict::Corrupt;
  }
  return FileVerdict::Ok;
}

}  // namespace tavrel::engine
