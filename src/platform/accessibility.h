// Accessibility (ApplicationServices): process trust, application elements and attribute reads.
// Calls are synchronous on the calling thread; any thread may call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/geometry.h"

namespace ovel::platform {

// An element of some application's Accessibility tree. Opaque; identity is the object. An element
// stays readable only while the thing it stands for exists (kInvalidUIElement afterwards).
class AXUIElement {
 public:
  virtual ~AXUIElement() = default;
};
using AXElementRef = std::shared_ptr<const AXUIElement>;
using AXElementList = std::vector<AXElementRef>;  // entries may be null

enum class AXError {
  kSuccess = 0,
  kFailure = -25200,
  kIllegalArgument = -25201,
  kInvalidUIElement = -25202,
  kCannotComplete = -25204,
  kAttributeUnsupported = -25205,
  kNoValue = -25212,
  kAPIDisabled = -25211,
  kNotImplemented = -25208,
};

// A value of a type these readers do not use (a number, a boolean, a range...).
struct AXOtherValue {
  std::string TypeName;
};

// Typed attribute values: text, a point (AXValue type 1), a size (type 2), one element, a list of
// elements, or another type.
using AXValue = std::variant<std::string, PointD, SizeD, AXElementRef, AXElementList, AXOtherValue>;

struct AXAttributeResult {
  AXError Error = AXError::kSuccess;
  std::optional<AXValue> Value;  // present only on success, and even then possibly absent

  bool ok() const { return Error == AXError::kSuccess && Value.has_value(); }
  // The value as one type; empty when the read failed or the value has another type.
  const std::string* String() const;
  const PointD* Point() const;
  const SizeD* Size() const;
  const AXElementRef* Element() const;
  const AXElementList* Elements() const;
};

// Attribute names the agent reads.
inline constexpr std::string_view kAXMainWindowAttribute = "AXMainWindow";
inline constexpr std::string_view kAXFocusedWindowAttribute = "AXFocusedWindow";
inline constexpr std::string_view kAXWindowsAttribute = "AXWindows";
inline constexpr std::string_view kAXChildrenAttribute = "AXChildren";
inline constexpr std::string_view kAXRoleAttribute = "AXRole";
inline constexpr std::string_view kAXSubroleAttribute = "AXSubrole";
inline constexpr std::string_view kAXDescriptionAttribute = "AXDescription";
inline constexpr std::string_view kAXValueAttribute = "AXValue";
inline constexpr std::string_view kAXTitleAttribute = "AXTitle";
inline constexpr std::string_view kAXPositionAttribute = "AXPosition";
inline constexpr std::string_view kAXSizeAttribute = "AXSize";

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether this process may use Accessibility; never prompts.
  virtual bool IsProcessTrusted() = 0;
  // The same; with prompt, the system asks the user when the process is not yet trusted.
  virtual bool IsProcessTrustedWithOptions(bool prompt) = 0;
  // The application element for pid; null when it cannot be made. Reads on it fail while the
  // process is not trusted or has no running application.
  virtual AXElementRef CreateApplication(int pid) = 0;
  // Reads one attribute of element (null element: kIllegalArgument).
  virtual AXAttributeResult CopyAttributeValue(const AXElementRef& element,
                                               std::string_view attribute) = 0;
};

}  // namespace ovel::platform
