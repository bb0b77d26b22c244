// Text formats shared by the capture side's files: time stamps, CSV fields, segment headers and
// segment names.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time_format.h"

namespace ovel::capture::output {

// UTC, milliseconds truncated (also before 1970): 20240305T091502042Z.
using base::Timestamp;

// One free-text CSV field: "" for the empty value; an apostrophe before a leading + - = @ so a
// spreadsheet never evaluates it; quoted (inner quotes doubled) when it holds a comma, a double
// quote, a carriage return or a line feed, so a value can never split or forge a row.
std::string CSVField(std::string_view value);

inline constexpr std::string_view kUserActionsKind = "UserActions";
inline constexpr std::string_view kScreenshotMetadataKind = "ScreenshotMetadata";

inline constexpr std::string_view kUserActionsHeader =
    "ActionType,Timestamp,TargetDescription,PositionX,PositionY,ScreenshotFilename,"
    "ApplicationName";
inline constexpr std::string_view kScreenshotMetadataHeader =
    "Time,FileName,"
    "AppId_1,Visibility_1,Title_1,URL_1,ProcessName_1,BundleId_1,WindowTopLeft_1,"
    "WindowBottomRight_1,"
    "AppId_2,Visibility_2,Title_2,URL_2,ProcessName_2,BundleId_2,WindowTopLeft_2,"
    "WindowBottomRight_2,"
    "AppId_3,Visibility_3,Title_3,URL_3,ProcessName_3,BundleId_3,WindowTopLeft_3,"
    "WindowBottomRight_3,"
    "VirtualScreenSize,VirtualScreenOffset";

// "<kind>_<Timestamp(first)>-<Timestamp(last)>.csv", the name the uploader looks for.
std::string SegmentName(std::string_view kind, base::WallTime first, base::WallTime last);

}  // namespace ovel::capture::output
