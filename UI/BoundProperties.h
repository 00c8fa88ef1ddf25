#pragma once
// The bound properties of the shared records that lists show: the rows of the repository links
// (a repository map's entries). The row classes of the views declare theirs beside them.
#include "TavrinSCM/repository/RepositoryRecords.h"
#include "UI/PropertyBinding.h"

namespace tavrin {

struct RepositoryMapEntryProperties {
  static const PropertyDescriptor<RepositoryMap::Entry>& Repository();
  static const PropertyDescriptor<RepositoryMap::Entry>& Branch();
  static const PropertyDescriptor<RepositoryMap::Entry>& WorkspacePath();
};

}  // namespace tavrin
