#include "host/folders.hpp"

// Both values come from the build (TAVREL_SUPABASE_URL, TAVREL_ANON_KEY). The anonymous key is
// public by design: it only names the project; every call that matters carries a device token.
namespace tavrel::agent {

api::BackendConfig builtin_backend_config() {
  return {TAVREL_SUPABASE_URL, TAVREL_ANON_KEY};
}

}  // namespace tavrel::agent
