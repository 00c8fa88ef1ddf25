/*
 * Turns a submission whose files have arrived into an ordinary change list, copying the header and
 * converting the operations one by one.
 */
#include "Server/transfer/SubmissionChangeList.h"

namespace tavrin {

std::shared_ptr<ChangeList::Operation> SubmissionChangeList::ToCLFileOperation(const FileOperation& f) {
  auto op = std::make_shared<ChangeList::Operation>();
  if (f.Op) {
    // The seven names share one instance each, as when they are read from a file.
    op->Op = OpStringConverter::Find(*f.Op);
    // A name that the lookup does not know keeps its text in an instance of its own, so the
    // operation never loses its name.
    if (!op->Op) op->Op = SharedString(*f.Op);
  }
  op->F = f.F;
  op->RUID = f.RUID;
  op->R = f.R;
  op->MS = f.MS;
  op->MD = f.MD;
  op->FS = f.FS;
  op->MD5 = f.MD5;
  return op;
}

std::shared_ptr<ChangeList> SubmissionChangeList::ToChangeList() const {
  auto cl = std::make_shared<ChangeList>();
  cl->Id = Id;
  cl->R = R;
  cl->B = B;
  cl->U = U;
  cl->W = W;
  cl->D = D;
  cl->T = T;
  ChangeList::OperationList ops;
  ops.reserve(O.size());
  for (const auto& f : O)
    if (f) ops.push_back(ToCLFileOperation(*f));
  cl->O = std::move(ops);
  return cl;
}

}  // namespace tavrin
