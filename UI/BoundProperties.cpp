/*
 * Describes three text fields of a repository map entry for property binding, pairing each name
 * with a member pointer.
 */
#include "UI/BoundProperties.h"

namespace tavrin {

using Entry = RepositoryMap::Entry;

const PropertyDescriptor<Entry>& RepositoryMapEntryProperties::Repository() {
  // Built on the first call and kept for the program's life, so callers may hold the reference.
  static const auto descriptor = binding::Member("Repository", BoundValueType::Text, &Entry::Repository);
  return descriptor;
}

const PropertyDescriptor<Entry>& RepositoryMapEntryProperties::Branch() {
  static const auto descriptor = binding::Member("Branch", BoundValueType::Text, &Entry::Branch);
  return descriptor;
}

const PropertyDescriptor<Entry>& RepositoryMapEntryProperties::WorkspacePath() {
  static const auto descriptor = binding::Member("WorkspacePath", BoundValueType::Text, &Entry::WorkspacePath);
  return descriptor;
}

}  // namespace tavrin
