// JSON output of collectorctl: ordered keys, invalid UTF-8 replaced.
#pragma once

#include <iostream>
#include <nlohmann/json.hpp>

namespace ambrel::cli {

using Json = nlohmann::ordered_json;

inline void print_json(const Json& j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace ambrel::cli
