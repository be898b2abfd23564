#include "util/posixpath.hpp"

namespace vexa::util::posixpath {

ntpath::Split split(std::string_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && path[cut - 1] != '/') --cut;
    const std::string_view head = path.substr(0, cut);
    std::size_t end = head.size();
    while (end > 0 && head[end - 1] == '/') --end;
    // A folder part made of separators only is the root and keeps them.
    if (end == 0) end = head.size();
    return {std::string(head.substr(0, end)), std::string(path.substr(cut))};
}

std::string join(std::string_view folder, std::string_view name) {
    if (name.starts_with('/')) return std::string(name);
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace vexa::util::posixpath
