#include "platform/accessibility.h"

namespace ovel::platform {

namespace {
template <typename T>
const T* valueAs(const AXAttributeResult& r) {
  if (!r.ok()) return nullptr;
  return std::get_if<T>(&*r.Value);
}
}  // namespace

const std::string* AXAttributeResult::String() const { return valueAs<std::string>(*this); }
const PointD* AXAttributeResult::Point() const { return valueAs<PointD>(*this); }
const SizeD* AXAttributeResult::Size() const { return valueAs<SizeD>(*this); }
const AXElementRef* AXAttributeResult::Element() const { return valueAs<AXElementRef>(*this); }
const AXElementList* AXAttributeResult::Elements() const { return valueAs<AXElementList>(*this); }

}  // namespace ovel::platform
