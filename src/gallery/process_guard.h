#pragma once
// Process-wide protection of the session cookie the process holds.

namespace lumbrin {

// No core dump of this process, and no other process of the same user may
// read its memory through ptrace or /proc (the cookie is in it). Call first
// thing in main. Under LeakSanitizer the process stays inspectable (the
// sanitizer stops the process's threads through ptrace to scan them); core
// dumps are still off. True when every step took effect.
bool KeepSecretsOutOfDumps();

// The state KeepSecretsOutOfDumps leaves: true when core dumps are off.
[[nodiscard]] bool CoreDumpsOff();

}  // namespace lumbrin
