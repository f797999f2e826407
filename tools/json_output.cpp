#include "tools/json_output.h"

#include <iostream>

namespace hidcfu::tools {

void print_json(nlohmann::json document) {
    document["schema"] = kJsonSchema;
    std::cout << document.dump(2) << "\n";
}

} // namespace hidcfu::tools
