#pragma once
// Envelope registration of the administration-side shared records: users and groups, access
// rules, server, repository and file-server records, compare and merge tools, and the
// administration, login and query messages.

namespace tavrin {

// Registers every one of these records that may travel in an envelope. Idempotent; called at
// start-up by every program (and by the tests).
void RegisterAdminRecordJsonTypes();

}  // namespace tavrin
