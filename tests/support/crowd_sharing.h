// What the crowd-sharing tests set up: an account-mode state against a
// stand-in's address, and a stored guidelines acceptance.
#pragma once
#include <filesystem>
#include <string>

#include "config.h"
#include "support/test_state.h"

namespace quillfen::test {

inline TestStateOptions account_mode(const std::string& base_url) {
  TestStateOptions o;
  o.account_api_base = base_url;
  return o;
}

// settings.json's crowd_guidelines, as the dashboard's acceptance stores it.
inline void accept_guidelines(const std::filesystem::path& data_dir, const std::string& version) {
  config::modify_settings(data_dir, [&](config::Settings& s) {
    s.crowd_guidelines = config::GuidelinesAcceptance{version, 1700000000};
  });
}

}  // namespace quillfen::test
