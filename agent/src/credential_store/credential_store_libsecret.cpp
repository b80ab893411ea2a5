/*
 * Keeps secrets in the desktop keyring through libsecret's blocking calls. All three operations
 * pass the same schema and the same pair of attributes, so the entry that set writes is the one
 * get and remove look for later. Failures arrive as a GError, which take_error turns into the
 * agent's Error. Nothing is cached here: the store's one field is the service name.
 */
#include <libsecret/secret.h>

#include "credential_store/credential_store.hpp"

namespace tavrel::agent {
namespace {

const SecretSchema* schema() {
  // Entries are found by their two attributes alone, whatever schema name a tool stored them
  // under.
  static const SecretSchema s = {"com.morvandel.tavrel.agent",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `err`: the message is copied before g_error_free releases it, so the caller
// must not touch `err` afterwards. When no error is set, as when the store call only returns
// false, `what` becomes the text.
Error take_error(GError* err, const char* what) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : what;
  if (err != nullptr) g_error_free(err);
  return Error(text);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Status set(const std::string& user, const std::string& secret) override {
    GError* err = nullptr;
    std::string label = "Tavrel device token (" + user + ")";
    // The last nullptr ends the variadic attribute list; the names before it must be those the
    // schema declares, each followed by its value.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &err, "service",
                                             service_.c_str(), "user", user.c_str(), nullptr);
    if (!ok || err != nullptr) return Fail(take_error(err, "secret not stored"));
    return {};
  }

  Result<std::optional<std::string>> get(const std::string& user) override {
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service",
                                                service_.c_str(), "user", user.c_str(), nullptr);
    if (err != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return Fail(take_error(err, "secret lookup failed"));
    }
    // Null without an error means no match, which is a success with an empty optional. Null also
    // comes with a failure, so `err` has to be checked first.
    if (secret == nullptr) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret held
    return std::optional<std::string>(std::move(out));
  }

  Status remove(const std::string& user) override {
    GError* err = nullptr;
    // The returned gboolean is dropped because false without an error only says that nothing
    // matched.
    secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "user",
                               user.c_str(), nullptr);
    if (err != nullptr) return Fail(take_error(err, "secret not deleted"));
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace tavrel::agent
