// What `hidcfu run` prints: the summary a person reads, and the same as one
// JSON document whose shape scripts rely on (see README, "hidcfu run --json").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/session/session.h"

namespace hidcfu::tools {

nlohmann::json run_report_json(const sim::SessionResult& result, const std::string& scenario);
std::string run_report_text(const sim::SessionResult& result, const std::string& scenario);

} // namespace hidcfu::tools
