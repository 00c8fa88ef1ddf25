/*
 * Supplies the column descriptors through which a row's values are read. Each accessor builds its
 * descriptor on the first call and returns the same object from then on, so callers may keep the
 * reference; the text columns read their field through a member pointer.
 */
#include "UI/Windows/MergeResolution/SessionItemView.h"

namespace tavrin {

using Row = SessionItemView;

const PropertyDescriptor<Row>& SessionItemViewProperties::File() {
  static const auto descriptor = binding::Member("File", BoundValueType::Text, &Row::File, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::Intent() {
  static const auto descriptor = binding::Member("Intent", BoundValueType::Text, &Row::Intent, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::State() {
  static const auto descriptor = binding::Member("State", BoundValueType::Text, &Row::State, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::Resolution() {
  static const auto descriptor = binding::Member("Resolution", BoundValueType::Text, &Row::Resolution, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::CurrentRevision() {
  static const auto descriptor = binding::Member("CurrentRevision", BoundValueType::Text, &Row::CurrentRevision, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::TargetRevision() {
  static const auto descriptor = binding::Member("TargetRevision", BoundValueType::Text, &Row::TargetRevision, false);
  return descriptor;
}

const PropertyDescriptor<Row>& SessionItemViewProperties::Actions() {
  // No field stands behind this column, so the descriptor is written out by hand with a getter
  // that gives an invalid QVariant for each row, which a Qt view draws as no text.
  static const PropertyDescriptor<Row> descriptor{"Actions", BoundValueType::Text,
                                                  [](const Row&) { return QVariant(); }, nullptr};
  return descriptor;
}

}  // namespace tavrin
