#include "catalogue/interchange_file.hpp"

#include "compat.hpp"
#include "util/json_writer.hpp"
#include "util/output_file.hpp"
#include "util/replacing_file.hpp"

namespace vexa::catalogue {

std::string interchange_text(const nlohmann::ordered_json& json) {
    std::string text = util::dump_indent2(json);
    if constexpr (is_unix) {
        return text;
    } else {
        // Texts inside are escaped, so every line feed is a line end of the layout.
        std::string out;
        out.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }
}

void write_interchange_file(const std::string& text, const std::string& path) {
    util::replace_file(path, [&](const std::filesystem::path& temp) {
        util::OutputFile file(temp);
        file.write(text);
        file.close();
    });
}

}  // namespace vexa::catalogue
