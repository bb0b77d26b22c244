// Which applications count as browsers for the allow check, the mask and the URL manager.
#pragma once

#include <string_view>

namespace ovel::capture::browserutil {

// True when the bundle identifier (tested first) or the process name, lower-cased, is one of the
// supported browsers: Safari, Chrome, Firefox (and its developer edition), Opera, Opera GX and
// Microsoft Edge. Stateless; any thread.
bool IsBrowser(std::string_view bundle_id, std::string_view process_name);

// Whether the application is a browser, judged by its bundle identifier when it has one and by
// its process name only when it has none: an application that names itself like a browser is
// not one. The identity the rules, the mask and the URL manager share. Stateless; any thread.
bool IsBrowserApp(std::string_view bundle_id, std::string_view process_name);

}  // namespace ovel::capture::browserutil
