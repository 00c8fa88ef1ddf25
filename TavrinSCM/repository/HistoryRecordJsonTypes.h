#pragma once
// Envelope registration of the history and transfer records: change-list attachments, file
// operations and their requests, workspace change lists and descriptions, stashes and their
// requests, the branch-content, refresh and attachment requests, the transfer contracts, the
// file-server events and block transfer, and the pull requests.

namespace tavrin {

// Registers every envelope type of these records under "TavrinSCM.<name>, TavrinSCM". Idempotent;
// called by the programs and tests at start-up.
void RegisterHistoryRecordJsonTypes();

}  // namespace tavrin
