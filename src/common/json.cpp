#include "common/json.hpp"

#include <charconv>

namespace ambrel::json {

bool widen_big_numbers(std::string_view in, std::string& out) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    out.clear();
    size_t copied = 0;
    size_t i = 0;
    bool changed = false;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '"') {
            for (++i; i < in.size() && in[i] != '"'; ++i)
                if (in[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && !digit(c)) {
            ++i;
            continue;
        }
        const size_t start = i;
        if (c == '-') ++i;
        const size_t digits_from = i;
        while (i < in.size() && digit(in[i])) ++i;
        const size_t digits_to = i;
        const bool integer = !(i < in.size() && (in[i] == '.' || in[i] == 'e' || in[i] == 'E'));
        while (i < in.size() &&
               (digit(in[i]) || in[i] == '.' || in[i] == 'e' || in[i] == 'E' || in[i] == '+' || in[i] == '-'))
            ++i;
        if (digits_to == digits_from) continue;
        bool fits;
        if (!integer) {
            double v;
            fits = std::from_chars(in.data() + start, in.data() + i, v).ec != std::errc::result_out_of_range;
        } else if (c == '-') {
            int64_t v;
            fits = std::from_chars(in.data() + start, in.data() + digits_to, v).ec == std::errc();
        } else {
            uint64_t v;
            fits = std::from_chars(in.data() + start, in.data() + digits_to, v).ec == std::errc();
        }
        if (fits) continue;
        const size_t end = integer ? digits_to : i;
        out.append(in.substr(copied, start - copied));
        out.append("0.0");
        copied = end;
        changed = true;
    }
    if (changed) out.append(in.substr(copied));
    return changed;
}

}  // namespace ambrel::json
