#pragma once
// Branch requests that read a branch: pages of its change lists, the listing of one folder, the
// refresh of one branch of a workspace, and pull contracts for file revisions. File contents never
// pass through the server: a pull registers a contract with a file server bound to the repository
// and answers with what the client needs to fetch the blocks from that file server.
//
// Every request needs a user the branch knows with Read on the branch (the server's own requests
// pass); a pull leaves out the files the user may not read.
//
// Thread contract: the handlers run on the branch's repository thread; a pull waits there while
// the contract is registered on the file server's connection worker.
#include <cstdint>
#include <memory>

#include "Common/base/TavrinResult.h"

namespace tavrin {

class Branch;
class FileServerConnection;
class RequestContext;
class TavrinServer;
struct FileServerPullContractRequest;
struct RequestPullFilesResult;

namespace branchpull {

// The most change lists one answer holds.
inline constexpr std::size_t kChangeListsPerPage = 50;
// How long the file server may take to accept a pull contract.
inline constexpr std::int32_t kRegistrationTimeoutMilliseconds = 20000;

// Registers the handlers with the branch dispatch (once per process; later calls do nothing).
void RegisterBranchHandlers();

std::shared_ptr<TavrinResult> OnRequestChangeListsRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnRequestDirectoryInfoRequest(Branch& branch, RequestContext& context);
std::shared_ptr<TavrinResult> OnRefreshWorkspaceRepositoryBranchRequest(Branch& branch, RequestContext& context);
// Needs the branch's server (its name, file-server registrations and contract ids).
std::shared_ptr<TavrinResult> OnRequestPullFilesRequest(TavrinServer& server, Branch& branch, RequestContext& context);

// A pull contract names the puller's certificate (from the request's link, when it has one) and the
// file server's (from its callback link), each by SHA-1 and SHA-256 thumbprint.
void SetContractThumbprints(FileServerPullContractRequest& contract, RequestContext& context,
                            const FileServerConnection& fileServer);
// The answer to a granted pull carries the contract's transfer key and thumbprints (never the key
// the file server registered with).
void SetPullCredentials(RequestPullFilesResult& result, const FileServerPullContractRequest& contract);

}  // namespace branchpull
}  // namespace tavrin
