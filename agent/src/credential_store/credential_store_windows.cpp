// Device tokens in the Windows Credential Manager.

#include "credential_store/credential_store_windows.hpp"

#include <windows.h>
// Needs the types of windows.h.
#include <wincred.h>

#include <string>

namespace tavrel::agent {
namespace {

Error system_error(const char* call, DWORD code) {
  return Error(std::string(call) + " failed: error " + std::to_string(code));
}

// Converts in two passes: the first call only returns the number of UTF-16 units, the second fills
// a string of that size. The two bytes of "é" give n = 1. The length is passed explicitly, so no
// terminator is counted. Empty input returns early because MultiByteToWideChar fails on a length
// of zero; malformed UTF-8 is an error, not silently altered into another name.
Result<std::wstring> wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return Fail("not valid UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

// Each method builds the target name first and gives up if that fails, before any credential call.
// Reads and deletes go by target name and type alone; the user name is stored with the entry but
// not searched.
class CredentialManagerStore final : public CredentialStore {
 public:
  explicit CredentialManagerStore(std::string service) : service_(std::move(service)) {}

  Status set(const std::string& user, const std::string& secret) override {
    auto target = target_name(user);
    if (!target) return Fail(target.error());
    auto user_name = wide(user);
    if (!user_name) return Fail(user_name.error().context("computer id"));
    // A larger secret is refused by the store; the caller then keeps it in a token file.
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      return Fail("secret too large for the credential store");
    }
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    // The structure only borrows its buffers: `target`, `user_name` and `secret` must stay alive
    // until CredWriteW returns.
    cred.TargetName = target->data();
    // The blob carries its length and no terminator, and get rebuilds the string from that length.
    // The size check above keeps this cast from truncating.
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // Kept across log-offs, for this user only.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user_name->data();
    if (!CredWriteW(&cred, 0)) return Fail(system_error("CredWrite", GetLastError()));
    return {};
  }

  Result<std::optional<std::string>> get(const std::string& user) override {
    auto target = target_name(user);
    if (!target) return Fail(target.error());
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      // Taken at once, since a later system call may overwrite the thread's last error.
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
      return Fail(system_error("CredRead", code));
    }
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob),
                       cred->CredentialBlobSize);
    // The store's copy of the token does not linger in freed memory.
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return std::optional<std::string>(std::move(secret));
  }

  Status remove(const std::string& user) override {
    auto target = target_name(user);
    if (!target) return Fail(target.error());
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = GetLastError();
      // Deleting the same id twice therefore succeeds both times.
      if (code == ERROR_NOT_FOUND) return {};
      return Fail(system_error("CredDelete", code));
    }
    return {};
  }

 private:
  // For service "com.morvandel.tavrel.agent" and user "pc-7" the name is
  // "com.morvandel.tavrel.agent:pc-7". A failed conversion is reported against the computer id.
  Result<std::wstring> target_name(const std::string& user) const {
    auto w = wide(service_ + ":" + user);
    if (!w) return Fail(w.error().context("computer id"));
    return w;
  }

  // Part of each target name, so an entry is found only by a store built with the service it was
  // written under.
  std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> credential_manager_store(std::string service) {
  return std::make_shared<CredentialManagerStore>(std::move(service));
}

}  // namespace tavrel::agent
