// What `hidcfu run` prints: the summary a person reads, and the same as one
// JSON document whose shape scripts rely on (see README, "hidcfu run --json").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sim/session/session.h"

namespace hidcfu::tools {

nlohmann::json run_report_json(const sim::SessionResult& result, const std::string& scenario);
// `command` names the command in the heading ("run", "update"); `scenario`
// is what it ran over (a scenario file, a device node).
std::string run_report_text(const sim::SessionResult& result, const std::string& scenario,
                            std::string_view command = "run");

} // namespace hidcfu::tools
