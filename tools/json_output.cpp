#include "tools/json_output.h"

#include <iostream>

namespace hidcfu::tools {

void print_json(nlohmann::json document) {
    document["schema"] = kJsonSchema;
    // Text from outside (a device's name, a file name) need not be UTF-8;
    // such bytes are shown as U+FFFD rather than ending the command.
    std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

} // namespace hidcfu::tools
