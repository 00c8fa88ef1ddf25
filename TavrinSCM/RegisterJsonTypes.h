#pragma once

namespace tavrin {

// Registers every record type that may travel in an envelope (command frames and encrypted
// objects). Programs call it once at start-up; it is idempotent and thread-safe.
void RegisterAllJsonTypes();

}  // namespace tavrin
