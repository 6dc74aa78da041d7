#include "platform/keychain.h"

#include <mutex>

namespace quillfen::keychain {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_override;  // guarded by g_mutex

#if defined(__APPLE__)
constexpr bool kKeychainIsTokenStore = true;
#else
constexpr bool kKeychainIsTokenStore = false;
#endif

}  // namespace

std::filesystem::path security_program() {
  std::lock_guard lock(g_mutex);
  return g_override ? *g_override : std::filesystem::path("/usr/bin/security");
}

void set_security_program_for_testing(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(program);
}

bool is_token_store() { return kKeychainIsTokenStore; }

}  // namespace quillfen::keychain
