// Scene files (JSON) and the built-in scene, and the agent's way to its simulated desktop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/sim/scene.h"
#include "platform/sim/sim_desktop.h"

namespace ovel::platform::sim {

// The environment variable that names a scene file.
inline constexpr std::string_view kScenarioEnvVar = "OVEL_SIM_SCENARIO";

// Parses scene JSON. Errors name file_name and the member ("windows[1].frame: expected an array
// of 4 numbers"); unknown members are ignored. Relative paths resolve against base_dir.
base::Result<Scene> ParseScene(std::string_view json, std::string_view file_name,
                               std::string_view base_dir);
// Reads and parses a scene file.
base::Result<Scene> LoadSceneFile(const std::string& path);
// The scene file form of scene (what ParseScene reads back to an equal scene).
std::string SceneToJson(const Scene& scene);
// The scene used when no file is named.
Scene BuiltInScene();

// The agent's simulated desktop: the scene file named by scenario (OVEL_SIM_SCENARIO's value),
// or the built-in scene when it is absent or empty. On failure the error names the file and the
// problem; the agent then ends with status 1.
base::Result<std::unique_ptr<SimDesktop>> LoadSimDesktop(std::optional<std::string> scenario,
                                                         SimDesktop::Options options = {});
// The same, reading OVEL_SIM_SCENARIO from the environment.
base::Result<std::unique_ptr<SimDesktop>> LoadSimDesktopFromEnvironment(
    SimDesktop::Options options = {});

}  // namespace ovel::platform::sim
