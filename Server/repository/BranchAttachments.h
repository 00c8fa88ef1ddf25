#pragma once
// Change-list attachments: files (logs, screenshots, documents) that users attach to submitted
// change lists. The branch keeps the records, one list per change list below its
// "ChangeListMetadata" folder; the contents live on the repository's primary file server and
// travel under push and pull contracts like file revisions.
//
// An attachment name is "in flight" from the registration of its push contract until the file
// server reports the end of the upload; a second upload of the same name meanwhile is refused.
// A completed upload becomes a record (new or replacing one of the same key); a deletion removes
// the record only, the content stays on the file server.
//
// Thread contract: the handlers run on the branch's repository thread; the uploads in flight and
// their progress are guarded by one lock, so the progress query may run on any thread.
#include <memory>

#include "Common/base/TavrinResult.h"

namespace tavrin {

class Branch;
class RequestContext;

namespace branchattachments {

// Registers the attachment handlers with the branch dispatch, and takes the transfer completions
// and progress queries of attachment contracts before the submit service sees them. Call after
// SubmitService::RegisterBranchHandlers (once per process; later calls do nothing).
void RegisterBranchHandlers();

std::shared_ptr<TavrinResult> OnRequestChangeListAttachmentsRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnQueryChangeListAttachmentsChangedRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnSubmitChangeListAttachmentRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnRequestPullChangeListAttachmentRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnDeleteChangeListAttachmentRequest(Branch& branch, RequestContext& context);

}  // namespace branchattachments
}  // namespace tavrin
