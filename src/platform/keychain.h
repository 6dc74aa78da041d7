// The system keychain program and whether this platform keeps the device
// credential in it.
//
// The keychain is reached only through its command-line program, so the
// operations built on it exist everywhere; on a system without the program
// they fail the way a program that cannot be started fails. This build is
// such a system: its further credential store is a file in the data
// directory (see heartbeat::store_device_token).
#pragma once
#include <filesystem>
#include <optional>

namespace quillfen::keychain {

// "/usr/bin/security", unless a test has pointed it elsewhere.
std::filesystem::path security_program();

// Tests stand the program in with a script; nullopt restores the real one.
// Not for production use: nothing else calls it.
void set_security_program_for_testing(std::optional<std::filesystem::path> program);

// True where the keychain is the store for a device token that has no token
// file (macOS). False on this build, where the token goes to a file instead.
bool is_token_store();

}  // namespace quillfen::keychain
