#include "main_dashboard_token.h"

#include "config.h"
#include "platform/crypto.h"
#include "platform/os.h"
#include "text_unicode.h"

namespace quillfen::main {

namespace {

bool blank(const std::optional<std::string>& value) { return !value || text::trim_unicode(*value).empty(); }

}  // namespace

std::string dashboard_token(const std::filesystem::path& data_dir) {
  if (auto env = os::env_var("ZADODIZEV_DASHBOARD_TOKEN"); !blank(env)) return *env;
  if (auto stored = config::load_settings(data_dir).dashboard_token; !blank(stored)) return *stored;
  // Under the folder lock another process may have stored one meanwhile;
  // keep that one, so two first starts agree on a token.
  const std::string fresh = crypto::random_hex(kDashboardTokenBytes);
  const config::Settings saved = config::modify_settings(data_dir, [&](config::Settings& s) {
    if (blank(s.dashboard_token)) s.dashboard_token = fresh;
  });
  return *saved.dashboard_token;
}

}  // namespace quillfen::main
